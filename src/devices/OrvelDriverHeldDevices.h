#pragma once

#include <QDeadlineTimer>
#include <QSet>
#include <QString>
#include <QVector>

#include "CT.h"
#include "USBDevice.h"

class USBDriver;

// What this process is doing with each attached device, by the serial-number
// text of its bridge: held open by a connected camera driver, or claimed by a
// search or the bulk reset that is opening and examining it. A freshly
// enumerated device object cannot tell that another object of the same
// process has its channels open; the searches and the bulk reset ask here
// before they open anything. (A PD driver does not mark its module held: the
// open module refuses another open by itself.)
//
// Finding a device means opening every free device of its kind to ask who it
// is, and each question may wait for a reply time-out. So a search claims
// one device at a time, from before it opens the device until it has closed
// it again or kept it (the bulk reset until the reset device is back on the
// bus), and a search that meets a device another one has claimed waits for
// that device alone (OrvelDriverDeviceSearch).
//
// The device list is read here too. The system's list is one per process and
// read in two calls; and it does not name a device while a channel of it is
// open, nor one that a reset sent off the bus. So a search's list read and
// the claims are one atomic step: a device claimed at that moment that the
// list no longer shows is put back at the place it had in the previous list
// read, and the search meets it in order and waits for it rather than take
// it as gone.
//
// Thread rule: any thread. One process-wide lock guards the record and the
// list reads, and is never held while a device is examined or waited for;
// waiters are woken whenever a claim ends. A claim is given back (unclaim or
// holdClaimed) by the search that took it.
class OrvelDriverHeldDevices
{
public:
    enum class Claim
    {
        Taken, // now the caller's to open and examine
        Held,  // a connected driver of this process holds it open
        Busy   // another search or the bulk reset is examining it
    };

    // The supported devices on the bus as the system lists them now.
    static QVector<CT<USBDevice>::Ptr> list(const USBDriver& driver);
    // The same, with every claimed device that the list no longer shows put
    // back at its last place; their serial-number texts go to
    // claimedElsewhere. Those device objects are their claimers', only to be
    // waited for.
    static QVector<CT<USBDevice>::Ptr> listWithClaimed(const USBDriver& driver,
                                                       QSet<QString>& claimedElsewhere);

    // Claims a device that is neither held nor claimed, in one step. The
    // device object is kept with the claim for listWithClaimed.
    static Claim claim(const CT<USBDevice>::Ptr& device);
    // Gives back a claim: the device is free again.
    static void unclaim(const QString& serialText);
    // Turns a claim into the held mark of the driver that keeps the device.
    static void holdClaimed(const QString& serialText);
    // Waits until nobody has the device claimed, at most until the deadline.
    // False when it is still claimed then.
    static bool waitWhileClaimed(const QString& serialText, QDeadlineTimer deadline);

    // Ends the held mark when the driver closes the device.
    static void release(const QString& serialText);
};
