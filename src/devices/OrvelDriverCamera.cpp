#include "OrvelDriverCamera.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Bootloader.h"
#include "BootloaderUserSignature.h"
#include "OrvelAssert.h"
#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverCameraDecompressDecoder.h"
#include "OrvelDriverCameraModel.h"
#include "OrvelDriverCameraStraightDecoder.h"
#include "OrvelDriverDeviceSearch.h"
#include "OrvelDriverHeldDevices.h"
#include "OrvelDriverISettingsMapper.h"
#include "OrvelDriverLEDSettings.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverTestMode.h"
#include "OrvelDriverThreadContext.h"
#include "OrvelDriverUSBSettings.h"
#include "ThreadStart.h"
#include "USBUtils.h"

namespace {

using OT = OrvelTraits;
using Request = OrvelDriverCommRequest;

constexpr int CommandSocket = 0;
constexpr int StreamSocket = 1;
// The longest the consumer thread sleeps on an empty queue before it looks
// at the queue and the stop flag again; a queued stream wakes it at once.
constexpr unsigned long ConsumerPollMs = 2;
// Spare raw stream buffers kept for reuse: enough to ride out the bursts of
// a bridge's transfers, small against a run's data.
constexpr std::size_t MaxSpareStreams = 256;
constexpr int RunSleepPeriodUs = 50;
constexpr int IdleSleepPeriodUs = 5000;
// How long the stream channel is drained at most: room for the few blocks a
// camera holds back, not for a camera that goes on acquiring.
constexpr int DrainTimeoutMs = 2000;

USBResult error(const QString& text)
{
    return USBResult(text, USBResult::Error);
}

// The packet time stamp of a corrected tick count: truncated toward zero and
// taken modulo 2^32 as a signed 32-bit value, so a counter past 2^31 ticks
// (or a correction that carries it there) stays defined and keeps counting
// the way the device's own 32-bit counter wraps.
int packetTimestamp(double ticks)
{
    const qint64 whole = static_cast<qint64>(ticks);
    return static_cast<int>(static_cast<quint32>(static_cast<quint64>(whole) & 0xFFFFFFFFu));
}

bool hasMagicWords(const CT<unsigned char>::Vector& pageData)
{
    return pageData.size() >= 6 && USBUtils::toUINT16(pageData, 0) == OrvelDriverDataBlock::MagicWord0
           && USBUtils::toUINT16(pageData, 2) == OrvelDriverDataBlock::MagicWord1
           && USBUtils::toUINT16(pageData, 4) == OrvelDriverDataBlock::MagicWord2;
}

} // namespace

OrvelDriverCamera::OrvelDriverCamera(bool master, bool reversed, OrvelTraits::Binning binning)
    : m_master(master)
    , m_reversed(reversed)
    , m_binning(binning)
    , m_pProtocol0(std::make_shared<USBPacketProtocol>())
    , m_pProtocol1(std::make_shared<USBPacketProtocol>())
    , m_driver(m_pProtocol0)
{
    // Both handlers are set before any worker of the two protocols runs.
    m_driver.setDirectPacketHandlerMode(this, CommandSocket);
    m_driver.setProtocol(m_pProtocol1, StreamSocket);
    m_driver.setDirectPacketHandlerMode(this, StreamSocket);
    // Returning a buffer to the spares then never allocates, also not when
    // memory has run out.
    m_spareStreams.reserve(MaxSpareStreams);
}

OrvelDriverCamera::~OrvelDriverCamera()
{
    {
        QMutexLocker locker(&m_queueLock);
        m_stop = true;
        m_pRunActivity = nullptr;
        m_streamQueued.wakeAll();
    }
    // The processor closes its hand-off at the end of every run, so a
    // consumer thread still running is never held there for long.
    wait();
    // No worker may call back into a half-destroyed camera.
    disconnectFromCamera();
}

// ---- Identity and set-up ---------------------------------------------------------

void OrvelDriverCamera::setSerialNumber(const USBSerialNumber& serial, int number)
{
    ORVEL_ASSERT_X(serial.isValid(), "number.isValid()");
    m_serialNumber = serial;
    m_number = number;
}

USBSerialNumber OrvelDriverCamera::getSerialNumber() const
{
    return m_serialNumber;
}

int OrvelDriverCamera::getNumber() const
{
    return m_number;
}

void OrvelDriverCamera::setThreadContext(OrvelDriverThreadContext* context)
{
    m_pContext = context;
}

void OrvelDriverCamera::setVirtualHub(CT<USBIVirtualHub>::Ptr hub)
{
    m_pVirtualHub = hub;
}

QString OrvelDriverCamera::cameraText() const
{
    return m_serialNumber.asInstanceSerialNumber();
}

USBDeviceDescriptor OrvelDriverCamera::deviceDescriptor() const
{
    const CT<USBDevice>::Ptr device = m_driver.getConnectedDevice();
    ORVEL_ASSERT_X(device, "the camera has no opened device");
    return device->getDescriptor();
}

USBFirmwareVersion OrvelDriverCamera::deviceFirmware() const
{
    const CT<USBDevice>::Ptr device = m_driver.getConnectedDevice();
    ORVEL_ASSERT_X(device, "the camera has no opened device");
    return device->getFirmwareVersion();
}

// ---- Connection --------------------------------------------------------------------

USBResult OrvelDriverCamera::connectToCamera()
{
    if (!m_serialNumber.isValid())
        return error(QStringLiteral("Invalid serial number specified for camera in script file."));
    const QString camera = cameraText();

    const OrvelDriverCameraModel* model = OrvelDriverCameraModel::find(m_serialNumber.getDeviceDescriptor());
    if (!model || model->acceptedFirmwareMajors.isEmpty())
        return error(QStringLiteral("Camera %1 has an unsupported serial number.").arg(camera));

    const auto isCameraOfAModel = [](const USBDevice& device) {
        if (!device.isSupported() || !device.getSerialNumber().isValid())
            return false;
        const OrvelDriverCameraModel* deviceModel = OrvelDriverCameraModel::find(device.getDescriptor());
        return deviceModel && !deviceModel->acceptedFirmwareMajors.isEmpty();
    };
    const auto identify = [this](const CT<USBDevice>::Ptr& opened) {
        return identifyOpenedDevice(
            opened, OrvelDriverCameraModel::find(opened->getDescriptor())->acceptedFirmwareMajors);
    };
    // The camera found stays marked held until disconnectFromCamera.
    OrvelDriverDeviceSearch search(m_driver, BaudRate, isCameraOfAModel, identify,
                                   OrvelDriverDeviceSearch::Found::Held);
    search.setVirtualHub(m_pVirtualHub);
    const USBResult result = search.run();
    if (result.isValid()) {
        m_heldSerialText = m_driver.getConnectedDevice()->getSerialNumberText();
        return result;
    }
    if (!result.isWarning())
        return result;
    return error(QStringLiteral("Camera %1 was not found or is already in use.").arg(camera));
}

// Identifies the opened device. Valid: this camera, left open. Warning: not
// this camera. Error: the search ends with it.
USBResult OrvelDriverCamera::identifyOpenedDevice(const CT<USBDevice>::Ptr& device,
                                                  const QVector<int>& acceptedMajors)
{
    const QString camera = cameraText();
    Bootloader bootloader(false);
    if (OrvelDriverCameraInfo::supportsResetOnStart(device->getDescriptor(), device->getFirmwareVersion())) {
        bootloader.softReset(m_driver);
        m_driver.clearBuffers();
    }

    BootloaderUserSignature signature;
    USBResult result = bootloader.downloadUserSignature(m_driver, signature, nullptr);
    if (!result.isValid())
        return error(QStringLiteral("Camera %1: %2").arg(camera, result.getDescription()));

    const USBSerialNumber signatureSerial(signature.serialNumber);
    if (!signatureSerial.isValid())
        return error(QStringLiteral("Camera %1: Invalid serial number \"%2\" downloaded.")
                         .arg(camera, signature.serialNumber));

    // A bridge whose EEPROM names another model than its firmware does is
    // not a camera of either model as far as this driver can tell.
    if (signatureSerial.getDeviceDescriptor() != device->getDescriptor())
        return USBResult(QString(), USBResult::Warning);

    if (!acceptedMajors.contains(signature.firmwareMajor))
        return error(QStringLiteral("Camera %1: Unsupported firmware version \"%2.%3\".")
                         .arg(camera)
                         .arg(signature.firmwareMajor)
                         .arg(signature.firmwareMinor));

    if (signatureSerial != m_serialNumber)
        return USBResult(QString(), USBResult::Warning);

    m_firmwareVersion = signature.getFirmwareVersion();
    const OrvelDriverCameraInfo info(m_serialNumber, m_firmwareVersion, OrvelDriverSensorConfiguration());
    if (info.supportsDataCompression())
        m_pDecoder = std::make_shared<OrvelDriverCameraDecompressDecoder>();
    else
        m_pDecoder = std::make_shared<OrvelDriverCameraStraightDecoder>();

    QMutexLocker locker(&m_handlerLock);
    m_setupResult = USBResult();
    m_cameraInfo = OrvelDriverCameraInfo();
    m_sensorConfiguration = OrvelDriverSensorConfiguration();
    return USBResult();
}

void OrvelDriverCamera::disconnectFromCamera()
{
    m_driver.closeDevice();
    if (!m_heldSerialText.isEmpty()) {
        OrvelDriverHeldDevices::release(m_heldSerialText);
        m_heldSerialText.clear();
    }
}

bool OrvelDriverCamera::isConnected() const
{
    return m_driver.isConnected();
}

USBResult OrvelDriverCamera::configureUSB()
{
    if (!m_driver.isConnected())
        return error(QStringLiteral("Camera %1 is not connected.").arg(cameraText()));
    const USBDeviceDescriptor descriptor = deviceDescriptor();
    const USBFirmwareVersion firmware = deviceFirmware();
    OrvelDriverUSBSettings* settings = OrvelDriverUSBSettings::getInstance();
    if (!settings->supportsUSBBlockSize(descriptor, firmware))
        return USBResult();

    // The model streams through the FIFO channel of a two-channel bridge;
    // without one no scan would ever arrive.
    const CT<USBISocket>::Ptr streamSocket = m_pProtocol1->getTargetSocket();
    if (!streamSocket) {
        const USBResult failure = error(
            QStringLiteral("Camera %1: the camera's USB bridge has no stream channel.").arg(cameraText()));
        QMutexLocker locker(&m_handlerLock);
        m_setupResult = failure;
        return failure;
    }

    const int blockSize = settings->getUSBBlockSize(descriptor, firmware);
    if (settings->supportsVariableUSBBlockSize(descriptor, firmware)) {
        CT<unsigned char>::Vector payload;
        USBUtils::appendUINT32(payload, static_cast<unsigned int>(blockSize));
        const USBResult queued = queueCommand(Request::SetUSBBlockSize, payload);
        if (!queued.isValid()) {
            QMutexLocker locker(&m_handlerLock);
            m_setupResult = queued;
            return queued;
        }
    }
    streamSocket->setBlockSize(blockSize);
    return USBResult();
}

void OrvelDriverCamera::downloadInfo()
{
    if (!m_driver.isConnected())
        return;
    const USBDeviceDescriptor descriptor = deviceDescriptor();
    const USBFirmwareVersion firmware = deviceFirmware();
    if (OrvelDriverCameraInfo::supportsSensorConfiguration(descriptor, firmware)) {
        {
            QMutexLocker locker(&m_handlerLock);
            m_cameraInfo = OrvelDriverCameraInfo();
        }
        const USBResult queued = queueCommand(Request::ReadSensorConfiguration);
        if (!queued.isValid()) {
            QMutexLocker locker(&m_handlerLock);
            if (m_setupResult.isValid())
                m_setupResult = queued;
        }
        return;
    }
    const OrvelDriverCameraInfo info(m_serialNumber, firmware, OrvelDriverSensorConfiguration());
    QMutexLocker locker(&m_handlerLock);
    m_sensorConfiguration = OrvelDriverSensorConfiguration();
    m_cameraInfo = info;
}

USBResult OrvelDriverCamera::checkCameraInfo() const
{
    QMutexLocker locker(&m_handlerLock);
    if (!m_setupResult.isValid())
        return m_setupResult;
    if (!m_cameraInfo.isValid())
        return error(QStringLiteral("Camera %1: the sensor configuration was not read.").arg(cameraText()));
    return USBResult();
}

void OrvelDriverCamera::startProtocols()
{
    // What a camera stopped mid-stream still held for an earlier connection
    // must not become the first bytes this one reads.
    drainStreamChannel();
    m_driver.startAllProtocolThreads();
}

void OrvelDriverCamera::drainStreamChannel()
{
    const CT<USBDevice>::Ptr device = m_driver.getConnectedDevice();
    const CT<USBISocket>::Ptr socket = m_pProtocol1->getTargetSocket();
    if (!device || !socket || !socket->isOpened()
        || !OrvelDriverUSBSettings::getInstance()->supportsUSBBlockSize(device->getDescriptor(),
                                                                        device->getFirmwareVersion()))
        return;
    // Never under a worker that reads the channel.
    if (m_pProtocol1->isRunning())
        return;

    // The chip holds bytes back for up to its latency time before it sends
    // them on: a channel counts as silent after twice that, and a margin.
    // It is the latency the channel was opened with that the chip keeps; a
    // global latency set since then applies only from the next open.
    const int quietMs = 2 * socket->getOpenedLatency() + 10;
    const QDeadlineTimer deadline(DrainTimeoutMs);
    // A channel that does not fall silent in time, or fails meanwhile, is
    // left to the worker as before: what it then reads, it reports.
    try {
        do {
            // The purge drops what arrived and the credit the socket counted;
            // asking what waits grants the camera one block anew.
            socket->clearBuffers();
            socket->getInQCount();
            QThread::msleep(static_cast<unsigned long>(quietMs));
            if (socket->getInQCount() == 0)
                return;
        } while (!deadline.hasExpired());
    } catch (const USBResult&) {
    }
}

void OrvelDriverCamera::settleStreamChannel()
{
    if (!m_driver.isConnected())
        return;
    const CT<USBISocket>::Ptr socket = m_pProtocol1->getTargetSocket();
    if (socket && socket->isOpened()) {
        m_pProtocol1->stopThread();
        drainStreamChannel();
        m_pProtocol1->startThread();
        return;
    }
    // A worker that met a transport error has closed its channel: opening
    // it again drains it. A camera that cannot be reached any more is
    // reported by the next capture or run.
    ensureStreamChannels();
}

USBResult OrvelDriverCamera::applyCameraInfo(const OrvelDriverIDocumentView& document)
{
    const USBResult usable = checkCameraInfo();
    if (!usable.isValid())
        return usable;
    USBResult first;
    for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : m_preprocessors) {
        const USBResult result = preprocessor->applyCameraInfo(document, m_number);
        if (first.isValid() && !result.isValid())
            first = result;
    }
    {
        QMutexLocker locker(&m_handlerLock);
        m_calibration.setCameraInfo(m_cameraInfo);
    }
    return first;
}

void OrvelDriverCamera::retrieveCalibration()
{
    ORVEL_ASSERT_X(m_pContext, "m_pContext");
    if (!m_driver.isConnected()) {
        addError(error(QStringLiteral("Camera %1 is not connected.").arg(cameraText())));
        return;
    }
    const USBDeviceDescriptor descriptor = deviceDescriptor();
    const USBFirmwareVersion firmware = deviceFirmware();
    // A model without flash commands keeps no calibration: neutral values.
    const Request setPage(descriptor, firmware, Request::SetFlashPage);
    const Request readPage(descriptor, firmware, Request::ReadFlashPage);
    if (!setPage.getBuildResult().isValid() || !readPage.getBuildResult().isValid())
        return;

    // Only a camera that calibrates its scans needs a readable block.
    bool calibrates = false;
    for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : m_preprocessors) {
        if (dynamic_cast<OrvelDriverCalibratePreprocessor*>(preprocessor.get()))
            calibrates = true;
    }

    OrvelDriverFlashPage startPage;
    {
        QMutexLocker locker(&m_handlerLock);
        if (!m_calibration.getCameraInfo().isValid()) {
            locker.unlock();
            addError(
                error(QStringLiteral("Camera %1: the camera information is not known.").arg(cameraText())));
            return;
        }
        m_dataBlock = m_calibration.getRequestStartDataBlock();
        m_awaitingStartPage = true;
        m_startPageEchoed = true;
        m_calibrationRequired = calibrates;
        m_requestIDs.clear();
        m_flashPages.clear();
        startPage = m_dataBlock.getDownloadStartFlashPage();
    }
    acquireBusy();
    USBResult queued = queueCommand(Request::SetFlashPage, startPage.toRawData());
    if (queued.isValid())
        queued = queueCommand(Request::ReadFlashPage);
    if (!queued.isValid()) {
        addError(queued);
        releaseBusy();
    }
}

bool OrvelDriverCamera::isRequestQueueEmpty() const
{
    return m_driver.isRequestQueueEmpty();
}

// ---- Configuration -----------------------------------------------------------------

OrvelDriverCalibration OrvelDriverCamera::getCalibration() const
{
    QMutexLocker locker(&m_handlerLock);
    return m_calibration;
}

void OrvelDriverCamera::setCalibration(const OrvelDriverCalibration& calibration)
{
    QMutexLocker locker(&m_handlerLock);
    m_calibration = calibration;
}

QVector<CT<OrvelDriverIPreprocessor>::Ptr> OrvelDriverCamera::getPreprocessors() const
{
    return m_preprocessors;
}

void OrvelDriverCamera::addPreprocessor(CT<OrvelDriverIPreprocessor>::Ptr preprocessor)
{
    m_preprocessors.append(preprocessor);
}

bool OrvelDriverCamera::isMaster() const
{
    return m_master;
}

bool OrvelDriverCamera::isReversed() const
{
    return m_reversed;
}

OrvelTraits::Binning OrvelDriverCamera::getBinning() const
{
    return m_binning;
}

void OrvelDriverCamera::setBinning(OrvelTraits::Binning binning)
{
    m_binning = binning;
    resetBackground();
}

OrvelDriverCameraInfo OrvelDriverCamera::getCameraInfo() const
{
    QMutexLocker locker(&m_handlerLock);
    return m_cameraInfo;
}

OrvelDriverSensorConfiguration OrvelDriverCamera::getSensorConfiguration() const
{
    QMutexLocker locker(&m_handlerLock);
    return m_sensorConfiguration;
}

USBFirmwareVersion OrvelDriverCamera::getFirmwareVersion() const
{
    return m_firmwareVersion;
}

// ---- Capabilities ------------------------------------------------------------------

bool OrvelDriverCamera::supportsClockSpeed() const
{
    return OrvelDriverCameraInfo::supportsClockSpeed(deviceDescriptor(), deviceFirmware());
}

bool OrvelDriverCamera::supportsTriggerFrequency() const
{
    return OrvelDriverCameraInfo::supportsTriggerFrequency(deviceDescriptor(), deviceFirmware());
}

bool OrvelDriverCamera::supportsCycleOutModes() const
{
    return OrvelDriverCameraInfo::supportsCycleOutModes(deviceDescriptor(), deviceFirmware());
}

bool OrvelDriverCamera::supportsPortInversion() const
{
    return OrvelDriverCameraInfo::supportsPortInversion(deviceDescriptor(), deviceFirmware());
}

bool OrvelDriverCamera::supportsDACTestMode() const
{
    return OrvelDriverCameraInfo::supportsDACTest(deviceDescriptor(), deviceFirmware());
}

QSet<OrvelTraits::IntegrationtMode> OrvelDriverCamera::getSupportedIntegrationModes() const
{
    return OrvelDriverCameraInfo::getSupportedIntegrationModes(deviceDescriptor(), deviceFirmware());
}

QSet<OrvelTraits::PortOutMode> OrvelDriverCamera::getSupportedSyncOutModes() const
{
    return OrvelDriverCameraInfo::getSupportedSyncOutModes(deviceDescriptor(), deviceFirmware());
}

QSet<OrvelTraits::PortOutMode> OrvelDriverCamera::getSupportedAuxOutModes() const
{
    return OrvelDriverCameraInfo::getSupportedAuxOutModes(deviceDescriptor(), deviceFirmware());
}

QSet<OrvelTraits::TriggerSource> OrvelDriverCamera::getSupportedTriggerSources() const
{
    return OrvelDriverCameraInfo::getSupportedTriggerSources(deviceDescriptor(), deviceFirmware());
}

QSet<OrvelTraits::Resolution> OrvelDriverCamera::getSupportedResolutions() const
{
    return OrvelDriverCameraInfo::getSupportedResolutions(deviceDescriptor(), deviceFirmware());
}

QSet<OrvelTraits::ADCGain> OrvelDriverCamera::getSupportedADCGains() const
{
    return OrvelDriverCameraInfo::getSupportedADCGains(deviceDescriptor(), deviceFirmware());
}

Range<int> OrvelDriverCamera::getIntegrationTimeRange() const
{
    return OrvelDriverCameraInfo::getIntegrationTimeRange(deviceDescriptor(), deviceFirmware());
}

Range<double> OrvelDriverCamera::getTriggerFrequencyRange() const
{
    return OrvelDriverCameraInfo::getTriggerFrequencyRange(deviceDescriptor(), deviceFirmware(),
                                                           getSensorConfiguration());
}

OrvelTraits::Averaging OrvelDriverCamera::getMaximumHWAveraging() const
{
    return OrvelDriverCameraInfo::getMaximumHWAveraging(m_serialNumber.getDeviceDescriptor());
}

QSet<OrvelTraits::Averaging> OrvelDriverCamera::getSupportedHWAveraging() const
{
    return OrvelDriverCameraInfo::getSupportedHWAveraging(m_serialNumber.getDeviceDescriptor());
}

int OrvelDriverCamera::getPixelCount() const
{
    const OrvelDriverCameraInfo info = getCameraInfo();
    // Before a connection (setBinning while the script is read) there is no
    // camera information to ask.
    return info.isValid() ? info.getPixelCount(m_binning) : 0;
}

int OrvelDriverCamera::getFullScaleValue() const
{
    const OrvelDriverCameraInfo info = getCameraInfo();
    return info.isValid() ? info.getSensorMaxValue() : 0;
}

// ---- Commands ------------------------------------------------------------------------

USBResult OrvelDriverCamera::queueCommand(OrvelDriverCommRequest::Action action,
                                          const CT<unsigned char>::Vector& payload, quint32* pRequestID)
{
    const CT<USBDevice>::Ptr device = m_driver.getConnectedDevice();
    if (!device)
        return error(QStringLiteral("Camera %1 is not connected.").arg(cameraText()));
    auto request = std::make_shared<Request>(device->getDescriptor(), device->getFirmwareVersion(), action);
    const USBResult built = request->getBuildResult();
    if (!built.isValid())
        return error(QStringLiteral("Camera %1: %2").arg(cameraText(), built.getDescription()));
    if (!payload.isEmpty())
        request->setDataToUpload(payload);
    // Recorded before the request can be performed: the worker may answer
    // it before queueRequest returns.
    if (pRequestID)
        *pRequestID = request->getID();
    return m_driver.queueRequest(request, nullptr, CommandSocket);
}

void OrvelDriverCamera::addError(const USBResult& result)
{
    if (m_pContext)
        m_pContext->addError(result);
}

void OrvelDriverCamera::addCaughtException()
{
    if (m_pContext)
        m_pContext->addCaughtException();
}

void OrvelDriverCamera::acquireBusy()
{
    if (m_pContext)
        m_pContext->acquire(m_number);
}

void OrvelDriverCamera::releaseBusy()
{
    if (m_pContext)
        m_pContext->release(m_number);
}

USBResult OrvelDriverCamera::ensureStreamChannels()
{
    const CT<USBDevice>::Ptr device = m_driver.getConnectedDevice();
    if (!device)
        return error(QStringLiteral("Camera %1 is not connected.").arg(cameraText()));

    // The command channel carries every command (and on a single-channel
    // bridge the stream): once a transport error closed it, the camera
    // cannot be reached without a new connection.
    if (!device->getPrimarySocket()->isOpened() || !m_pProtocol0->getTargetSocket()
        || !m_pProtocol0->getTargetSocket()->isOpened())
        return error(
            QStringLiteral("Camera %1: the connection to the camera was lost; it must be connected again.")
                .arg(cameraText()));

    if (device->getSockets().count() <= StreamSocket)
        return USBResult();
    // The stream channel's worker ends when it meets a transport error (a
    // time-out inside a packet, a corrupt byte) and closes the channel; no
    // request ever restarts it, so it is given its channel again here.
    const CT<USBISocket>::Ptr bound = m_pProtocol1->getTargetSocket();
    if (bound && bound->isOpened()) {
        m_pProtocol1->startThread();
        return USBResult();
    }
    if (m_pProtocol1->isRunning())
        m_pProtocol1->stopThread();
    const CT<USBISocket>::Ptr socket = device->getSocket(StreamSocket);
    socket->close();
    const USBResult opened = socket->open(BaudRate);
    if (!opened.isValid())
        return error(QStringLiteral("Camera %1: the stream channel failed and could not be opened again: %2")
                         .arg(cameraText(), opened.getDescription()));
    m_pProtocol1->setTargetSocket(socket);
    OrvelDriverUSBSettings* settings = OrvelDriverUSBSettings::getInstance();
    if (const CT<USBISocket>::Ptr target = m_pProtocol1->getTargetSocket()) {
        if (settings->supportsUSBBlockSize(device->getDescriptor(), device->getFirmwareVersion()))
            target->setBlockSize(
                settings->getUSBBlockSize(device->getDescriptor(), device->getFirmwareVersion()));
    }
    // The channel failed in the middle of the stream: the rest of it may
    // still wait in the camera.
    drainStreamChannel();
    m_pProtocol1->startThread();
    return USBResult();
}

void OrvelDriverCamera::captureBackground(OrvelDriverISettingsMapper* mapper)
{
    ORVEL_ASSERT_X(m_pContext, "m_pContext");
    const USBResult channels = ensureStreamChannels();
    if (!channels.isValid()) {
        addError(channels);
        return;
    }
    acquireBusy();
    m_capturingBackground = true;
    commitCameraSettings(mapper);
    const USBResult started = queueCommand(Request::StartAcquisition);
    if (!started.isValid()) {
        m_capturingBackground = false;
        addError(started);
        releaseBusy();
    }
}

void OrvelDriverCamera::abortBackgroundCapture()
{
    QMutexLocker locker(&m_handlerLock);
    if (!m_capturingBackground.exchange(false))
        return;
    locker.unlock();
    queueCommand(Request::StopAcquisition);
    releaseBusy();
}

void OrvelDriverCamera::commitCameraSettings(OrvelDriverISettingsMapper* mapper)
{
    ORVEL_ASSERT(mapper);
    if (!m_driver.isConnected()) {
        addError(error(QStringLiteral("Camera %1 is not connected.").arg(cameraText())));
        return;
    }
    const USBDeviceDescriptor descriptor = deviceDescriptor();
    const USBFirmwareVersion firmware = deviceFirmware();
    USBResult result = queueCommand(Request::WriteProcessSettings,
                                    mapper->mapProcessSettings(this).toRawData(descriptor, firmware));
    if (result.isValid())
        result = queueCommand(Request::WriteDelaySettings, mapper->mapDelaySettings(this).toRawData());
    if (!result.isValid())
        addError(result);
}

void OrvelDriverCamera::runCalculation(OrvelDriverISettingsMapper* mapper,
                                       OrvelDriverPacketProcessor* processor)
{
    ORVEL_ASSERT(mapper);
    // A consumer thread of an earlier run that was not joined in time must
    // have ended before the run's data is reset.
    if (!wait(ConsumerJoinTimeoutMs)) {
        addError(error(
            QStringLiteral("Camera %1: the scan consumer of the last run has not ended.").arg(cameraText())));
        return;
    }

    // Under the handler lock: a background stream the handler is capturing
    // has then been decoded and counted before the flag falls, and no later
    // one reaches the decoder, so the statistics reset below starts the
    // run's count clean.
    {
        QMutexLocker locker(&m_handlerLock);
        m_capturingBackground = false;
    }
    const USBResult channels = ensureStreamChannels();
    if (!channels.isValid()) {
        addError(channels);
        return;
    }

    // Everything the consumer thread reads is in place before it starts.
    m_pProcessor = processor;
    m_runInfo = getCameraInfo();
    if (!m_runInfo.isValid()) {
        addError(error(QStringLiteral("Camera %1: the camera information is not known.").arg(cameraText())));
        return;
    }
    m_runPreprocessors = m_preprocessors;
    m_timeStampFactor =
        m_runInfo.getTimestampFactor(static_cast<OT::ProcessSpeed>(mapper->getProcessSpeed()));
    m_timeStampCorrection =
        m_timeStampFactor != 0.0 ? m_runInfo.getTimestampCorrection() / m_timeStampFactor : 0.0;
    {
        QMutexLocker locker(&m_queueLock);
        m_timeStamps.clear();
        m_states.clear();
        m_rawStreams.clear();
        // Every stream queued from here on is reported, and so is its end.
        m_pRunActivity = processor;
        const int scans = std::max(mapper->getScanCount(), 0);
        m_runStreamLimit = scans;
        m_runStreamsQueued = 0;
        m_timeStamps.reserve(scans);
        m_states.reserve(scans);
        m_stop = false;
    }
    if (m_pDecoder)
        m_pDecoder->resetStats();
    // A consumer the system could not create (its resources ran out, its
    // stack found no memory) would leave the camera's streams on their way
    // for ever: the run fails with the out-of-memory error and the camera
    // is not started.
    if (!startQThread(*this, QThread::LowPriority)) {
        addError(USBResult::outOfMemory());
        return;
    }

    m_driver.setSleepPeriod(RunSleepPeriodUs);
    commitCameraSettings(mapper);
    const USBResult started = queueCommand(Request::StartAcquisition);
    if (!started.isValid())
        addError(started);
}

void OrvelDriverCamera::calculationsCompleted()
{
    {
        // A run that ended early lets go of the streams it never took before
        // anything else (a run that ran out of memory needs the memory back
        // to end cleanly), and holds none that arrive until the camera has
        // stopped.
        QMutexLocker locker(&m_queueLock);
        endRunStreamsLocked();
    }
    // The consumer ends and the camera goes idle whatever becomes of the
    // Stop. One that could not even be built (memory ran out) fails the run
    // and is tried once more when the consumer has ended and the camera has
    // let go of its buffers: the camera would otherwise go on streaming.
    USBResult stopped;
    const bool stopQueued = queueStop(stopped);
    m_driver.setSleepPeriod(IdleSleepPeriodUs);
    {
        QMutexLocker locker(&m_queueLock);
        m_stop = true;
        m_pRunActivity = nullptr;
        m_streamQueued.wakeAll();
    }
    const bool joined = wait(ConsumerJoinTimeoutMs);
    if (!stopQueued) {
        {
            QMutexLocker locker(&m_queueLock);
            m_spareStreams.clear();
        }
        queueStop(stopped);
    }
    if (!stopped.isValid())
        addError(stopped);
    if (!joined)
        addError(error(QStringLiteral("Camera %1: the scan consumer did not end.").arg(cameraText())));
}

bool OrvelDriverCamera::queueStop(USBResult& result)
{
    if (!m_driver.isConnected())
        return true;
    try {
        result = queueCommand(Request::StopAcquisition);
        return true;
    } catch (...) {
        addCaughtException();
        return false;
    }
}

void OrvelDriverCamera::applyTestMode(const OrvelDriverTestMode& testMode)
{
    if (!m_driver.isConnected() || !supportsDACTestMode())
        return;
    const USBResult result =
        queueCommand(Request::WriteTestMode, testMode.toRawData(deviceDescriptor(), deviceFirmware()));
    if (!result.isValid())
        addError(result);
}

void OrvelDriverCamera::commitLEDSettings(const OrvelDriverLEDSettings& settings)
{
    if (!m_driver.isConnected())
        return;
    const USBDeviceDescriptor descriptor = deviceDescriptor();
    const USBFirmwareVersion firmware = deviceFirmware();
    if (!OrvelDriverCameraInfo::supportsLEDModes(descriptor, firmware))
        return;
    const USBResult result =
        queueCommand(Request::WriteLEDSettings, settings.toRawData(descriptor, firmware));
    if (!result.isValid())
        addError(result);
}

// ---- USB comms test ------------------------------------------------------------------

USBResult OrvelDriverCamera::runUSBCommsTest(const QString& path, int idleTimeoutMs)
{
    if (!m_driver.isConnected())
        return error(QStringLiteral("Camera %1 is not connected.").arg(cameraText()));
    // The collection reads the stream channel; without one it never starts.
    if (!m_pProtocol1->getTargetSocket())
        return error(
            QStringLiteral("Camera %1: the camera's USB bridge has no stream channel.").arg(cameraText()));

    m_commsDump.setFileName(path);
    if (!m_commsDump.open(QIODevice::WriteOnly))
        return error(QStringLiteral("Unable to open USB comms dump file [%1].").arg(path));
    {
        QMutexLocker locker(&m_commsTestLock);
        m_commsTestActive = true;
        m_commsBytesRemaining = CommsTestByteCount;
    }
    srand(13256);
    m_driver.setDirectStreamHandlerMode(this, StreamSocket);

    OrvelDriverTestMode testMode;
    testMode.setProperty(OrvelDriverTestMode::USBCommsTest, true);
    USBResult result =
        queueCommand(Request::WriteTestMode, testMode.toRawData(deviceDescriptor(), deviceFirmware()));
    m_driver.setSleepPeriod(RunSleepPeriodUs);
    m_pProtocol1->startThread();

    int lastRemaining = -1;
    QDeadlineTimer idle(idleTimeoutMs);
    while (result.isValid()) {
        QThread::msleep(100);
        QMutexLocker locker(&m_commsTestLock);
        if (!m_commsTestActive)
            break;
        if (m_commsBytesRemaining != lastRemaining) {
            lastRemaining = m_commsBytesRemaining;
            idle.setRemainingTime(idleTimeoutMs);
        } else if (idle.hasExpired()) {
            m_commsTestActive = false;
            result =
                error(QStringLiteral("Camera %1: the USB comms test received no data.").arg(cameraText()));
        }
    }

    {
        QMutexLocker locker(&m_commsTestLock);
        m_commsTestActive = false;
    }
    m_driver.setDirectStreamHandlerMode(nullptr, StreamSocket);
    // The handler may still be writing its last pass.
    QMutexLocker handlerLocker(&m_handlerLock);
    m_commsDump.close();
    handlerLocker.unlock();
    m_driver.setSleepPeriod(IdleSleepPeriodUs);
    return result;
}

void OrvelDriverCamera::handleSocket(CT<USBISocket>::Ptr socket)
{
    QMutexLocker handlerLocker(&m_handlerLock);
    {
        QMutexLocker locker(&m_commsTestLock);
        if (!m_commsTestActive)
            return;
    }
    if (socket->getInQCount() <= 0)
        return;
    try {
        for (;;) {
            int remaining = 0;
            {
                QMutexLocker locker(&m_commsTestLock);
                remaining = m_commsBytesRemaining;
            }
            const int count = std::min(remaining, rand() % 2000 + 2000);
            if (count <= 0)
                return;
            // Read as the device sends a pass: its first byte, seven more,
            // then the rest; a short last pass has fewer than eight.
            QByteArray buffer(count, '\0');
            unsigned char* data = reinterpret_cast<unsigned char*>(buffer.data());
            socket->readRawBytes(data, 1);
            const int second = std::min(7, count - 1);
            if (second > 0)
                socket->readRawBytes(data + 1, second);
            if (count > 8)
                socket->readRawBytes(data + 8, count - 8);
            m_commsDump.write(buffer);
            QMutexLocker locker(&m_commsTestLock);
            m_commsBytesRemaining -= count;
            if (m_commsBytesRemaining <= 0) {
                m_commsTestActive = false;
                return;
            }
            locker.unlock();
            if (socket->getInQCount() <= 0)
                return;
        }
    } catch (const USBResult&) {
        QMutexLocker locker(&m_commsTestLock);
        m_commsTestActive = false;
        throw;
    }
}

// ---- Background and run data -----------------------------------------------------------

void OrvelDriverCamera::resetBackground()
{
    const OrvelDriverMeasurementPacket background(0, QVector<double>(getPixelCount(), 0.0), 0);
    QMutexLocker locker(&m_backgroundLock);
    m_background = background;
}

void OrvelDriverCamera::setBackground(const OrvelDriverMeasurementPacket& background)
{
    QMutexLocker locker(&m_backgroundLock);
    m_background = background;
}

void OrvelDriverCamera::setBackground(const QVector<double>& background)
{
    setBackground(OrvelDriverMeasurementPacket(0, background, 0));
}

OrvelDriverMeasurementPacket OrvelDriverCamera::getBackground() const
{
    QMutexLocker locker(&m_backgroundLock);
    return m_background;
}

QVector<double> OrvelDriverCamera::getTimeStamps() const
{
    QMutexLocker locker(&m_queueLock);
    return m_timeStamps;
}

QVector<unsigned char> OrvelDriverCamera::getStates() const
{
    QMutexLocker locker(&m_queueLock);
    return m_states;
}

double OrvelDriverCamera::getTimeStampFactor() const
{
    return m_timeStampFactor;
}

qint64 OrvelDriverCamera::getProcessedByteCount() const
{
    return m_pDecoder ? m_pDecoder->getProcessedByteCount() : 0;
}

qint64 OrvelDriverCamera::getUncompressedByteCount() const
{
    return m_pDecoder ? m_pDecoder->getUncompressedByteCount() : 0;
}

// ---- Protocol callbacks --------------------------------------------------------------------

void OrvelDriverCamera::handlePackage(const USBIProtocol::RequestPackage& package, USBResult result)
{
    QMutexLocker locker(&m_handlerLock);
    {
        // An answer during a run is a sign of life for the run's time-out,
        // also before the first scan.
        QMutexLocker queueLocker(&m_queueLock);
        if (m_pRunActivity)
            m_pRunActivity->onCameraAnswered(m_number);
    }
    const CT<USBICommRequest>::Ptr& request = package.pRequest;
    if (!result.isValid()) {
        // A failed reply carries no data.
        if (request && request->matchesAction(Request::ReadSensorConfiguration) && m_setupResult.isValid())
            m_setupResult = error(QStringLiteral("Camera %1: reading the sensor configuration failed: %2")
                                      .arg(cameraText(), result.getDescription()));
        addError(result);
        releaseBusy();
        return;
    }
    if (!request)
        return;
    if (request->matchesAction(Request::ReadSensorConfiguration)) {
        onSensorConfiguration(request->getReceivedData());
    } else if (request->matchesAction(Request::ReadFlashPage)) {
        if (m_awaitingStartPage)
            onStartFlashPage(request->getReceivedData());
        else
            onFlashPage(request->getID(), request->getReceivedData());
    }
}

void OrvelDriverCamera::onSensorConfiguration(const CT<unsigned char>::Vector& data)
{
    const CT<USBDevice>::Ptr device = m_driver.getConnectedDevice();
    if (!device)
        return;
    OrvelDriverSensorConfiguration configuration;
    USBResult result = OrvelDriverSensorConfiguration::fromRawData(
        data, device->getDescriptor(), device->getFirmwareVersion(), &configuration);
    if (!result.isValid()) {
        m_setupResult = error(QStringLiteral("Camera %1: malformed sensor configuration: %2")
                                  .arg(cameraText(), result.getDescription()));
        return;
    }
    const OrvelDriverCameraInfo info(m_serialNumber, device->getFirmwareVersion(), configuration);
    result = info.checkUsable();
    if (!result.isValid()) {
        m_setupResult = error(QStringLiteral("Camera %1: %2").arg(cameraText(), result.getDescription()));
        return;
    }
    m_sensorConfiguration = configuration;
    m_cameraInfo = info;
}

void OrvelDriverCamera::onStartFlashPage(const CT<unsigned char>::Vector& data)
{
    m_awaitingStartPage = false;
    if (data.size() != OrvelDriverFlashPage::RawPageSize) {
        finishCalibration(true);
        return;
    }
    const OrvelDriverFlashPage page(data);
    m_startPageEchoed = page.getPageNumber() == m_dataBlock.getStartFlashPageNumber();
    const bool present = hasMagicWords(page.getPageData());
    const QVector<OrvelDriverFlashPage> further = m_dataBlock.processStartFlashPage(page);
    if (further.isEmpty()) {
        // Erased flash (no magic words on the page asked for) is no block at
        // all; anything else that ends here is a block that did not read.
        finishCalibration(m_dataBlock.isValid() || present || !m_startPageEchoed);
        return;
    }
    m_flashPages.clear();
    m_flashPages.reserve(further.size());
    for (const OrvelDriverFlashPage& next : further) {
        quint32 id = 0;
        USBResult queued = queueCommand(Request::SetFlashPage, next.toRawData());
        if (queued.isValid())
            queued = queueCommand(Request::ReadFlashPage, {}, &id);
        if (!queued.isValid()) {
            m_requestIDs.clear();
            addError(queued);
            releaseBusy();
            return;
        }
        m_requestIDs.insert(id);
    }
}

void OrvelDriverCamera::onFlashPage(quint32 requestID, const CT<unsigned char>::Vector& data)
{
    // A reply to a page of a download that already ended (failed) is dropped.
    if (!m_requestIDs.remove(requestID))
        return;
    if (data.size() != OrvelDriverFlashPage::RawPageSize) {
        m_requestIDs.clear();
        finishCalibration(true);
        return;
    }
    m_flashPages.append(OrvelDriverFlashPage(data));
    if (!m_requestIDs.isEmpty())
        return;
    m_dataBlock.processFlashPages(m_flashPages);
    finishCalibration(true);
}

// Ends a download. `found`: a block was there to be read (valid or not).
void OrvelDriverCamera::finishCalibration(bool found)
{
    bool loaded = false;
    if (m_dataBlock.isValid())
        loaded = m_calibration.setDataBlock(m_dataBlock);
    if (found && !loaded) {
        // Neutral values either way; a camera that calibrates its scans
        // must not run with them silently.
        m_calibration.setCameraInfo(m_calibration.getCameraInfo());
        if (m_calibrationRequired)
            addError(
                error(QStringLiteral("Camera %1: calibration data in flash is corrupt.").arg(cameraText())));
    }
    m_flashPages.clear();
    releaseBusy();
}

void OrvelDriverCamera::handleError(USBResult error, const QPointer<QObject>& /*errorHandler*/)
{
    // Called under the protocol's lock, so the handler lock is not taken
    // here: handlePackage holds it while it queues follow-ups, which takes
    // the protocol's lock, and the two orders together could deadlock. The
    // context guards itself, and it is set before any worker runs.
    addError(error);
    releaseBusy();
}

void OrvelDriverCamera::handleDataStream(int /*packetID*/, const CT<unsigned char>::Vector& data)
{
    QMutexLocker locker(&m_handlerLock);
    if (m_capturingBackground) {
        captureStream(data);
        return;
    }
    // Copied into a spare buffer rather than shared: the protocol then reads
    // the next packet into its own buffer again, and neither thread goes to
    // the allocator for a scan in steady state (nor frees what the other
    // allocated). A new buffer, while the consumer thread is behind, is
    // allocated and filled outside the queue lock, which the consumer thread
    // needs for every stream it takes.
    CT<unsigned char>::Vector stream;
    {
        QMutexLocker queueLocker(&m_queueLock);
        // However far the consumer falls behind, the camera is read at its
        // own pace and every scan of the run is held until it is taken. A
        // run takes no more scans than its count, so what a camera sends
        // beyond that (or outside a run) could never join a step and is not
        // held: the run's own size bounds what waits here.
        if (m_runStreamsQueued >= m_runStreamLimit)
            return;
        ++m_runStreamsQueued;
        if (!m_spareStreams.empty()) {
            stream = std::move(m_spareStreams.back());
            m_spareStreams.pop_back();
        }
    }
    try {
        stream.resize(data.size());
        std::copy(data.cbegin(), data.cend(), stream.begin());
        QMutexLocker queueLocker(&m_queueLock);
        m_rawStreams.push_back(std::move(stream));
        // Under the queue lock, so that no report reaches a processor once
        // the run has ended (calculationsCompleted clears the pointer), and
        // only once the stream is queued.
        if (m_pRunActivity)
            m_pRunActivity->onCameraStreamQueued(m_number);
        if (m_consumerSleeping)
            m_streamQueued.wakeOne();
    } catch (const std::bad_alloc&) {
        dropRunStreams();
    }
}

bool OrvelDriverCamera::isDataStream(int packetID) const
{
    return packetID == 0;
}

QVector<CT<OrvelDriverIPreprocessor>::Ptr> OrvelDriverCamera::preprocessorsBeforeBackgroundSubtraction() const
{
    // The background is subtracted from scans that went through exactly the
    // steps before the subtraction, so it must live in that domain too.
    QVector<CT<OrvelDriverIPreprocessor>::Ptr> before;
    for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : m_preprocessors) {
        if (dynamic_cast<OrvelDriverBackgroundSubtractPreprocessor*>(preprocessor.get()))
            break;
        before.append(preprocessor);
    }
    return before;
}

void OrvelDriverCamera::captureStream(const CT<unsigned char>::Vector& data)
{
    // A scan that cannot be used leaves a background of zeros.
    CT<std::complex<double>>::Vector scan;
    USBResult result;
    if (!m_cameraInfo.isValid() || !m_pDecoder) {
        result = error(QStringLiteral("a scan arrived before the camera information"));
    } else {
        scan = m_pDecoder->decodeDataStream(data, m_cameraInfo, m_binning, m_reversed, result);
        if (result.isValid() && scan.isEmpty())
            result = error(QStringLiteral("the scan was empty"));
    }
    if (result.isValid()) {
        try {
            for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor :
                 preprocessorsBeforeBackgroundSubtraction())
                preprocessor->preprocess(scan);
        } catch (const OrvelDriverCalculationException& e) {
            result = error(e.getMessage());
        }
    }
    if (!result.isValid()) {
        const int pixels = m_cameraInfo.isValid() ? m_cameraInfo.getPixelCount(m_binning) : 0;
        scan = CT<std::complex<double>>::Vector(pixels);
        addError(error(QStringLiteral("Camera %1: %2").arg(cameraText(), result.getDescription())));
    }
    {
        QMutexLocker locker(&m_backgroundLock);
        m_background.setData(scan);
    }
    releaseBusy();
}

// ---- Consumer thread ----------------------------------------------------------------------

void OrvelDriverCamera::run()
{
    CT<unsigned char>::Vector stream;
    bool took = false;
    for (;;) {
        {
            QMutexLocker locker(&m_queueLock);
            // The buffer of the stream just consumed goes back for reuse.
            if (took && m_spareStreams.size() < MaxSpareStreams)
                m_spareStreams.push_back(std::move(stream));
            stream = CT<unsigned char>::Vector();
            took = false;
            if (m_stop)
                return;
            if (m_rawStreams.empty()) {
                m_consumerSleeping = true;
                m_streamQueued.wait(&m_queueLock, ConsumerPollMs);
                m_consumerSleeping = false;
                continue;
            }
            stream = std::move(m_rawStreams.front());
            m_rawStreams.pop_front();
            took = true;
        }
        try {
            consume(stream);
        } catch (...) {
            // Memory that ran out for the scan, or whatever else a step of it
            // threw: the run fails, and the thread goes on to its end.
            dropRunStreams();
        }
        // Handed on or refused: either way no longer on its way. The
        // consumer is joined before the next run is prepared, so this never
        // reaches a later run.
        if (m_pProcessor)
            m_pProcessor->onCameraStreamDone(m_number);
    }
}

void OrvelDriverCamera::endRunStreamsLocked()
{
    m_rawStreams.clear();
    m_runStreamLimit = m_runStreamsQueued;
}

void OrvelDriverCamera::dropRunStreams()
{
    addCaughtException();
    // Whatever of the run could no longer be processed is let go at once:
    // the run's end and the threads that need memory meanwhile get it back.
    QMutexLocker locker(&m_queueLock);
    endRunStreamsLocked();
    m_spareStreams.clear();
}

void OrvelDriverCamera::consume(const CT<unsigned char>::Vector& stream)
{
    const OrvelDriverCameraInfo& info = m_runInfo;
    const int headerSize = info.supportsStatInfo() ? 8 : 4;
    if (stream.size() < headerSize) {
        addError(error(QStringLiteral("Camera %1: a scan of %2 bytes is shorter than its header.")
                           .arg(cameraText())
                           .arg(stream.size())));
        return;
    }
    // Decoded first: a malformed stream leaves no time stamp or state behind,
    // so time stamps, states and scans stay in step.
    USBResult result;
    CT<std::complex<double>>::Vector scan =
        m_pDecoder->decodeDataStream(stream, info, m_binning, m_reversed, result);
    if (!result.isValid() || scan.isEmpty()) {
        addError(error(QStringLiteral("Camera %1: %2").arg(cameraText(), result.getDescription())));
        return;
    }

    // Preprocessed before the time stamp is kept, for the same reason: a scan
    // a preprocessor refuses leaves nothing behind.
    try {
        for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : m_runPreprocessors)
            preprocessor->preprocess(scan);
    } catch (const OrvelDriverCalculationException& e) {
        addError(error(QStringLiteral("Camera %1: %2").arg(cameraText(), e.getMessage())));
        return;
    }

    double ticks = static_cast<double>(USBUtils::toUINT32(stream, 0));
    const unsigned char state = info.supportsStatInfo() ? stream[4] : 0;
    {
        QMutexLocker locker(&m_queueLock);
        // The first scan of a run is not corrected.
        if (!m_timeStamps.isEmpty())
            ticks += m_timeStampCorrection;
        m_timeStamps.append(m_timeStampFactor * ticks);
        m_states.append(state);
    }
    if (m_pProcessor)
        m_pProcessor->onNewCameraDataStreamPacket(
            m_number, OrvelDriverMeasurementPacket(packetTimestamp(ticks), scan, state));
}
