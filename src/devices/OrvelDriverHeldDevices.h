#pragma once

#include <QString>

// The devices that drivers of this process hold open, by the serial-number
// text of their bridge. A freshly enumerated device object cannot tell that
// another object of the same process has its channels open; the bulk reset
// and the camera search ask here before they open anything.
//
// Thread rule: any thread; one process-wide lock guards the set.
class OrvelDriverHeldDevices
{
public:
    // Marks the device held; false when it already was.
    static bool hold(const QString& serialText);
    static void release(const QString& serialText);
    static bool isHeld(const QString& serialText);
};
