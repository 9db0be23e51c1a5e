#include "OrvelLibDocument.h"

#include "OrvelDriverCalculation.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCommRequest.h"
#include "OrvelDriverDefaultSettingsMapper.h"
#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverPD.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverScript.h"
#include "OrvelDriverUSBSettings.h"
#include "OrvelTraits.h"
#include "SaturatingConversion.h"
#include "USBGlobalSettings.h"
#include "USBResult.h"

#include <QString>
#include <QVector>

#include <cmath>
#include <exception>
#include <mutex>
#include <new>

using OT = OrvelTraits;
using P = OrvelDriverProcessSettings;
using Code = OrvelLibException::ErrorCode;

namespace {

// Every exception names this file, whatever source file the build compiled.
const char* const s_throwingFile = "src/OrvelLibDocument";

// A run waits at least this long for its next scan unless the host sets
// another floor (setTimeout).
constexpr int s_defaultScanTimeoutMs = 4000;

// The script of initialiseSingleDevice; %1 the camera's serial pattern, %2
// whether its calculation keeps its scans.
const char* const s_singleDeviceScript =
    "<!DOCTYPE OrvelScript><config>    <camera serial=\"%1\" number=\"1\" master=\"1\"/>    "
    "<calculation name=\"Camera 1\" keepscans=\"%2\">        <measurement camera=\"1\"/>    "
    "</calculation></config>";

// The serial pattern of each single-device type; XXXX matches any instance.
const char* const s_singleDeviceSerials[] = {
    "KVBP00501XXXX", // 0, the older name of 1
    "KVBP00501XXXX", // 1: (5,1)
    "KVBP01201XXXX", // 2: (12,1)
    "KVBP01101XXXX", // 3: (11,1)
    "KVBP01301XXXX", // 4: (13,1)
    "KVBP01801XXXX", // 5: (18,1)
    "KVBP01802XXXX", // 6: (18,2)
};
constexpr int s_singleDeviceTypeCount = int(sizeof(s_singleDeviceSerials) / sizeof(s_singleDeviceSerials[0]));

std::string toUtf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Up to the first NUL, as a C string would be read.
QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.c_str());
}

OrvelLibException error(Code code, const QString& description, int line)
{
    return OrvelLibException(code, toUtf8(description), s_throwingFile, line);
}

// The library's boundary: runs `body` and lets only OrvelLibException out.
// Anything else that escapes the layers below (an internal result turned
// exception, a calculation error, memory exhaustion, ...) becomes the
// member's own code, read when the exception arrives, so a member that goes
// through stages can name the stage that failed.
template <typename Body>
auto atBoundary(const Code& code, Body&& body) -> decltype(body())
{
    try {
        return body();
    } catch (const OrvelLibException&) {
        throw;
    } catch (const OrvelDriverCalculationException& e) {
        throw error(code, QStringLiteral("Calculation error: %1").arg(e.getMessage()), __LINE__);
    } catch (const std::bad_alloc&) {
        throw error(code, USBResult::outOfMemory().getDescription(), __LINE__);
    } catch (const std::exception& e) {
        throw error(code, QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(e.what())),
                    __LINE__);
    } catch (...) {
        throw error(code, QStringLiteral("Internal error."), __LINE__);
    }
}

// The process-wide USB settings are shared by every object and every thread
// that calls the static members.
std::mutex& usbSettingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

template <typename T>
std::vector<double> realParts(const QVector<std::complex<T>>& values)
{
    std::vector<double> result;
    result.reserve(std::size_t(values.size()));
    for (const std::complex<T>& value : values)
        result.push_back(value.real());
    return result;
}

template <typename T>
std::vector<std::complex<double>> complexValues(const QVector<std::complex<T>>& values)
{
    return std::vector<std::complex<double>>(values.begin(), values.end());
}

} // namespace

// The private record of one OrvelLibDocument: its driver document (null while
// not initialised) and what belongs to that document on this side (the scan
// time-out floor). Every live record is listed, in creation order, for the
// bulk resets; the list is guarded by its own lock, the record itself is used
// by its owner's thread.
class OrvelLibDocument_Private
{
public:
    OrvelLibDocument_Private();
    ~OrvelLibDocument_Private();

    OrvelLibDocument_Private(const OrvelLibDocument_Private&) = delete;
    OrvelLibDocument_Private& operator=(const OrvelLibDocument_Private&) = delete;

    // The document, or NotInitialised.
    OrvelDriverDocument& document() const;
    bool isInitialised() const { return m_pDocument != nullptr; }

    // Builds a new document in place of the current one (whose devices are
    // released, so the new one can take them) and sets it up: `load` fills it
    // from a script (false with the reader's message, thrown with
    // `loadError`), then it connects, optionally validates the settings and
    // downloads the calibrations. Any failure leaves the object not
    // initialised with every device closed.
    // A template rather than a std::function, whose construction could
    // allocate outside the library's boundary.
    template <typename Load>
    void initialise(const Load& load, Code loadError, bool validate);
    // Deletes the document, which disconnects its devices.
    void discardDocument();

    int scanTimeout() const { return m_scanTimeoutMs; }
    void setScanTimeout(int milliseconds) { m_scanTimeoutMs = milliseconds; }

    // Closes every live object, in creation order. The list's lock is held
    // throughout, so an object being destroyed on another thread waits
    // until its record has been closed here (its owner is already going
    // away, so the record is closed directly, as close() would).
    static void closeAll();

private:
    static std::mutex& instancesMutex();
    static QVector<OrvelLibDocument_Private*>& instances();

    std::unique_ptr<OrvelDriverDocument> m_pDocument;
    int m_scanTimeoutMs;
};

OrvelLibDocument_Private::OrvelLibDocument_Private()
    : m_scanTimeoutMs(s_defaultScanTimeoutMs)
{
    // The USB settings read the environment when they are created; creating
    // them here, under the lock the static members take, keeps that on one
    // thread and ahead of any device.
    {
        std::lock_guard<std::mutex> lock(usbSettingsMutex());
        OrvelDriverUSBSettings::forceInstantiation();
    }
    std::lock_guard<std::mutex> lock(instancesMutex());
    instances().append(this);
}

OrvelLibDocument_Private::~OrvelLibDocument_Private()
{
    {
        std::lock_guard<std::mutex> lock(instancesMutex());
        instances().removeOne(this);
    }
    discardDocument();
}

std::mutex& OrvelLibDocument_Private::instancesMutex()
{
    static std::mutex mutex;
    return mutex;
}

QVector<OrvelLibDocument_Private*>& OrvelLibDocument_Private::instances()
{
    // Built on first use, so that a host's static objects find it whatever
    // the order in which the static objects of the process are built.
    static QVector<OrvelLibDocument_Private*> list;
    return list;
}

void OrvelLibDocument_Private::closeAll()
{
    std::lock_guard<std::mutex> lock(instancesMutex());
    for (OrvelLibDocument_Private* instance : instances())
        instance->discardDocument();
}

OrvelDriverDocument& OrvelLibDocument_Private::document() const
{
    if (!m_pDocument)
        throw error(OrvelLibException::NotInitialised, QStringLiteral("Not initialised."), __LINE__);
    return *m_pDocument;
}

void OrvelLibDocument_Private::discardDocument()
{
    m_pDocument.reset();
    m_scanTimeoutMs = s_defaultScanTimeoutMs;
}

template <typename Load>
void OrvelLibDocument_Private::initialise(const Load& load, Code loadError, bool validate)
{
    Code stage = loadError;
    try {
        atBoundary(stage, [&] {
            auto fresh = std::make_unique<OrvelDriverDocument>();
            discardDocument();
            m_pDocument = std::move(fresh);
            OrvelDriverDocument& document = *m_pDocument;

            QString message;
            if (!load(document, message))
                throw error(loadError, message, __LINE__);

            stage = OrvelLibException::ConnectError;
            const USBResult connected = document.connectToDevices();
            if (!connected.isValid())
                throw error(OrvelLibException::ConnectError, connected.getDescription(), __LINE__);

            if (validate) {
                stage = OrvelLibException::InvalidSettings;
                if (!document.validateSettings(message))
                    throw error(OrvelLibException::InvalidSettings, message, __LINE__);
            }

            stage = OrvelLibException::CalibrationError;
            const USBResult calibrated = document.retrieveCalibrations(nullptr);
            if (!calibrated.isValid())
                throw error(OrvelLibException::CalibrationError, calibrated.getDescription(), __LINE__);

            document.waitForDeviceQueues();
        });
    } catch (...) {
        // Not initialised; deleting the document closes whatever it opened.
        discardDocument();
        throw;
    }
}

// ---- Life cycle -----------------------------------------------------------------------------------

OrvelLibDocument::OrvelLibDocument()
{
    const Code code = OrvelLibException::NotInitialised;
    atBoundary(code, [&] { m_pPrivate = std::make_unique<OrvelLibDocument_Private>(); });
}

OrvelLibDocument::~OrvelLibDocument()
{
    try {
        m_pPrivate.reset();
    } catch (...) {
        // Never out of a destructor.
    }
}

void OrvelLibDocument::initialiseScript(const std::string& path)
{
    m_pPrivate->initialise(
        [&](OrvelDriverDocument& document, QString& message) {
            return OrvelDriverScript::loadScriptFile(fromUtf8(path), document, message);
        },
        OrvelLibException::ScriptFileError, true);
}

void OrvelLibDocument::initialiseSingleDevice(SingleDeviceType type, bool keepScans)
{
    // Checked before anything changes: the current set-up stays.
    const Code code = OrvelLibException::UnsupportedDeviceType;
    atBoundary(code, [&] {
        if (int(type) < 0 || int(type) >= s_singleDeviceTypeCount)
            throw error(code, QStringLiteral("Supported devices types are: 1 (Orvel-A), 2 (Orvel-B)"),
                        __LINE__);
    });

    // The built-in script always declares exactly one master camera, so the
    // settings check of a host's script is not needed.
    m_pPrivate->initialise(
        [&](OrvelDriverDocument& document, QString& message) {
            const QString script = QString::fromLatin1(s_singleDeviceScript)
                                       .arg(QString::fromLatin1(s_singleDeviceSerials[type]),
                                            keepScans ? QStringLiteral("1") : QStringLiteral("0"));
            return OrvelDriverScript::loadScriptText(script, document, message);
        },
        OrvelLibException::ScriptTextError, false);
}

void OrvelLibDocument::close()
{
    try {
        m_pPrivate->discardDocument();
    } catch (...) {
        // close() never throws; the document is gone either way.
    }
}

// ---- Process-wide ---------------------------------------------------------------------------------

void OrvelLibDocument::getVersion(int* major, int* minor)
{
    if (major)
        *major = 8;
    if (minor)
        *minor = 3;
}

void OrvelLibDocument::getUSBParameters(int* latency, int* transferSize, int* blockSize)
{
    const Code code = OrvelLibException::ConnectError;
    atBoundary(code, [&] {
        std::lock_guard<std::mutex> lock(usbSettingsMutex());
        OrvelDriverUSBSettings::forceInstantiation();
        if (latency)
            *latency = USBGlobalSettings::getInstance()->getLatency();
        if (transferSize)
            *transferSize = USBGlobalSettings::getInstance()->getTransferSize();
        if (blockSize)
            *blockSize = OrvelDriverUSBSettings::getInstance()->getUSBBlockSize();
    });
}

void OrvelLibDocument::setUSBParameters(int latency, int transferSize, int blockSize)
{
    const Code code = OrvelLibException::ConnectError;
    atBoundary(code, [&] {
        std::lock_guard<std::mutex> lock(usbSettingsMutex());
        // Created first: creating them reads the environment into the global
        // settings, which must not overwrite the host's values afterwards.
        OrvelDriverUSBSettings::forceInstantiation();
        // Each setter keeps its previous value for one the bridge cannot take.
        USBGlobalSettings::getInstance()->setLatency(latency);
        USBGlobalSettings::getInstance()->setTransferSize(transferSize);
        OrvelDriverUSBSettings::getInstance()->setUSBBlockSize(blockSize);
    });
}

void OrvelLibDocument::resetAllDevices()
{
    const Code code = OrvelLibException::ConnectError;
    atBoundary(code, [&] {
        OrvelLibDocument_Private::closeAll();
        OrvelDriverCommRequest::resetAllDevices();
    });
}

void OrvelLibDocument::resetAllPorts()
{
    const Code code = OrvelLibException::ConnectError;
    atBoundary(code, [&] {
        OrvelLibDocument_Private::closeAll();
        OrvelDriverCommRequest::resetAllPorts();
    });
}

// ---- Acquisition settings -------------------------------------------------------------------------
// Each setter checks in a fixed order; the first failing check throws and
// nothing is stored.

void OrvelLibDocument::setHardwareAveraging(HardwareAveraging n)
{
    const Code code = OrvelLibException::HardwareAveragingOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        const int maximum = document.getMaximumHWAveraging();
        if (int(n) < 0 || int(n) > maximum)
            throw error(code, QStringLiteral("HW averaging must be in the range [0 .. %1].").arg(maximum),
                        __LINE__);
        document.getProcessSettings().setProperty(P::Averaging, int(n));
    });
}

void OrvelLibDocument::setResolution(Resolution r)
{
    const Code code = OrvelLibException::ResolutionNotSupported;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        const int value = (int(r) >= 0 && int(r) <= 2) ? int(r) : int(OT::Resolution_3);
        if (!document.getSupportedResolutions().contains(OT::Resolution(value)))
            throw error(code, QStringLiteral("Resolution not supported by device."), __LINE__);
        // The process record has no resolution key; its byte 15 is the
        // resolution, and only the cameras that have resolutions receive it.
        document.getProcessSettings().setProperty(P::Property15, value);
    });
}

void OrvelLibDocument::setScanCount(int n)
{
    const Code code = OrvelLibException::ScanCountOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (n < 1 || n > 60000)
            throw error(code, QStringLiteral("Scan count must be in the range [1 .. 60000]."), __LINE__);
        document.getProcessSettings().setProperty(P::ScanCount, n);
    });
}

void OrvelLibDocument::setTriggerMode(TriggerMode m)
{
    const Code code = OrvelLibException::InvalidTriggerMode;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (int(m) < 0 || int(m) > 2)
            throw error(code, QStringLiteral("Invalid trigger mode value."), __LINE__);
        if (!document.getSupportedTriggerSources().contains(OT::TriggerSource(int(m))))
            throw error(code, QStringLiteral("Unsupported trigger mode value."), __LINE__);
        document.getProcessSettings().setProperty(P::TriggerSource, int(m));
    });
}

void OrvelLibDocument::setIntegrationMode(IntegrationMode m)
{
    const Code code = OrvelLibException::InvalidIntegrationMode;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (int(m) != 0 && int(m) != 1)
            throw error(code, QStringLiteral("Invalid integration mode value."), __LINE__);
        const OT::IntegrationtMode mode =
            m == IntegrationMode_Synchronised ? OT::IntegrationMode_1 : OT::IntegrationMode_normal;
        if (!document.getSupportedIntegrationModes().contains(mode))
            throw error(code, QStringLiteral("Unsupported integration mode value."), __LINE__);
        document.getProcessSettings().setProperty(P::IntegrationMode, int(mode));
    });
}

void OrvelLibDocument::setOutCycleCount(int n)
{
    const Code code = OrvelLibException::CycleCountOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (!document.supportsCycleOutModes())
            throw error(OrvelLibException::CycleCountingNotSupported,
                        QStringLiteral("Cycle counting not supported."), __LINE__);
        if (n < 1 || n > 31)
            throw error(code, QStringLiteral("Cycle count out of range."), __LINE__);
        document.getProcessSettings().setProperty(P::OutCycleCount, n);
    });
}

void OrvelLibDocument::setScanClockSpeed(ScanClockSpeed s)
{
    const Code code = OrvelLibException::InvalidClockSpeed;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (!document.supportsClockSpeed())
            throw error(OrvelLibException::ClockSpeedNotSupported, QStringLiteral("Unsupported clock speed"),
                        __LINE__);
        if (int(s) != 0 && int(s) != 1)
            throw error(code, QStringLiteral("Invalid clock speed value."), __LINE__);
        const OT::ProcessSpeed speed =
            s == ScanClockSpeed_Fast ? OT::ProcessSpeed_fast : OT::ProcessSpeed_slow;
        document.getProcessSettings().setProperty(P::ProcessSpeed, int(speed));
    });
}

void OrvelLibDocument::setTriggerDelay(int us)
{
    const Code code = OrvelLibException::TriggerDelayOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (us < 0 || us > 100000)
            throw error(code, QStringLiteral("Trigger delay must be in the range [0 .. 100000] us."),
                        __LINE__);
        document.getDelaySettings().setProperty(OrvelDriverDelaySettings::TriggerDelay, us);
    });
}

void OrvelLibDocument::setIntegrationTime(int us)
{
    const Code code = OrvelLibException::IntegrationTimeOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        const Range<int> range = document.getIntegrationTimeRange();
        if (us < range.getMin() || us > range.getMax())
            throw error(code,
                        QStringLiteral("Integration time must be in the range [%1 .. %2] us.")
                            .arg(range.getMin())
                            .arg(range.getMax()),
                        __LINE__);
        document.getProcessSettings().setProperty(P::IntegrationTime, us);
    });
}

void OrvelLibDocument::setInternalTriggerFrequency(double f)
{
    const Code code = OrvelLibException::TriggerFrequencyOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        const Range<double> range = document.getTriggerFrequencyRange();
        // NaN passes both comparisons, infinity is no frequency either.
        if (!std::isfinite(f) || f < range.getMin() || f > range.getMax())
            throw error(code,
                        QStringLiteral("Internal trigger frequency must be in the range [%1 .. %2] us.")
                            .arg(range.getMin())
                            .arg(range.getMax()),
                        __LINE__);
        document.getProcessSettings().setProperty(P::TriggerFrequency, f);
    });
}

void OrvelLibDocument::setSyncOutMode(OutPortMode m)
{
    const Code code = OrvelLibException::InvalidSyncOutMode;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (int(m) < 0 || int(m) > 5)
            throw error(code, QStringLiteral("Invalid Sync out mode value."), __LINE__);
        if (!document.getSupportedSyncOutModes().contains(OT::PortOutMode(int(m))))
            throw error(code, QStringLiteral("Unsupported Sync out mode value."), __LINE__);
        document.getProcessSettings().setProperty(P::SyncOutMode, int(m));
    });
}

void OrvelLibDocument::setAuxOutMode(OutPortMode m)
{
    const Code code = OrvelLibException::InvalidAuxOutMode;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (int(m) < 0 || int(m) > 5)
            throw error(code, QStringLiteral("Invalid Aux out mode value."), __LINE__);
        if (!document.getSupportedAuxOutModes().contains(OT::PortOutMode(int(m))))
            throw error(code, QStringLiteral("Unsupported Aux out mode value."), __LINE__);
        document.getProcessSettings().setProperty(P::AuxOutMode, int(m));
    });
}

// ---- Runs ---------------------------------------------------------------------------------------------

void OrvelLibDocument::runMeasurement()
{
    const Code code = OrvelLibException::MeasurementError;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        QString message;
        if (!document.validateSettings(message))
            throw error(OrvelLibException::InvalidSettings, message, __LINE__);

        // Trigger source 2 waits for its external triggers without limit;
        // otherwise the host's floor (the document raises it to what one
        // scan of the set-up takes).
        document.setTimeout(document.waitsForExternalTrigger() ? -1 : m_pPrivate->scanTimeout());

        OrvelDriverDefaultSettingsMapper mapper(&document);
        const USBResult result = document.runCalculationsInline(&mapper);
        if (!result.isValid())
            throw error(code, result.getDescription(), __LINE__);
        document.waitForDeviceQueues();
    });
}

void OrvelLibDocument::captureBackground()
{
    const Code code = OrvelLibException::BackgroundCaptureError;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        OrvelDriverDefaultSettingsMapper mapper(&document);
        const USBResult result = document.captureBackgrounds(&mapper, nullptr);
        if (!result.isValid())
            throw error(code, result.getDescription(), __LINE__);
        document.waitForDeviceQueues();
    });
}

void OrvelLibDocument::setTimeout(int ms)
{
    const Code code = OrvelLibException::MeasurementError;
    atBoundary(code, [&] {
        m_pPrivate->document();
        m_pPrivate->setScanTimeout(ms);
    });
}

void OrvelLibDocument::enableWriteScansToFile(int calculation, const std::string& path)
{
    const Code code = OrvelLibException::IndexOutOfRange;
    atBoundary(code, [&] {
        OrvelDriverDocument& document = m_pPrivate->document();
        if (calculation < 0 || calculation >= document.getCalculations().count())
            throw error(code, QStringLiteral("Calculation index out of range."), __LINE__);
        document.setCalculationScanDumbFile(calculation, fromUtf8(path));
    });
}

// ---- Results ------------------------------------------------------------------------------------------
// The checks of every getter run in one order; the first that fails throws.

namespace {

const OrvelDriverCalculation& calculationAt(const OrvelDriverDocument& document, int index)
{
    if (index < 0 || index >= document.getCalculations().count())
        throw error(OrvelLibException::IndexOutOfRange, QStringLiteral("Calculation index out of range."),
                    __LINE__);
    return document.getCalculation(index);
}

const QVector<OrvelDriverCalculationResult>& keptScans(const OrvelDriverCalculation& calculation)
{
    if (calculation.getScans().isEmpty())
        throw error(OrvelLibException::IndexOutOfRange,
                    QStringLiteral("No scans stored. Enable \"keepscans\" in the script file."), __LINE__);
    return calculation.getScans();
}

void requireMeasurementRun(const OrvelDriverDocument& document)
{
    if (!document.wasMeasurementRun())
        throw error(OrvelLibException::MeasurementNotRun,
                    QStringLiteral("Measurement was not run. No data is available."), __LINE__);
}

const OrvelDriverCalculationResult& withValidPixelCount(const OrvelDriverCalculationResult& result,
                                                        const OrvelDriverCalculation& calculation)
{
    const int count = result.getData().count();
    if (count != calculation.getValidPixelCount())
        throw error(OrvelLibException::InvalidDataPointCount,
                    QStringLiteral("Result does not contain valid number of data points [%1 != %2].")
                        .arg(count)
                        .arg(calculation.getValidPixelCount()),
                    __LINE__);
    return result;
}

const OrvelDriverCalculationResult& averagedResult(const OrvelDriverDocument& document, int index)
{
    const OrvelDriverCalculation& calculation = calculationAt(document, index);
    requireMeasurementRun(document);
    return withValidPixelCount(calculation.getResult(), calculation);
}

const OrvelDriverCalculationResult& keptScan(const OrvelDriverDocument& document, int index, int scan)
{
    const OrvelDriverCalculation& calculation = calculationAt(document, index);
    const QVector<OrvelDriverCalculationResult>& scans = keptScans(calculation);
    if (scan < 0 || scan >= scans.count())
        throw error(OrvelLibException::IndexOutOfRange, QStringLiteral("Scan index out of range."), __LINE__);
    requireMeasurementRun(document);
    return withValidPixelCount(scans[scan], calculation);
}

// The PD module's channel, checked: module, channel number, enabled.
OrvelDriverPD::Channel pdChannel(const OrvelDriverDocument& document, int pd, int channel,
                                 CT<OrvelDriverPD>::Ptr& module)
{
    if (!document.hasPD(pd))
        throw error(OrvelLibException::PDNotAvailable, QStringLiteral("PD not found."), __LINE__);
    if (channel != 1 && channel != 2)
        throw error(OrvelLibException::InvalidPDChannel, QStringLiteral("Invalid PD channel."), __LINE__);
    const OrvelDriverPD::Channel selected = channel == 1 ? OrvelDriverPD::PD1 : OrvelDriverPD::PD2;
    module = document.getPD(pd);
    if (!module->getChannels().contains(selected))
        throw error(OrvelLibException::PDNotAvailable, QStringLiteral("Requested PD channel not enabled."),
                    __LINE__);
    return selected;
}

} // namespace

std::vector<double> OrvelLibDocument::getResult(int calculation) const
{
    const Code code = OrvelLibException::IndexOutOfRange;
    return atBoundary(
        code, [&] { return realParts(averagedResult(m_pPrivate->document(), calculation).getData()); });
}

std::vector<std::complex<double>> OrvelLibDocument::getComplexResult(int calculation) const
{
    const Code code = OrvelLibException::IndexOutOfRange;
    return atBoundary(
        code, [&] { return complexValues(averagedResult(m_pPrivate->document(), calculation).getData()); });
}

std::vector<double> OrvelLibDocument::getScan(int calculation, int scan) const
{
    const Code code = OrvelLibException::IndexOutOfRange;
    return atBoundary(
        code, [&] { return realParts(keptScan(m_pPrivate->document(), calculation, scan).getData()); });
}

std::vector<std::complex<double>> OrvelLibDocument::getComplexScan(int calculation, int scan) const
{
    const Code code = OrvelLibException::IndexOutOfRange;
    return atBoundary(
        code, [&] { return complexValues(keptScan(m_pPrivate->document(), calculation, scan).getData()); });
}

std::vector<std::vector<unsigned short>> OrvelLibDocument::getAllScans(int calculation) const
{
    const Code code = OrvelLibException::IndexOutOfRange;
    return atBoundary(code, [&] {
        const OrvelDriverDocument& document = m_pPrivate->document();
        const OrvelDriverCalculation& selected = calculationAt(document, calculation);
        const QVector<OrvelDriverCalculationResult>& scans = keptScans(selected);
        requireMeasurementRun(document);
        std::vector<std::vector<unsigned short>> result;
        result.reserve(std::size_t(scans.count()));
        for (const OrvelDriverCalculationResult& scan : scans) {
            const auto& values = withValidPixelCount(scan, selected).getData();
            std::vector<unsigned short> samples;
            samples.reserve(std::size_t(values.count()));
            for (const std::complex<double>& value : values)
                samples.push_back(toSaturatedUInt16(value.real()));
            result.push_back(std::move(samples));
        }
        return result;
    });
}

std::vector<double> OrvelLibDocument::getPDValues(int pd, int channel) const
{
    const Code code = OrvelLibException::PDNotAvailable;
    return atBoundary(code, [&] {
        CT<OrvelDriverPD>::Ptr module;
        const OrvelDriverPD::Channel selected = pdChannel(m_pPrivate->document(), pd, channel, module);
        const QVector<double> values = module->getValues(selected);
        return std::vector<double>(values.begin(), values.end());
    });
}

double OrvelLibDocument::getPDReference(int pd, int channel) const
{
    const Code code = OrvelLibException::PDNotAvailable;
    return atBoundary(code, [&] {
        CT<OrvelDriverPD>::Ptr module;
        const OrvelDriverPD::Channel selected = pdChannel(m_pPrivate->document(), pd, channel, module);
        return module->getReference(selected);
    });
}
