#include "OrvelDriverHeldDevices.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

struct Registry
{
    QMutex lock;
    QSet<QString> serials;
    QMutex searchLock;
};

Registry& registry()
{
    static Registry s_registry;
    return s_registry;
}

} // namespace

OrvelDriverHeldDevices::Search::Search()
    : m_locker(&registry().searchLock)
{}

bool OrvelDriverHeldDevices::hold(const QString& serialText)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    if (r.serials.contains(serialText))
        return false;
    r.serials.insert(serialText);
    return true;
}

void OrvelDriverHeldDevices::release(const QString& serialText)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    r.serials.remove(serialText);
}

bool OrvelDriverHeldDevices::isHeld(const QString& serialText)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    return r.serials.contains(serialText);
}
