#include "OrvelDriverCommRequest.h"

#include <QDeadlineTimer>
#include <QSet>
#include <QThread>

#include "Bootloader.h"
#include "OrvelDriverHeldDevices.h"
#include "USBDriver.h"
#include "USBPacketProtocol.h"

#include "OrvelDriverCameraModel.h"
#include "OrvelDriverCommAcknowledge.h"
#include "OrvelDriverFlashPage.h"
#include "OrvelDriverOffsetSettings.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverSensorConfiguration.h"

namespace {

QString modelText(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return QStringLiteral("camera model %1.%2 with firmware %3.%4")
        .arg(descriptor.deviceID)
        .arg(descriptor.version)
        .arg(firmwareVersion.majorVersion)
        .arg(firmwareVersion.minorVersion);
}

USBResult error(const QString& text)
{
    return USBResult(text, USBResult::Error);
}

// Reply bytes of an action that has a command byte; an error result when the
// length is not known for the model.
USBResult replyLength(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion,
                      int action, int* pLength)
{
    switch (action) {
    case 15:
    case OrvelDriverCommRequestTraits::ReadFlashPage:
        *pLength = OrvelDriverFlashPage::RawPageSize;
        return USBResult();
    case 16:
    case 19:
        *pLength = 4;
        return USBResult();
    case 21:
    case 23:
        *pLength = 2;
        return USBResult();
    case OrvelDriverCommRequestTraits::ReadProcessSettings:
        // The record codec treats a model without a layout as a broken
        // invariant; a request answers with an error instead.
        if (!OrvelDriverCameraModel::find(descriptor))
            return error(QStringLiteral("No process record is known for %1.")
                             .arg(modelText(descriptor, firmwareVersion)));
        *pLength = OrvelDriverProcessSettings::getExpectedReturnDataCount(descriptor, firmwareVersion);
        return USBResult();
    case OrvelDriverCommRequestTraits::ReadOffsetSettings:
        *pLength = OrvelDriverOffsetSettings::getExpectedReturnDataCount(descriptor);
        return USBResult();
    case OrvelDriverCommRequestTraits::ReadSensorConfiguration:
        *pLength = OrvelDriverSensorConfiguration::getExpectedReturnDataCount(descriptor, firmwareVersion);
        return USBResult();
    default:
        // Actions 0 to 14 are answered by the status byte alone.
        *pLength = 0;
        return USBResult();
    }
}

enum class BulkReset
{
    Bootloader,
    Port
};

constexpr int BulkResetBaudRate = 500000;
// How long the bulk reset gives a reset device to leave the bus and be
// listed again.
constexpr int ReappearTimeoutMs = 3000;
constexpr int ReappearPollMs = 10;
// How long a reset device is given to leave the bus, within the bound above.
constexpr int LeaveTimeoutMs = 500;
// Opens of one device that may fail because the list moved under them (a
// device left or joined between the list and the open) before it is passed
// over.
constexpr int OpenAttempts = 3;

bool takesBulkReset(const USBDevice& device)
{
    if (!device.isSupported() || !device.getSerialNumber().isValid())
        return false;
    const OrvelDriverCameraModel* model =
        OrvelDriverCameraModel::find(device.getSerialNumber().getDeviceDescriptor());
    return model && model->bulkReset;
}

// The device of that serial-number text in a fresh list, or an empty pointer.
CT<USBDevice>::Ptr listed(const USBDriver& driver, const QString& serialText)
{
    for (const CT<USBDevice>::Ptr& device : driver.getDevices(true)) {
        if (device->getSerialNumberText() == serialText)
            return device;
    }
    return CT<USBDevice>::Ptr();
}

// A reset device leaves the bus when its bridge gets round to it, which may
// be a while after the reset was sent, and comes back later. Until it has
// done both, the list positions of the devices after it are not settled and
// the operation is not done with it, so the next device is not chosen (nor
// the operation ended) before then, within the bounds. One that stays listed
// through the leaving bound has either left and come back between two looks
// or not left yet; either way the next open checks that it reaches the
// device meant.
void waitForReturn(const USBDriver& driver, const QString& serialText)
{
    const QDeadlineTimer returned(ReappearTimeoutMs);
    const QDeadlineTimer left(LeaveTimeoutMs);
    while (listed(driver, serialText) && !left.hasExpired())
        QThread::msleep(ReappearPollMs);
    while (!listed(driver, serialText) && !returned.hasExpired())
        QThread::msleep(ReappearPollMs);
}

// Opens the device meant. The sockets open a list position only when the
// chip there answers with the listed serial number, so a list that moved
// since it was read fails the open; then the device is looked up in a fresh
// list and tried again at its new position.
bool openListed(USBDriver& driver, CT<USBDevice>::Ptr device)
{
    const QString serialText = device->getSerialNumberText();
    for (int attempt = 1;; ++attempt) {
        if (driver.openDevice(device, BulkResetBaudRate).isValid())
            return true;
        driver.closeDevice();
        if (attempt == OpenAttempts)
            return false;
        const CT<USBDevice>::Ptr moved = listed(driver, serialText);
        if (!moved
            || moved->getPrimarySocket()->getSocketNumber() == device->getPrimarySocket()->getSocketNumber())
            return false; // gone, or where it was: it cannot be opened
        device = moved;
    }
}

// The list is taken anew before every device, since a reset device leaves
// it and comes back; each device is visited once, by its serial number.
void resetAll(BulkReset kind)
{
    // No camera or PD search of this process probes the bus meanwhile.
    const OrvelDriverHeldDevices::Search search;
    auto protocol = std::make_shared<USBPacketProtocol>();
    USBDriver driver(protocol);
    QSet<QString> visited;
    for (;;) {
        CT<USBDevice>::Ptr next;
        for (const CT<USBDevice>::Ptr& device : driver.getDevices(true)) {
            const QString serialText = device->getSerialNumberText();
            if (visited.contains(serialText))
                continue;
            visited.insert(serialText);
            if (!takesBulkReset(*device))
                continue;
            // Held by a driver of this process: never touched. A fresh device
            // object cannot tell, so the process-wide record is asked too.
            if (device->getPrimarySocket()->isOpened() || OrvelDriverHeldDevices::isHeld(serialText))
                continue;
            next = device;
            break;
        }
        if (!next)
            return;

        if (!openListed(driver, next))
            continue;
        if (kind == BulkReset::Bootloader) {
            Bootloader bootloader(false);
            bootloader.reset(driver, true);
        } else if (const CT<USBDevice>::Ptr device = driver.getConnectedDevice()) {
            device->getPrimarySocket()->reset();
        }
        driver.closeDevice();
        waitForReturn(driver, next->getSerialNumberText());
    }
}

} // namespace

void OrvelDriverCommRequest::resetAllDevices()
{
    resetAll(BulkReset::Bootloader);
}

void OrvelDriverCommRequest::resetAllPorts()
{
    resetAll(BulkReset::Port);
}

OrvelDriverCommRequest::OrvelDriverCommRequest(const USBDeviceDescriptor& descriptor,
                                               const USBFirmwareVersion& firmwareVersion, Action action)
    : m_descriptor(descriptor)
    , m_firmwareVersion(firmwareVersion)
    , m_instructionCode(0)
    , m_action(action)
    , m_expectedReturnDataCount(0)
{
    const OrvelDriverCameraModel::CommandTable* pTable =
        OrvelDriverCameraModel::findCommandTable(descriptor, firmwareVersion);
    if (!pTable) {
        m_buildResult = error(
            QStringLiteral("There is no command table for %1.").arg(modelText(descriptor, firmwareVersion)));
        return;
    }
    const auto command = pTable->constFind(int(action));
    if (command == pTable->constEnd()) {
        m_buildResult = error(QStringLiteral("Action %1 has no command on %2.")
                                  .arg(int(action))
                                  .arg(modelText(descriptor, firmwareVersion)));
        return;
    }
    int length = 0;
    m_buildResult = replyLength(descriptor, firmwareVersion, int(action), &length);
    if (!m_buildResult.isValid())
        return;
    m_instructionCode = command.value();
    m_expectedReturnDataCount = length;
}

OrvelDriverCommRequest::OrvelDriverCommRequest(const OrvelDriverCommRequest& other)
    : OrvelDriverCommRequestTraits()
    , USBDefaultCommRequest(other)
    , m_uploadData(other.m_uploadData)
    , m_descriptor(other.m_descriptor)
    , m_firmwareVersion(other.m_firmwareVersion)
    , m_instructionCode(other.m_instructionCode)
    , m_action(other.m_action)
    , m_expectedReturnDataCount(other.m_expectedReturnDataCount)
    , m_buildResult(other.m_buildResult)
{}

OrvelDriverCommRequest::~OrvelDriverCommRequest() = default;

USBResult OrvelDriverCommRequest::getBuildResult() const
{
    return m_buildResult;
}

void OrvelDriverCommRequest::setDataToUpload(const CT<unsigned char>::Vector& data)
{
    m_uploadData = data;
}

OrvelDriverCommRequest::Action OrvelDriverCommRequest::getAction() const
{
    return m_action;
}

USBDeviceDescriptor OrvelDriverCommRequest::getDescriptor() const
{
    return m_descriptor;
}

USBFirmwareVersion OrvelDriverCommRequest::getFirmwareVersion() const
{
    return m_firmwareVersion;
}

bool OrvelDriverCommRequest::isIMInstruction() const
{
    return false;
}

unsigned char OrvelDriverCommRequest::getInstructionCode() const
{
    // No command byte may be invented for an action the camera lacks.
    if (!m_buildResult.isValid())
        throw m_buildResult;
    return m_instructionCode;
}

CT<unsigned char>::Vector OrvelDriverCommRequest::getSendData() const
{
    return m_uploadData;
}

bool OrvelDriverCommRequest::matchesAction(int action) const
{
    return action == int(m_action);
}

USBResult OrvelDriverCommRequest::validateAcknowledge(unsigned char status) const
{
    return OrvelDriverCommAcknowledge::check(status);
}

int OrvelDriverCommRequest::getExpectedReturnDataCount() const
{
    return m_expectedReturnDataCount;
}
