#pragma once

#include <QSet>
#include <QString>
#include <QVector>

#include <functional>

#include "CT.h"
#include "USBDevice.h"
#include "USBResult.h"

class USBDriver;
class USBIVirtualHub;

// Goes through the attached devices of one kind in list order, opening each
// free one in a driver to examine it: a camera's or a PD module's search for
// its device, and the bulk reset's visit of every free camera.
//
// For each listed candidate the search
//  - passes over a device that a driver of this process holds open (its own
//    socket objects say so, or the process-wide held mark does);
//  - claims it in the process-wide record (OrvelDriverHeldDevices). When
//    another search or the bulk reset has it claimed, this search waits for
//    that device alone, for at most ClaimWaitTimeoutMs from when it first
//    met the claim, then reads the list again (the device may be held now,
//    or back at another place after a reset) and takes that device up
//    again. A device still claimed after that bound is passed over as in
//    use;
//  - opens it, checking that the list position still holds the device meant
//    (a device that left or joined moves the positions after it) and trying
//    again at its new position when not; a device that cannot be opened is
//    passed over;
//  - examines it and, unless it is the device sought, closes it and gives the
//    claim back before it looks at the next device.
// So a search holds one claim at a time, from before the open to after the
// close, and no lock while a device answers: searches of other devices go on
// meanwhile, and only a search that reaches a claimed device waits, for that
// device alone. The list comes from OrvelDriverHeldDevices::listWithClaimed,
// so a device that another search has open, or that the bulk reset sent off
// the bus, is met at its place in the list and waited for, not missed.
//
// Thread rule: one search object on one thread, run once; any number of
// searches on other threads at the same time. The examination runs on the
// caller's thread.
class OrvelDriverDeviceSearch
{
public:
    // Longer than any examination keeps its claim: a search's three
    // bootloader requests at their reply time-out, or the bulk reset's wait
    // for a reset device to come back. It runs out only for a claim that is
    // never given back.
    static constexpr int ClaimWaitTimeoutMs = 20000;

    // Whether a listed device is of the kind searched for, judged from the
    // list entry alone, before anything opens it.
    using Candidate = std::function<bool(const USBDevice& device)>;
    // Examines the device just opened in the driver. Valid: the device
    // sought, which stays open, and the search ends. Warning: not it; the
    // search closes it and goes on. Error: the search closes it and ends
    // with that result.
    using Examine = std::function<USBResult(const CT<USBDevice>::Ptr& opened)>;

    // What the claim on the device found becomes.
    enum class Found
    {
        Held,    // the held mark, until the driver ends it on closing
        Released // nothing: the open device refuses a second open itself
    };

    OrvelDriverDeviceSearch(USBDriver& driver, int baudRate, Candidate candidate, Examine examine,
                            Found found);

    // Devices the hub offers are searched after those of the bus.
    void setVirtualHub(CT<USBIVirtualHub>::Ptr hub);
    // Reads the list again after every device examined, for an examination
    // that may make the device leave the bus and come back (a reset).
    void setListedAfterEveryDevice(bool listed);

    // Valid: the device found is open in the driver. Warning: no candidate
    // was it. Error: an examination's error; the device is closed again.
    USBResult run();

    // The device of that serial-number text as the bus lists it now, or an
    // empty pointer.
    static CT<USBDevice>::Ptr listed(const USBDriver& driver, const QString& serialText);

private:
    // The bus with the claimed devices put back (listWithClaimed), then the
    // hub's devices.
    QVector<CT<USBDevice>::Ptr> list(QSet<QString>& claimedElsewhere) const;
    bool isCandidate(const CT<USBDevice>::Ptr& device) const;
    bool openListed(CT<USBDevice>::Ptr device);

    USBDriver& m_driver;
    int m_baudRate;
    Candidate m_candidate;
    Examine m_examine;
    Found m_found;
    CT<USBIVirtualHub>::Ptr m_pVirtualHub;
    bool m_listedAfterEveryDevice = false;
};
