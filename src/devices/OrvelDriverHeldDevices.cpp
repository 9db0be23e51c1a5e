/*
 * Keeps one process-wide record behind a single mutex: the held serial texts, the claimed ones
 * with their device objects, and the order of the last list read. Claims, held marks and list
 * reads all go through that lock. A waiter sleeps on one condition that every unclaim or
 * holdClaimed wakes, and listWithClaimed puts claimed devices that the system list no longer shows
 * back in place.
 */
#include "OrvelDriverHeldDevices.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include "USBDriver.h"

namespace {

struct Registry
{
    QMutex lock;
    QWaitCondition claimEnded;
    QSet<QString> held;
    QHash<QString, CT<USBDevice>::Ptr> claimed;
    // Serial-number texts in the order of the last listWithClaimed.
    QVector<QString> lastListed;
};

Registry& registry()
{
    // A function-local static, so it is built once on first use, even when several threads get
    // here together.
    static Registry s_registry;
    return s_registry;
}

int indexOf(const QVector<CT<USBDevice>::Ptr>& devices, const QString& serialText)
{
    for (int i = 0; i < devices.size(); ++i) {
        if (devices[i]->getSerialNumberText() == serialText)
            return i;
    }
    // -1 when no listed device has that text.
    return -1;
}

} // namespace

QVector<CT<USBDevice>::Ptr> OrvelDriverHeldDevices::list(const USBDriver& driver)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    // The read is taken under the lock so that it cannot interleave with listWithClaimed's read
    // and record.
    return driver.getDevices(true);
}

QVector<CT<USBDevice>::Ptr> OrvelDriverHeldDevices::listWithClaimed(const USBDriver& driver,
                                                                    QSet<QString>& claimedElsewhere)
{
    // Cleared before anything else, so entries from the caller's previous read never carry over.
    claimedElsewhere.clear();
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    QVector<CT<USBDevice>::Ptr> devices = driver.getDevices(true);
    // A missing claimed device goes after the device it followed last time
    // that is still listed. The last list names it: its claimer took it from
    // a list read, and every read since, while it stayed claimed, put it
    // back.
    int place = 0;
    // Example: last list A,B,C; now A,C with B claimed. A gives place 1, B goes in at 1 (place 2),
    // and C, now at index 2, gives place 3: A,B,C.
    for (const QString& serialText : qAsConst(r.lastListed)) {
        const int at = indexOf(devices, serialText);
        if (at >= 0) {
            place = at + 1;
        } else if (r.claimed.contains(serialText)) {
            devices.insert(place++, r.claimed.value(serialText));
            claimedElsewhere.insert(serialText);
        }
    }
    // The recorded order includes the devices put back, so the next read places them again.
    r.lastListed.clear();
    for (const CT<USBDevice>::Ptr& device : qAsConst(devices))
        r.lastListed.append(device->getSerialNumberText());
    return devices;
}

OrvelDriverHeldDevices::Claim OrvelDriverHeldDevices::claim(const CT<USBDevice>::Ptr& device)
{
    const QString serialText = device->getSerialNumberText();
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    if (r.held.contains(serialText))
        return Claim::Held;
    if (r.claimed.contains(serialText))
        return Claim::Busy;
    r.claimed.insert(serialText, device);
    return Claim::Taken;
}

void OrvelDriverHeldDevices::unclaim(const QString& serialText)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    r.claimed.remove(serialText);
    // Wakes every waiter: each one waits for its own serial text and checks it again.
    r.claimEnded.wakeAll();
}

void OrvelDriverHeldDevices::holdClaimed(const QString& serialText)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    r.claimed.remove(serialText);
    r.held.insert(serialText);
    r.claimEnded.wakeAll();
}

bool OrvelDriverHeldDevices::waitWhileClaimed(const QString& serialText, QDeadlineTimer deadline)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    while (r.claimed.contains(serialText)) {
        // On time-out, a claim that ended at the last moment still counts as ended.
        if (!r.claimEnded.wait(&r.lock, deadline))
            return !r.claimed.contains(serialText);
    }
    return true;
}

void OrvelDriverHeldDevices::release(const QString& serialText)
{
    Registry& r = registry();
    QMutexLocker locker(&r.lock);
    r.held.remove(serialText);
}
