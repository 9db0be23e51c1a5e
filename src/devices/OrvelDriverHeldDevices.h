#pragma once

#include <QMutexLocker>
#include <QString>

// The devices that drivers of this process hold open, by the serial-number
// text of their bridge. A freshly enumerated device object cannot tell that
// another object of the same process has its channels open; the bulk reset
// and the camera search ask here before they open anything.
//
// Finding a device means opening every free device of its kind to ask who
// it is, so two searches at the same time would each find the other's
// probe holding the device it looks for. A search therefore holds the
// process-wide search lock from its list to its last open (a Search object
// for its scope); the device it keeps is then open, and a camera's is also
// marked held here, before the next search may look.
//
// Thread rule: any thread; one process-wide lock guards the set, another
// serialises the searches. A search may call hold, release and isHeld.
class OrvelDriverHeldDevices
{
public:
    class Search
    {
    public:
        Search();
        Search(const Search&) = delete;
        Search& operator=(const Search&) = delete;

    private:
        QMutexLocker m_locker;
    };

    // Marks the device held; false when it already was.
    static bool hold(const QString& serialText);
    static void release(const QString& serialText);
    static bool isHeld(const QString& serialText);
};
