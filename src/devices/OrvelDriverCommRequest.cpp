#include "OrvelDriverCommRequest.h"

#include <QDeadlineTimer>
#include <QThread>

#include "Bootloader.h"
#include "OrvelDriverDeviceSearch.h"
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

bool takesBulkReset(const USBDevice& device)
{
    if (!device.isSupported() || !device.getSerialNumber().isValid())
        return false;
    const OrvelDriverCameraModel* model =
        OrvelDriverCameraModel::find(device.getSerialNumber().getDeviceDescriptor());
    return model && model->bulkReset;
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
    while (OrvelDriverDeviceSearch::listed(driver, serialText) && !left.hasExpired())
        QThread::msleep(ReappearPollMs);
    while (!OrvelDriverDeviceSearch::listed(driver, serialText) && !returned.hasExpired())
        QThread::msleep(ReappearPollMs);
}

// Every free camera of the reset models is visited once, in list order. The
// list is taken anew after every camera, since a reset camera leaves it and
// comes back. Each camera stays claimed from before its open until it is
// back on the bus, so that no search of this process opens it meanwhile;
// held cameras are never touched.
void resetAll(BulkReset kind)
{
    auto protocol = std::make_shared<USBPacketProtocol>();
    USBDriver driver(protocol);
    const auto reset = [&driver, kind](const CT<USBDevice>::Ptr& opened) {
        const QString serialText = opened->getSerialNumberText();
        if (kind == BulkReset::Bootloader) {
            Bootloader bootloader(false);
            bootloader.reset(driver, true);
        } else {
            opened->getPrimarySocket()->reset();
        }
        driver.closeDevice();
        waitForReturn(driver, serialText);
        // Not a device to keep: on to the next camera.
        return USBResult(QString(), USBResult::Warning);
    };
    OrvelDriverDeviceSearch cameras(driver, BulkResetBaudRate, takesBulkReset, reset,
                                    OrvelDriverDeviceSearch::Found::Released);
    cameras.setListedAfterEveryDevice(true);
    cameras.run();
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
