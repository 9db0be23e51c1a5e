#include "OrvelDriverPD.h"

#include "Bootloader.h"
#include "BootloaderUserSignature.h"
#include "OrvelAssert.h"
#include "OrvelDriverDeviceSearch.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverThreadContext.h"
#include "OrvelPDDriverCommRequest.h"
#include "OrvelPDDriverProcessSettings.h"
#include "OrvelPDDriverTriggerLevelSettings.h"
#include "USBIVirtualHub.h"
#include "USBPacketProtocol.h"
#include "USBUtils.h"

#include <QMutexLocker>

#include <memory>

namespace {

const USBDeviceDescriptor s_supportedDescriptor(6, 1);
const int s_baudRate = 500000;
const int s_commandSocket = 0;
// The worker's pause between cycles, in microseconds: a run polls the
// module's stream more often than an idle module is polled.
const int s_runSleepPeriod = 1000;
const int s_idleSleepPeriod = 5000;
// Every run asks the module for this many windows; the run's Stop ends it
// long before.
const int s_runWindowCount = 1000000;
// Device ticks to time stamps.
const double s_timeStampFactor = 0.25;
// The largest averaging exponent; 2^15 packets per window.
const int s_maximumAveragingExponent = 15;
// How long ending a run waits for the worker to leave the hand-off. A worker
// that waits on a slot of a closed hand-off leaves at once; this bounds only
// a run whose hand-off was left open against the run order.
const int s_handOffExitTimeoutMs = 4000;

// Stream packet layout.
const int s_headerSize = 5;
const int s_sampleSize = 2;
const int s_tickOffset = 1;
const unsigned char s_ignoreBit = 0x80;
// The bits of the first byte that say a channel's sample is there, by
// Channel: 0x02 for PD1, 0x01 for PD2.
const unsigned char s_presentBits[] = {0x02, 0x01};

USBResult error(const QString& text)
{
    return USBResult(text, USBResult::Error);
}

CT<OrvelPDDriverCommRequest>::Ptr
makeRequest(OrvelPDDriverCommRequest::Action action,
            const QVector<unsigned char>& payload = QVector<unsigned char>())
{
    auto request = std::make_shared<OrvelPDDriverCommRequest>(action);
    if (!payload.isEmpty())
        request->setDataToUpload(payload);
    return request;
}

} // namespace

OrvelDriverPD::OrvelDriverPD(const QSet<Channel>& enabled, const QSet<Channel>& highGain)
    : m_pdNumber(0)
    , m_hasExplicitTriggerLevel(false)
    , m_explicitTriggerLevel(0.0)
    , m_windowPeriod(10)
    , m_channels(enabled)
    , m_highGainChannels(highGain)
    , m_pContext(nullptr)
    , m_pProtocol(std::make_shared<USBPacketProtocol>())
    , m_driver(m_pProtocol)
    , m_phase(Phase::Idle)
    , m_generation(0)
    , m_startRequestId(0)
    , m_runKeyBase(0)
    , m_pPacketProcessor(nullptr)
    , m_timeStampFactor(s_timeStampFactor)
    // A window of one packet with a unit factor until a run sets them, so
    // that nothing divides by an unset count.
    , m_averageCount(1)
    , m_packetCount(0)
    , m_valueFactor(1.0)
    , m_malformedPackets(0)
{
    m_driver.setDirectPacketHandlerMode(this, s_commandSocket);
}

OrvelDriverPD::~OrvelDriverPD()
{
    {
        QMutexLocker locker(&m_mutex);
        endRunLocked();
    }
    // The worker calls into this object: it must have ended before the
    // members it uses go.
    m_driver.closeDevice();
    m_pProtocol->stopThread();
}

// ---- Configuration ------------------------------------------------------------

void OrvelDriverPD::setSerialNumber(const USBSerialNumber& number, int pdNumber)
{
    ORVEL_ASSERT_X(number.isValid(), "number.isValid()");
    m_serialNumber = number;
    m_pdNumber = pdNumber;
}

USBSerialNumber OrvelDriverPD::getSerialNumber() const
{
    return m_serialNumber;
}

int OrvelDriverPD::getPDNumber() const
{
    return m_pdNumber;
}

void OrvelDriverPD::setExplicitTriggerLevel(double levelMillivolts)
{
    m_explicitTriggerLevel = levelMillivolts;
    m_hasExplicitTriggerLevel = true;
}

void OrvelDriverPD::setWindowPeriod(int period)
{
    m_windowPeriod = period;
}

const QSet<OrvelDriverPD::Channel>& OrvelDriverPD::getChannels() const
{
    return m_channels;
}

const QSet<OrvelDriverPD::Channel>& OrvelDriverPD::getHighGainChannels() const
{
    return m_highGainChannels;
}

void OrvelDriverPD::setThreadContext(OrvelDriverThreadContext* context)
{
    m_pContext = context;
}

void OrvelDriverPD::setVirtualHub(CT<USBIVirtualHub>::Ptr hub)
{
    m_pVirtualHub = std::move(hub);
}

// ---- Connection ---------------------------------------------------------------

USBResult OrvelDriverPD::connectToPD()
{
    if (!m_serialNumber.isValid())
        return error(QStringLiteral("Invalid serial number specified for PD in script file."));

    const auto isModule = [](const USBDevice& device) {
        return device.isSupported() && device.getSerialNumber().isValid()
               && device.getDescriptor() == s_supportedDescriptor;
    };
    const auto identify = [this](const CT<USBDevice>::Ptr&) {
        // Whatever the module streams meanwhile (a host that crashed may have
        // left it running) is ignored: no run is armed.
        BootloaderUserSignature signature;
        Bootloader bootloader(false);
        const USBResult read = bootloader.downloadUserSignature(m_driver, signature);
        if (!read.isValid())
            return error(QStringLiteral("PD %1: %2").arg(name(), read.getDescription()));
        const USBSerialNumber downloaded(signature.serialNumber);
        if (!downloaded.isValid())
            return error(QStringLiteral("PD %1: Invalid serial number \"%2\" downloaded.")
                             .arg(name(), signature.serialNumber));
        if (downloaded == m_serialNumber)
            return USBResult();
        return USBResult(QString(), USBResult::Warning);
    };
    // The module found is left unmarked: being open, it refuses another
    // driver's open by itself.
    OrvelDriverDeviceSearch search(m_driver, s_baudRate, isModule, identify,
                                   OrvelDriverDeviceSearch::Found::Released);
    search.setVirtualHub(m_pVirtualHub);
    const USBResult result = search.run();
    if (!result.isWarning())
        return result;
    return error(QStringLiteral("PD %1 was not found or is already in use.").arg(name()));
}

void OrvelDriverPD::disconnectFromPD()
{
    {
        QMutexLocker locker(&m_mutex);
        endRunLocked();
    }
    m_driver.closeDevice();
}

bool OrvelDriverPD::isConnected() const
{
    return m_driver.isConnected();
}

bool OrvelDriverPD::isRequestQueueEmpty() const
{
    return m_driver.isRequestQueueEmpty();
}

// ---- Runs -----------------------------------------------------------------------

USBResult OrvelDriverPD::runCalculation(const OrvelPDDriverProcessSettings& pdSettings,
                                        const OrvelDriverProcessSettings& cameraSettings,
                                        OrvelDriverPacketProcessor* processor)
{
    // The window length comes from a record that may have been decoded from
    // device bytes: bound it here rather than let getAverageCount abort.
    bool exponentRead = false;
    const int exponent =
        cameraSettings.getProperty(OrvelDriverProcessSettings::Averaging).toInt(&exponentRead);
    const bool exponentValid = exponentRead && exponent >= 0 && exponent <= s_maximumAveragingExponent;

    OrvelPDDriverProcessSettings settings(pdSettings);
    settings.setProperty(OrvelPDDriverProcessSettings::Option1, false);
    settings.setProperty(OrvelPDDriverProcessSettings::Option2, false);
    settings.setProperty(OrvelPDDriverProcessSettings::Enable, true);
    settings.setProperty(OrvelPDDriverProcessSettings::EnableChannel1, m_channels.contains(PD1));
    settings.setProperty(OrvelPDDriverProcessSettings::EnableChannel2, m_channels.contains(PD2));
    settings.setProperty(OrvelPDDriverProcessSettings::HighGain1, m_highGainChannels.contains(PD1));
    settings.setProperty(OrvelPDDriverProcessSettings::HighGain2, m_highGainChannels.contains(PD2));
    settings.setProperty(OrvelPDDriverProcessSettings::Count, s_runWindowCount);
    settings.setProperty(OrvelPDDriverProcessSettings::WindowPeriod, m_windowPeriod);

    // The previous run's generation ends first, so that a window of it still
    // on its way cannot reach this run.
    {
        QMutexLocker locker(&m_mutex);
        endRunLocked();
    }
    waitForHandOffToEnd();

    const CT<OrvelPDDriverCommRequest>::Ptr start = makeRequest(OrvelPDDriverCommRequest::StartPDAcquisition);
    {
        QMutexLocker locker(&m_mutex);
        m_timeStamps.clear();
        const bool enabled[] = {settings.getProperty(OrvelPDDriverProcessSettings::EnableChannel1).toBool(),
                                settings.getProperty(OrvelPDDriverProcessSettings::EnableChannel2).toBool()};
        for (Channel channel : {PD1, PD2})
            m_channelRuns[channel].restart(enabled[channel]);
        m_timeStampFactor = s_timeStampFactor;
        m_averageCount = exponentValid ? 1 << exponent : 1;
        m_packetCount = 0;
        m_valueFactor = pdSettings.getScaleFactor() / m_averageCount;
        m_malformedPackets = 0;
        m_runKeyBase = m_pdNumber * 10;
        if (exponentValid) {
            // Armed before Start is queued: its answer may come at once.
            m_phase = Phase::Armed;
            m_startRequestId = static_cast<int>(start->getID());
            m_pPacketProcessor = processor;
        }
    }

    if (!exponentValid) {
        const USBResult failure = error(
            QStringLiteral("PD %1: averaging exponent %2 is out of range (0 to %3).")
                .arg(name(), cameraSettings.getProperty(OrvelDriverProcessSettings::Averaging).toString())
                .arg(s_maximumAveragingExponent));
        addError(failure);
        return failure;
    }

    m_driver.setSleepPeriod(s_runSleepPeriod);

    USBResult result;
    if (m_hasExplicitTriggerLevel) {
        OrvelPDDriverTriggerLevelSettings levels;
        levels.setProperty(OrvelPDDriverTriggerLevelSettings::LevelFlag, false);
        levels.setProperty(OrvelPDDriverTriggerLevelSettings::TriggerLevel1, m_explicitTriggerLevel);
        levels.setProperty(OrvelPDDriverTriggerLevelSettings::TriggerLevel2, m_explicitTriggerLevel);
        result = queue(makeRequest(OrvelPDDriverCommRequest::WriteTriggerLevelSettings, levels.toRawData()));
    }
    if (result.isValid())
        result = queue(makeRequest(OrvelPDDriverCommRequest::WritePDSettings, settings.toRawData()));
    if (result.isValid())
        result = queue(start);
    if (!result.isValid()) {
        {
            QMutexLocker locker(&m_mutex);
            endRunLocked();
        }
        addError(result);
    }
    return result;
}

USBResult OrvelDriverPD::calculationsCompleted()
{
    {
        QMutexLocker locker(&m_mutex);
        endRunLocked();
    }
    m_driver.setSleepPeriod(s_idleSleepPeriod);
    // What throws here (memory running out) fails the run, and the module is
    // still stopped: a Stop that could not even be built is tried once more,
    // since the module would otherwise stream on.
    try {
        waitForHandOffToEnd();
    } catch (...) {
        addCaughtException();
    }
    USBResult result = USBResult::outOfMemory();
    for (int attempt = 0; attempt < 2 && result.isOutOfMemory(); ++attempt) {
        try {
            result = queue(makeRequest(OrvelPDDriverCommRequest::StopPDAcquisition));
        } catch (...) {
            addCaughtException();
        }
    }
    if (!result.isValid())
        addError(result);
    return result;
}

USBResult OrvelDriverPD::queue(const CT<OrvelPDDriverCommRequest>::Ptr& request)
{
    // No receiver: the result comes back through handlePackage.
    const USBResult queued = m_driver.queueRequest(request, nullptr, s_commandSocket);
    if (queued.isValid())
        return queued;
    return error(QStringLiteral("PD %1: %2").arg(name(), queued.getDescription()));
}

void OrvelDriverPD::endRunLocked()
{
    m_phase = Phase::Idle;
    ++m_generation;
    m_startRequestId = 0;
    m_pPacketProcessor = nullptr;
}

void OrvelDriverPD::waitForHandOffToEnd()
{
    // The worker holds this lock for as long as it handles one packet; once
    // the run's generation has ended it cannot begin another hand-off.
    if (m_handOffMutex.tryLock(s_handOffExitTimeoutMs)) {
        m_handOffMutex.unlock();
        return;
    }
    addError(error(
        QStringLiteral("PD %1 is still handing data to a run whose processing has not ended.").arg(name())));
}

// ---- Results ----------------------------------------------------------------------

namespace {

// A copy that shares nothing with the list the reader thread goes on
// appending to. A shared copy would leave the two threads ordered only by
// Qt's share count, which the appending side reads relaxed, so the caller's
// reads of the copy and the next append in place would race.
QVector<double> unsharedCopy(const QVector<double>& values)
{
    return QVector<double>(values.cbegin(), values.cend());
}

} // namespace

QVector<double> OrvelDriverPD::getValues(Channel channel) const
{
    ORVEL_ASSERT(channel == PD1 || channel == PD2);
    QMutexLocker locker(&m_mutex);
    return unsharedCopy(m_channelRuns[channel].values);
}

double OrvelDriverPD::getReference(Channel channel) const
{
    ORVEL_ASSERT(channel == PD1 || channel == PD2);
    QMutexLocker locker(&m_mutex);
    return m_channelRuns[channel].reference;
}

QVector<double> OrvelDriverPD::getTimeStamps() const
{
    QMutexLocker locker(&m_mutex);
    return unsharedCopy(m_timeStamps);
}

int OrvelDriverPD::getMalformedPacketCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_malformedPackets;
}

// ---- Direct packet handler --------------------------------------------------------

void OrvelDriverPD::handlePackage(const USBIProtocol::RequestPackage& package, USBResult result)
{
    if (!result.isValid()) {
        addError(result);
        return;
    }
    // The PD commands return no data; only this run's Start matters here.
    QMutexLocker locker(&m_mutex);
    if (m_phase == Phase::Armed && package.id == m_startRequestId)
        m_phase = Phase::Started;
}

void OrvelDriverPD::handleError(USBResult result, const QPointer<QObject>&)
{
    // Called under the protocol's lock: only the error is recorded.
    addError(result);
}

bool OrvelDriverPD::isDataStream(int packetID) const
{
    return packetID == 0;
}

void OrvelDriverPD::handleDataStream(int, const CT<unsigned char>::Vector& dataStream)
{
    QMutexLocker handOff(&m_handOffMutex);

    QVector<WindowFlag> completed;
    OrvelDriverPacketProcessor* processor = nullptr;
    quint64 generation = 0;
    {
        QMutexLocker locker(&m_mutex);
        if (m_phase != Phase::Started)
            return;
        if (!takePacketLocked(dataStream, completed) || !m_pPacketProcessor)
            return;
        processor = m_pPacketProcessor;
        generation = m_generation;
    }

    // Handed off without m_mutex: the getters stay available while the slot
    // is full, and ending the run waits on m_handOffMutex instead.
    for (const WindowFlag& window : qAsConst(completed)) {
        {
            QMutexLocker locker(&m_mutex);
            if (m_phase != Phase::Started || m_generation != generation)
                return;
        }
        processor->onNewPDDataStreamPacket(window.key, 1.0, window.flag);
    }
}

bool OrvelDriverPD::takePacketLocked(const CT<unsigned char>::Vector& data, QVector<WindowFlag>& completed)
{
    const int size = data.size();
    if (size >= 1 && (data[0] & s_ignoreBit))
        return false;

    bool present[2];
    int expected = s_headerSize;
    for (Channel channel : {PD1, PD2}) {
        present[channel] = size >= 1 && (data[0] & s_presentBits[channel]);
        if (present[channel])
            expected += s_sampleSize * m_channelRuns[channel].sampleCount;
    }
    if (size != expected) {
        // Never read past its end, never averaged. The first one ends the
        // run; the rest are only counted.
        if (m_malformedPackets++ == 0) {
            addError(error(
                size == 0 ? QStringLiteral("PD %1: an empty stream packet was dropped.").arg(name())
                          : QStringLiteral("PD %1: a stream packet of %2 bytes was dropped (%3 expected).")
                                .arg(name())
                                .arg(size)
                                .arg(expected)));
        }
        return false;
    }

    ++m_packetCount;
    if (m_packetCount == m_averageCount)
        m_timeStamps.append(USBUtils::toUINT32(data, s_tickOffset) * m_timeStampFactor);

    // Channel 1's sample first.
    int offset = s_headerSize;
    for (Channel channel : {PD1, PD2}) {
        ChannelRun& run = m_channelRuns[channel];
        if (!present[channel]) {
            run.synchronised = false;
        } else if (run.sampleCount) {
            run.sum += USBUtils::toUINT16(data, offset);
            offset += s_sampleSize;
        }
    }

    if (m_packetCount == m_averageCount)
        completeWindowLocked(completed);
    return true;
}

void OrvelDriverPD::completeWindowLocked(QVector<WindowFlag>& completed)
{
    for (Channel channel : {PD1, PD2}) {
        ChannelRun& run = m_channelRuns[channel];
        if (run.sampleCount) {
            if (run.synchronised) {
                const double value = run.sum * m_valueFactor;
                run.values.append(value);
                if (run.referencePending) {
                    run.reference = value;
                    run.referencePending = false;
                }
            } else {
                run.values.append(0.0);
            }
            completed.append(WindowFlag{m_runKeyBase + channel, run.synchronised});
        }
        run.synchronised = true;
        run.sum = 0.0;
    }
    m_packetCount = 0;
}

void OrvelDriverPD::addError(const USBResult& result) const
{
    if (m_pContext)
        m_pContext->addError(result);
}

void OrvelDriverPD::addCaughtException() const
{
    if (m_pContext)
        m_pContext->addCaughtException();
}

QString OrvelDriverPD::name() const
{
    return m_serialNumber.asInstanceSerialNumber();
}
