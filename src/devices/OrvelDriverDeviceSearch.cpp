#include "OrvelDriverDeviceSearch.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSet>

#include <utility>

#include "OrvelDriverHeldDevices.h"
#include "USBDriver.h"
#include "USBISocket.h"
#include "USBIVirtualHub.h"

namespace {

// Opens of one device that may fail because the list moved under them (a
// device left or joined between the list and the open) before it is passed
// over.
constexpr int OpenAttempts = 3;

// The search's claim on the device it examines, given back on every way out
// unless the device is kept.
class ClaimedDevice
{
public:
    explicit ClaimedDevice(QString serialText)
        : m_serialText(std::move(serialText))
    {}
    ~ClaimedDevice() { unclaim(); }
    ClaimedDevice(const ClaimedDevice&) = delete;
    ClaimedDevice& operator=(const ClaimedDevice&) = delete;

    void unclaim()
    {
        if (m_claimed)
            OrvelDriverHeldDevices::unclaim(m_serialText);
        m_claimed = false;
    }

    void hold()
    {
        OrvelDriverHeldDevices::holdClaimed(m_serialText);
        m_claimed = false;
    }

private:
    QString m_serialText;
    bool m_claimed = true;
};

} // namespace

OrvelDriverDeviceSearch::OrvelDriverDeviceSearch(USBDriver& driver, int baudRate, Candidate candidate,
                                                 Examine examine, Found found)
    : m_driver(driver)
    , m_baudRate(baudRate)
    , m_candidate(std::move(candidate))
    , m_examine(std::move(examine))
    , m_found(found)
{}

void OrvelDriverDeviceSearch::setVirtualHub(CT<USBIVirtualHub>::Ptr hub)
{
    m_pVirtualHub = std::move(hub);
}

void OrvelDriverDeviceSearch::setListedAfterEveryDevice(bool listed)
{
    m_listedAfterEveryDevice = listed;
}

CT<USBDevice>::Ptr OrvelDriverDeviceSearch::listed(const USBDriver& driver, const QString& serialText)
{
    for (const CT<USBDevice>::Ptr& device : OrvelDriverHeldDevices::list(driver)) {
        if (device->getSerialNumberText() == serialText)
            return device;
    }
    return CT<USBDevice>::Ptr();
}

QVector<CT<USBDevice>::Ptr> OrvelDriverDeviceSearch::list(QSet<QString>& claimedElsewhere) const
{
    QVector<CT<USBDevice>::Ptr> devices = OrvelDriverHeldDevices::listWithClaimed(m_driver, claimedElsewhere);
    // The host's hub is asked outside the record's lock: its answer may take
    // whatever time the host's devices need.
    if (m_pVirtualHub)
        devices += m_pVirtualHub->getDevices();
    return devices;
}

bool OrvelDriverDeviceSearch::isCandidate(const CT<USBDevice>::Ptr& device) const
{
    return device && !device->getSockets().isEmpty() && device->getPrimarySocket() && m_candidate(*device);
}

// The sockets open a list position only when the chip there answers with the
// listed serial number, so a list that moved since it was read fails the
// open; then the device is looked up in a fresh list and tried again at its
// new position.
bool OrvelDriverDeviceSearch::openListed(CT<USBDevice>::Ptr device)
{
    const QString serialText = device->getSerialNumberText();
    for (int attempt = 1;; ++attempt) {
        if (m_driver.openDevice(device, m_baudRate).isValid())
            return true;
        m_driver.closeDevice();
        if (attempt == OpenAttempts)
            return false;
        const CT<USBDevice>::Ptr moved = listed(m_driver, serialText);
        if (!moved || moved->getSockets().isEmpty()
            || moved->getPrimarySocket()->getSocketNumber() == device->getPrimarySocket()->getSocketNumber())
            return false; // gone, or where it was: it cannot be opened
        device = moved;
    }
}

USBResult OrvelDriverDeviceSearch::run()
{
    // Listed devices that another search or the bulk reset has claimed and
    // the list no longer shows: their device objects are that search's, to
    // be waited for, never opened here.
    QSet<QString> claimedElsewhere;
    QVector<CT<USBDevice>::Ptr> devices = list(claimedElsewhere);
    // Examined or passed over, by serial-number text: each device is visited
    // once however often the list is read again.
    QSet<QString> visited;
    // When each device that another search had claimed was first met.
    QHash<QString, QDeadlineTimer> claimWaits;
    for (;;) {
        CT<USBDevice>::Ptr next;
        for (const CT<USBDevice>::Ptr& device : qAsConst(devices)) {
            if (visited.contains(device->getSerialNumberText()))
                continue;
            const bool candidate = claimedElsewhere.contains(device->getSerialNumberText())
                                       ? m_candidate(*device)
                                       : isCandidate(device);
            if (candidate) {
                next = device;
                break;
            }
        }
        if (!next)
            return USBResult(QString(), USBResult::Warning);
        const QString serialText = next->getSerialNumberText();

        OrvelDriverHeldDevices::Claim claim = OrvelDriverHeldDevices::Claim::Busy;
        if (!claimedElsewhere.contains(serialText)) {
            // In use by another driver of this process: its own socket
            // objects know, a fresh device object from the list does not;
            // the held mark says so for those.
            if (next->getPrimarySocket()->isOpened()) {
                visited.insert(serialText);
                continue;
            }
            claim = OrvelDriverHeldDevices::claim(next);
        }
        if (claim == OrvelDriverHeldDevices::Claim::Held) {
            visited.insert(serialText);
            continue;
        }
        if (claim == OrvelDriverHeldDevices::Claim::Busy) {
            // This device alone is waited for; afterwards it may be held, or
            // back on the bus at another place after a reset.
            auto wait = claimWaits.find(serialText);
            if (wait == claimWaits.end())
                wait = claimWaits.insert(serialText, QDeadlineTimer(ClaimWaitTimeoutMs));
            if (OrvelDriverHeldDevices::waitWhileClaimed(serialText, wait.value()))
                devices = list(claimedElsewhere);
            else
                visited.insert(serialText); // passed over as in use
            continue;
        }

        visited.insert(serialText);
        ClaimedDevice claimed(serialText);
        if (!openListed(next)) {
            claimed.unclaim();
            if (m_listedAfterEveryDevice)
                devices = list(claimedElsewhere);
            continue;
        }
        const USBResult result = m_examine(m_driver.getConnectedDevice());
        if (result.isValid()) {
            if (m_found == Found::Held)
                claimed.hold();
            return result;
        }
        m_driver.closeDevice();
        claimed.unclaim();
        if (!result.isWarning())
            return result;
        if (m_listedAfterEveryDevice)
            devices = list(claimedElsewhere);
    }
}
