#include "OrvelDriverDocument.h"

#include "OrvelAssert.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverISettingsMapper.h"
#include "OrvelDriverLEDSettings.h"
#include "OrvelDriverRunTiming.h"
#include "OrvelDriverThreadContext.h"
#include "OrvelDriverUSBSettings.h"
#include "USBDriver.h"
#include "USBSerialNumber.h"

#include <QDeadlineTimer>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <climits>
#include <functional>
#include <new>

namespace {

using P = OrvelDriverProcessSettings;
using OT = OrvelTraits;
using CameraPtr = CT<OrvelDriverCamera>::Ptr;

// Polling periods of the waits: request queues, and cameras busy with a
// download or capture.
constexpr int QueuePollUs = 1000;
constexpr int BusyPollMs = 10;

USBResult error(const QString& text)
{
    return USBResult(text, USBResult::Error);
}

QString seconds(int milliseconds)
{
    return QString::number(milliseconds / 1000.0);
}

// The intersection of every camera's set; a camera without an opened device
// supports nothing. Empty without cameras.
template <typename T>
QSet<T> intersection(const QMap<int, CameraPtr>& cameras,
                     const std::function<QSet<T>(const OrvelDriverCamera&)>& ask)
{
    QSet<T> result;
    bool first = true;
    for (const CameraPtr& camera : cameras) {
        const QSet<T> answer = camera->isConnected() ? ask(*camera) : QSet<T>();
        if (first)
            result = answer;
        else
            result.intersect(answer);
        first = false;
    }
    return result;
}

bool anyCamera(const QMap<int, CameraPtr>& cameras, const std::function<bool(const OrvelDriverCamera&)>& ask)
{
    for (const CameraPtr& camera : cameras) {
        if (camera->isConnected() && ask(*camera))
            return true;
    }
    return false;
}

// The narrowest range that every camera's range contains; a camera whose
// range is not valid (or that is not connected) counts as [0, 0]. Marked
// valid even when the narrowing leaves the minimum above the maximum.
template <typename T>
Range<T> narrowed(const QMap<int, CameraPtr>& cameras, T minimum, T maximum,
                  const std::function<Range<T>(const OrvelDriverCamera&)>& ask)
{
    for (const CameraPtr& camera : cameras) {
        const Range<T> range = camera->isConnected() ? ask(*camera) : Range<T>();
        minimum = std::max(minimum, range.isValid() ? range.getMin() : T(0));
        maximum = std::min(maximum, range.isValid() ? range.getMax() : T(0));
    }
    return Range<T>(minimum, maximum);
}

// One step of a run's start or end, a capture or a close: what it throws
// goes into the thread context, and the steps after it are taken all the
// same.
template <typename Step>
void guardedStep(OrvelDriverThreadContext& context, Step&& step)
{
    try {
        step();
    } catch (...) {
        context.addCaughtException();
    }
}

} // namespace

OrvelDriverDocument::OrvelDriverDocument()
{
    setProperty(LambdaMin, 1.0);
    setProperty(LambdaMax, 2.0);
    setProperty(MeasurementDuration, 0.0);
    setProperty(ScanRate, 0);
    setProperty(CompressionRatio, 1.0);
    // The process-wide USB settings come from the environment no later than
    // the first document.
    OrvelDriverUSBSettings::forceInstantiation();
    m_pThreadContext = std::make_unique<OrvelDriverThreadContext>();
    m_processor.setThreadContext(m_pThreadContext.get());
}

OrvelDriverDocument::~OrvelDriverDocument()
{
    // A threaded run reports into the thread context and calls back into the
    // document. The error ends its loop within one wait slice; the loop
    // closes the hand-off, stops the devices through onRunCompleted, tells
    // the callback and ends.
    if (m_processor.isRunning()) {
        guardedStep(*m_pThreadContext, [&] {
            m_pThreadContext->addError(
                error(QStringLiteral("The measurement was ended: its set-up was closed.")));
        });
        m_processor.wait();
    }
    disconnectFromDevices();
    // A device that someone else still holds keeps no pointer to the context
    // deleted below; its workers have ended with the disconnection.
    for (const CameraPtr& camera : qAsConst(m_cameras))
        camera->setThreadContext(nullptr);
    for (const CT<OrvelDriverPD>::Ptr& pd : qAsConst(m_PDs))
        pd->setThreadContext(nullptr);
    m_virtualHub.reset();
    // A device held only here is destroyed now, which joins its protocol
    // workers and its consumer thread: none of them is left to report into
    // the context when it goes.
    m_PDs.clear();
    m_cameras.clear();
    m_pThreadContext.reset();
}

// ---- Settings records --------------------------------------------------------------------

OrvelDriverDelaySettings& OrvelDriverDocument::getDelaySettings()
{
    return m_delaySettings;
}

const OrvelDriverDelaySettings& OrvelDriverDocument::getDelaySettings() const
{
    return m_delaySettings;
}

OrvelDriverProcessSettings& OrvelDriverDocument::getProcessSettings()
{
    return m_processSettings;
}

const OrvelDriverProcessSettings& OrvelDriverDocument::getProcessSettings() const
{
    return m_processSettings;
}

OrvelPDDriverProcessSettings& OrvelDriverDocument::getPDProcessSettings()
{
    return m_pdProcessSettings;
}

OrvelDriverTestMode& OrvelDriverDocument::getTestMode()
{
    return m_testMode;
}

// ---- Devices ---------------------------------------------------------------------------------

void OrvelDriverDocument::addCamera(int number, CT<OrvelDriverCamera>::Ptr camera)
{
    ORVEL_ASSERT_X(camera, "camera");
    camera->setVirtualHub(m_virtualHub);
    camera->setThreadContext(m_pThreadContext.get());
    m_cameras.insert(number, camera);
}

void OrvelDriverDocument::addPD(int number, CT<OrvelDriverPD>::Ptr pd)
{
    ORVEL_ASSERT_X(pd, "pd");
    pd->setVirtualHub(m_virtualHub);
    pd->setThreadContext(m_pThreadContext.get());
    m_PDs.insert(number, pd);
}

bool OrvelDriverDocument::hasCamera(int number) const
{
    return m_cameras.contains(number);
}

bool OrvelDriverDocument::hasPD(int number) const
{
    return m_PDs.contains(number);
}

bool OrvelDriverDocument::hasCamera(const QString& serial) const
{
    const USBSerialNumber wanted(serial);
    for (const CameraPtr& camera : m_cameras) {
        if (camera->getSerialNumber() == wanted)
            return true;
    }
    return false;
}

bool OrvelDriverDocument::hasPD(const QString& serial) const
{
    const USBSerialNumber wanted(serial);
    for (const CT<OrvelDriverPD>::Ptr& pd : m_PDs) {
        if (pd->getSerialNumber() == wanted)
            return true;
    }
    return false;
}

CT<OrvelDriverCamera>::Ptr OrvelDriverDocument::getCamera(int number) const
{
    ORVEL_ASSERT_X(m_cameras.contains(number), "m_cameras.contains(cameraNumber)");
    return m_cameras.value(number);
}

CT<OrvelDriverPD>::Ptr OrvelDriverDocument::getPD(int number) const
{
    ORVEL_ASSERT_X(m_PDs.contains(number), "m_PDs.contains(pdNumber)");
    return m_PDs.value(number);
}

QVector<int> OrvelDriverDocument::getCameraNumbers() const
{
    return m_cameras.keys().toVector();
}

QVector<int> OrvelDriverDocument::getPDNumbers() const
{
    return m_PDs.keys().toVector();
}

QVector<CT<OrvelDriverCamera>::Ptr> OrvelDriverDocument::getCameras() const
{
    return m_cameras.values().toVector();
}

QVector<CT<OrvelDriverPD>::Ptr> OrvelDriverDocument::getPDs() const
{
    return m_PDs.values().toVector();
}

void OrvelDriverDocument::setVirtualHub(CT<USBIVirtualHub>::Ptr hub)
{
    m_virtualHub = hub;
}

QString OrvelDriverDocument::cameraName(int number) const
{
    const CameraPtr camera = m_cameras.value(number);
    return camera ? QStringLiteral("Camera %1").arg(camera->getSerialNumber().asInstanceSerialNumber())
                  : QStringLiteral("Camera %1").arg(number);
}

QString OrvelDriverDocument::pdName(int number) const
{
    const CT<OrvelDriverPD>::Ptr pd = m_PDs.value(number);
    return pd ? QStringLiteral("PD %1").arg(pd->getSerialNumber().asInstanceSerialNumber())
              : QStringLiteral("PD %1").arg(number);
}

// ---- Device state ------------------------------------------------------------------------------

void OrvelDriverDocument::disconnectFromDevices()
{
    // What is still queued (a run's stop commands) goes out first; a device
    // whose queue does not drain in time is closed all the same, and so is
    // every device when a step before it threw (memory running out).
    OrvelDriverThreadContext& context = *m_pThreadContext;
    guardedStep(context, [&] { waitForDeviceQueues(); });
    for (const CameraPtr& camera : qAsConst(m_cameras))
        guardedStep(context, [&] { camera->disconnectFromCamera(); });
    for (const CT<OrvelDriverPD>::Ptr& pd : qAsConst(m_PDs))
        guardedStep(context, [&] { pd->disconnectFromPD(); });
}

USBResult OrvelDriverDocument::waitForDeviceQueues()
{
    return waitForQueues(getCameraNumbers(), true);
}

USBResult OrvelDriverDocument::waitForQueues(const QVector<int>& cameraNumbers, bool withPDs)
{
    const int timeoutMs = OrvelDriverRunTiming::QueueTimeoutMs;
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QString busy;
        for (int number : cameraNumbers) {
            const CameraPtr camera = m_cameras.value(number);
            if (camera && !camera->isRequestQueueEmpty()) {
                busy = cameraName(number);
                break;
            }
        }
        if (busy.isEmpty() && withPDs) {
            for (auto pd = m_PDs.cbegin(); pd != m_PDs.cend(); ++pd) {
                if (!pd.value()->isRequestQueueEmpty()) {
                    busy = pdName(pd.key());
                    break;
                }
            }
        }
        if (busy.isEmpty())
            return USBResult();
        if (deadline.hasExpired())
            return error(
                QStringLiteral("%1 did not perform its requests within %2 s.").arg(busy, seconds(timeoutMs)));
        QThread::usleep(QueuePollUs);
    }
}

QSet<int> OrvelDriverDocument::waitWhileBusy(ITimeslice* hook, int timeoutMs, const QString& what)
{
    // A negative time-out never expires.
    const QDeadlineTimer deadline(timeoutMs);
    while (m_pThreadContext->isBusy()) {
        // Without a time limit an error ends the wait: the cameras still
        // busy are then as late as at a deadline, but the error says why.
        if (timeoutMs < 0 && m_pThreadContext->hasErrors())
            return m_pThreadContext->getBusyIds();
        if (deadline.hasExpired()) {
            const QSet<int> late = m_pThreadContext->getBusyIds();
            QList<int> numbers = late.values();
            std::sort(numbers.begin(), numbers.end());
            for (int number : qAsConst(numbers)) {
                m_pThreadContext->addError(error(
                    QStringLiteral("%1: %2 within %3 s.").arg(cameraName(number), what, seconds(timeoutMs))));
                m_pThreadContext->release(number);
            }
            return late;
        }
        QThread::msleep(BusyPollMs);
        if (hook)
            hook->onTimeslice();
    }
    return QSet<int>();
}

bool OrvelDriverDocument::wasMeasurementRun() const
{
    if (m_cameras.isEmpty())
        return false;
    return !m_cameras.first()->getTimeStamps().isEmpty();
}

void OrvelDriverDocument::onRunCompleted()
{
    // Every step is taken whatever an earlier one threw (memory running out
    // part-way, say): every device is told the run has ended, and a failed
    // run's stream channels are settled. What a step throws fails the run.
    OrvelDriverThreadContext& context = *m_pThreadContext;
    for (const CameraPtr& camera : qAsConst(m_cameras))
        guardedStep(context, [&] { camera->calculationsCompleted(); });
    for (const CT<OrvelDriverPD>::Ptr& pd : qAsConst(m_PDs))
        guardedStep(context, [&] { pd->calculationsCompleted(); });
    guardedStep(context, [&] { storeRunStatistics(); });
    guardedStep(context, [&] {
        const USBResult drained = waitForDeviceQueues();
        if (!drained.isValid())
            context.addError(drained);
    });
    if (context.hasErrors())
        settleCamerasAfterFailedRun();
}

void OrvelDriverDocument::storeRunStatistics()
{
    quint64 processedBytes = 0;
    quint64 uncompressedBytes = 0;
    for (const CameraPtr& camera : qAsConst(m_cameras)) {
        processedBytes += quint64(std::max<qint64>(camera->getProcessedByteCount(), 0));
        uncompressedBytes += quint64(std::max<qint64>(camera->getUncompressedByteCount(), 0));
    }

    // One reading of the clock serves the duration and the rate, so the two
    // always describe the same span.
    const qint64 elapsedNs = m_runTimer.isValid() ? m_runTimer.nsecsElapsed() : 0;
    const qint64 elapsedMs = elapsedNs / 1000000;
    setProperty(MeasurementDuration, double(elapsedMs) * 0.001);
    // The steps actually processed (an aborted run processed fewer than it
    // asked for), over the run's time to the nanosecond, so a run shorter
    // than a millisecond still gives a rate.
    const int steps = m_processor.getProcessedStepCount();
    setProperty(ScanRate, elapsedNs > 0 && steps > 0 ? double(steps) / (double(elapsedNs) * 1.0e-9) : 0.0);
    setProperty(CompressionRatio, processedBytes == uncompressedBytes || uncompressedBytes == 0
                                      ? 1.0
                                      : double(processedBytes) / double(uncompressedBytes));
}

void OrvelDriverDocument::settleCamerasAfterFailedRun()
{
    // A run that ended early stopped cameras in the middle of their streams
    // (a completed run reads every scan it asked for). The Stops have been
    // answered; what the cameras sent before them is read off now, so that
    // neither the next run nor the next connection to these cameras starts
    // in the middle of a packet.
    for (const CameraPtr& camera : qAsConst(m_cameras))
        guardedStep(*m_pThreadContext, [&] { camera->settleStreamChannel(); });
}

// ---- Calculations ----------------------------------------------------------------------------------

void OrvelDriverDocument::addCalculation(const OrvelDriverCalculation& calculation)
{
    m_processor.addCalculation(calculation);
}

const QVector<OrvelDriverCalculation>& OrvelDriverDocument::getCalculations() const
{
    return m_processor.getCalculations();
}

const OrvelDriverCalculation& OrvelDriverDocument::getCalculation(int index) const
{
    ORVEL_ASSERT_X(index >= 0 && index < m_processor.getCalculations().count(),
                   "calculationIndex < m_processor.getCalculations().count()");
    return m_processor.getCalculations().at(index);
}

int OrvelDriverDocument::getCalculationIndex(const QString& name) const
{
    const QVector<OrvelDriverCalculation>& calculations = m_processor.getCalculations();
    for (int index = 0; index < calculations.count(); ++index) {
        if (calculations.at(index).getName() == name)
            return index;
    }
    ORVEL_ASSERT_X(false, "0");
    return -1;
}

bool OrvelDriverDocument::hasCalculation(const QString& name) const
{
    for (const OrvelDriverCalculation& calculation : m_processor.getCalculations()) {
        if (calculation.getName() == name)
            return true;
    }
    return false;
}

bool OrvelDriverDocument::usesAUXGating() const
{
    for (const OrvelDriverCalculation& calculation : m_processor.getCalculations()) {
        if (calculation.usesAUXGating())
            return true;
    }
    return false;
}

void OrvelDriverDocument::setCalculationScanDumbFile(int index, const QString& path)
{
    ORVEL_ASSERT_X(index >= 0 && index < m_processor.getCalculations().count(),
                   "calculationIndex < m_processor.getCalculations().count()");
    m_processor.setCalculationScanDumbFile(index, path);
}

void OrvelDriverDocument::addCustomCalculation(CT<OrvelDriverICustomCalculation>::Ptr calculation)
{
    m_processor.addCustomCalculation(calculation);
}

void OrvelDriverDocument::setProgessTrackingEnabled(bool enabled)
{
    m_processor.setProgessTrackingEnabled(enabled);
}

int OrvelDriverDocument::getMaxKeptScanCount() const
{
    return m_processor.getMaxKeptScanCount();
}

void OrvelDriverDocument::setTimeout(int milliseconds)
{
    m_processor.setTimeout(milliseconds);
}

// ---- Connection ----------------------------------------------------------------------------------------

USBResult OrvelDriverDocument::connectToDevices()
{
    USBResult result;
    {
        // A fresh device list before any device is searched for.
        USBDriver driver;
        driver.reScan();
    }

    for (const CameraPtr& camera : qAsConst(m_cameras)) {
        result = camera->connectToCamera();
        if (!result.isValid())
            break;
    }
    if (result.isValid()) {
        for (const CT<OrvelDriverPD>::Ptr& pd : qAsConst(m_PDs)) {
            result = pd->connectToPD();
            if (!result.isValid())
                break;
        }
    }
    if (!result.isValid()) {
        disconnectFromDevices();
        return result;
    }

    // The block size and the sensor configuration; whether they succeeded is
    // known once the queues have drained.
    for (const CameraPtr& camera : qAsConst(m_cameras)) {
        camera->configureUSB();
        camera->downloadInfo();
    }
    result = waitForDeviceQueues();

    // A camera whose sensor configuration could not be read, or describes no
    // usable sensor, has no camera information to go on with.
    for (auto camera = m_cameras.cbegin(); result.isValid() && camera != m_cameras.cend(); ++camera)
        result = camera.value()->checkCameraInfo();
    for (auto camera = m_cameras.cbegin(); result.isValid() && camera != m_cameras.cend(); ++camera) {
        camera.value()->startProtocols();
        result = camera.value()->applyCameraInfo(*this);
    }
    if (result.isValid())
        result = m_processor.applyCameraInfo(*this);
    if (result.isValid()) {
        QString message;
        if (!m_processor.validateCalculations(*this, message))
            result = error(message);
    }
    if (!result.isValid())
        disconnectFromDevices();
    return result;
}

// ---- Capabilities --------------------------------------------------------------------------------------

bool OrvelDriverDocument::supportsClockSpeed() const
{
    return anyCamera(m_cameras, [](const OrvelDriverCamera& c) { return c.supportsClockSpeed(); });
}

bool OrvelDriverDocument::supportsTriggerFrequency() const
{
    if (m_cameras.isEmpty())
        return false;
    const CameraPtr master = findMaster();
    if (!master)
        return true;
    return master->isConnected() && master->supportsTriggerFrequency();
}

bool OrvelDriverDocument::supportsPortInversion() const
{
    return anyCamera(m_cameras, [](const OrvelDriverCamera& c) { return c.supportsPortInversion(); });
}

bool OrvelDriverDocument::supportsCycleOutModes() const
{
    const QSet<OT::PortOutMode> modes = getSupportedSyncOutModes();
    return modes.contains(OT::PortOutMode_cycleOut3) || modes.contains(OT::PortOutMode_cycleOut4);
}

Range<int> OrvelDriverDocument::getIntegrationTimeRange() const
{
    if (m_cameras.isEmpty())
        return Range<int>(2, 5000);
    return narrowed<int>(m_cameras, 0, INT_MAX,
                         [](const OrvelDriverCamera& c) { return c.getIntegrationTimeRange(); });
}

Range<double> OrvelDriverDocument::getTriggerFrequencyRange() const
{
    if (m_cameras.isEmpty())
        return Range<double>(5.0, 50.0);
    // A follower must keep up with the master's trigger: the common range.
    return narrowed<double>(m_cameras, 0.0, 1000000.0,
                            [](const OrvelDriverCamera& c) { return c.getTriggerFrequencyRange(); });
}

int OrvelDriverDocument::getMaximumHWAveraging() const
{
    int maximum = INT_MAX;
    for (const CameraPtr& camera : m_cameras)
        maximum = std::min(maximum, int(camera->getMaximumHWAveraging()));
    return m_cameras.isEmpty() ? 0 : maximum;
}

QSet<OrvelTraits::Averaging> OrvelDriverDocument::getSupportedHWAveraging() const
{
    QSet<OT::Averaging> result;
    bool first = true;
    for (const CameraPtr& camera : m_cameras) {
        if (first)
            result = camera->getSupportedHWAveraging();
        else
            result.intersect(camera->getSupportedHWAveraging());
        first = false;
    }
    return result;
}

QSet<OrvelTraits::TriggerSource> OrvelDriverDocument::getSupportedTriggerSources() const
{
    return intersection<OT::TriggerSource>(
        m_cameras, [](const OrvelDriverCamera& c) { return c.getSupportedTriggerSources(); });
}

QSet<OrvelTraits::IntegrationtMode> OrvelDriverDocument::getSupportedIntegrationModes() const
{
    return intersection<OT::IntegrationtMode>(
        m_cameras, [](const OrvelDriverCamera& c) { return c.getSupportedIntegrationModes(); });
}

QSet<OrvelTraits::PortOutMode> OrvelDriverDocument::getSupportedSyncOutModes() const
{
    return intersection<OT::PortOutMode>(
        m_cameras, [](const OrvelDriverCamera& c) { return c.getSupportedSyncOutModes(); });
}

QSet<OrvelTraits::PortOutMode> OrvelDriverDocument::getSupportedAuxOutModes() const
{
    QSet<OT::PortOutMode> modes = intersection<OT::PortOutMode>(
        m_cameras, [](const OrvelDriverCamera& c) { return c.getSupportedAuxOutModes(); });
    // Aux gating needs the aux port to carry the gate (mode 5) on every camera.
    if (!m_cameras.isEmpty() && usesAUXGating())
        modes = modes.contains(OT::PortOutMode_5) ? QSet<OT::PortOutMode>{OT::PortOutMode_5}
                                                  : QSet<OT::PortOutMode>();
    return modes;
}

QSet<OrvelTraits::Resolution> OrvelDriverDocument::getSupportedResolutions() const
{
    QSet<OT::Resolution> result;
    for (const CameraPtr& camera : m_cameras) {
        if (camera->isConnected())
            result.unite(camera->getSupportedResolutions());
    }
    return result;
}

// ---- Validation and settings ------------------------------------------------------------------------------

bool OrvelDriverDocument::validateSettings(QString& message) const
{
    if ((m_cameras.count() > 1 || !m_PDs.isEmpty())
        && !getSupportedIntegrationModes().contains(OT::IntegrationMode_1)) {
        message = QStringLiteral(
            "Combining multiple cameras or using Orvel-PDs in a script, requires Kronlink support.");
        return false;
    }
    const double lambdaMin = getProperty(LambdaMin).toDouble();
    const double lambdaMax = getProperty(LambdaMax).toDouble();
    if (lambdaMin <= 0.0) {
        message = QStringLiteral("Invalid wavelengths: LambdaMin %1 <= 0").arg(lambdaMin);
        return false;
    }
    if (lambdaMax <= 0.0) {
        message = QStringLiteral("Invalid wavelengths: LambdaMax %1 <= 0").arg(lambdaMax);
        return false;
    }
    if (lambdaMin >= lambdaMax) {
        message =
            QStringLiteral("Invalid wavelengths: LambdaMin %1 >= LambdaMax %2").arg(lambdaMin).arg(lambdaMax);
        return false;
    }
    int masters = 0;
    for (const CameraPtr& camera : m_cameras) {
        if (camera->isMaster())
            ++masters;
    }
    if (masters == 0) {
        message = QStringLiteral("No master camera was defined.");
        return false;
    }
    if (masters > 1) {
        message = QStringLiteral("More than one master camera was defined.");
        return false;
    }
    return true;
}

USBResult OrvelDriverDocument::updateSettings()
{
    if (usesAUXGating())
        m_processSettings.setProperty(P::AuxOutMode, int(OT::PortOutMode_5));
    USBResult first;
    for (const CameraPtr& camera : qAsConst(m_cameras)) {
        for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : camera->getPreprocessors()) {
            const USBResult result = preprocessor->updateSettings(*this);
            if (first.isValid() && !result.isValid())
                first = result;
        }
    }
    const USBResult calculations = m_processor.updateSettings(*this);
    if (first.isValid() && !calculations.isValid())
        first = calculations;
    return first;
}

// ---- Calibration and background capture ---------------------------------------------------------------------

USBResult OrvelDriverDocument::runningError() const
{
    return error(QStringLiteral("A measurement of this set-up is still running."));
}

CT<OrvelDriverCamera>::Ptr OrvelDriverDocument::findMaster() const
{
    for (const CameraPtr& camera : m_cameras) {
        if (camera->isMaster())
            return camera;
    }
    return CameraPtr();
}

bool OrvelDriverDocument::waitsForExternalTrigger() const
{
    return m_processSettings.getProperty(P::TriggerSource).toInt() == OT::TriggerSource_externalUntimed;
}

bool OrvelDriverDocument::pacesWithInternalTrigger() const
{
    // Trigger source 1 paces every scan with the internal trigger; with
    // source 0 a camera paces itself, and may hold to the trigger frequency
    // too, so the bounds allow for it. Source 2 waits for the external
    // input instead.
    if (waitsForExternalTrigger())
        return false;
    const CameraPtr master = findMaster();
    return master && master->isConnected() && master->supportsTriggerFrequency();
}

USBResult OrvelDriverDocument::retrieveCalibrations(ITimeslice* hook)
{
    if (m_processor.isRunInProgress())
        return runningError();
    m_pThreadContext->clear();
    int pixelCount = 0;
    for (const CameraPtr& camera : qAsConst(m_cameras)) {
        camera->retrieveCalibration();
        const OrvelDriverCameraInfo info = camera->getCameraInfo();
        if (info.isValid())
            pixelCount = std::max(pixelCount, info.getPixelCount(OT::Binning_none));
    }
    waitWhileBusy(hook, OrvelDriverRunTiming::calibrationTimeoutMs(pixelCount),
                  QStringLiteral("the calibration download did not end"));
    return m_pThreadContext->getNettResult();
}

USBResult OrvelDriverDocument::captureBackgrounds(OrvelDriverISettingsMapper* mapper, ITimeslice* hook)
{
    ORVEL_ASSERT(mapper);
    if (m_processor.isRunInProgress())
        return runningError();
    const OrvelDriverProcessSettings kept(m_processSettings);
    try {
        return captureEveryBackground(mapper, hook, kept);
    } catch (...) {
        // Whatever threw (memory running out, the host's hook) leaves the
        // process record as it was and no camera capturing: one that had
        // started would go on acquiring, and its late scan would become a
        // background.
        m_processSettings = kept;
        for (const CameraPtr& camera : qAsConst(m_cameras))
            guardedStep(*m_pThreadContext, [&] { camera->abortBackgroundCapture(); });
        guardedStep(*m_pThreadContext, [&] { waitForDeviceQueues(); });
        throw;
    }
}

USBResult OrvelDriverDocument::captureEveryBackground(OrvelDriverISettingsMapper* mapper, ITimeslice* hook,
                                                      const OrvelDriverProcessSettings& kept)
{
    const CameraPtr master = findMaster();
    ORVEL_ASSERT_X(master, "pMasterCamera");

    // One scan of 2^10 raw scans (or as many as every camera can average);
    // the cameras take their copies of these settings as they start.
    const int averaging = getSupportedHWAveraging().contains(OT::Averaging_1024) ? int(OT::Averaging_1024)
                                                                                 : getMaximumHWAveraging();
    m_processSettings.setProperty(P::Averaging, averaging);
    m_processSettings.setProperty(P::ScanCount, 1);
    const int timeoutMs = OrvelDriverRunTiming::captureTimeoutMs(m_processSettings, m_delaySettings,
                                                                 pacesWithInternalTrigger());
    // Like a run: with trigger source 2 the capture waits for its external
    // triggers without a time limit; a device error or a vanished device
    // still ends it.
    const bool untimed = waitsForExternalTrigger();
    for (const CameraPtr& camera : qAsConst(m_cameras))
        camera->resetBackground();
    const USBResult updated = updateSettings();
    if (!updated.isValid()) {
        m_processSettings = kept;
        return updated;
    }

    m_pThreadContext->clear();
    // Every other camera waits for the master's triggers, so the master
    // starts only once the others have taken their commands.
    QVector<int> started;
    for (auto camera = m_cameras.cbegin(); camera != m_cameras.cend(); ++camera) {
        if (camera.value() == master)
            continue;
        camera.value()->captureBackground(mapper);
        started.append(camera.key());
    }
    const USBResult queued = waitForQueues(started, false);
    if (queued.isValid())
        master->captureBackground(mapper);
    m_processSettings = kept;

    QSet<int> late;
    if (queued.isValid()) {
        late = waitWhileBusy(hook, untimed ? -1 : timeoutMs, QStringLiteral("no background scan arrived"));
    } else {
        m_pThreadContext->addError(queued);
        late = QSet<int>(started.cbegin(), started.cend());
    }
    // A camera whose scan never came (no trigger, Start ignored, device
    // gone) is stopped, so that it does not go on acquiring.
    for (int number : qAsConst(late)) {
        if (const CameraPtr camera = m_cameras.value(number))
            camera->abortBackgroundCapture();
    }
    if (!late.isEmpty()) {
        const USBResult drained = waitForDeviceQueues();
        if (!drained.isValid())
            m_pThreadContext->addError(drained);
    }
    return m_pThreadContext->getNettResult();
}

// ---- Runs -------------------------------------------------------------------------------------------------------

bool OrvelDriverDocument::startRun(OrvelDriverISettingsMapper* mapper)
{
    // The thread of the last threaded run may still be inside its report;
    // it gets a bounded time to leave, then the run is refused.
    if (!m_processor.waitUntilIdle())
        return false;
    ORVEL_ASSERT_X(findMaster(), "pMasterCamera");
    m_runTimer.start();
    const USBResult updated = updateSettings();
    // Clears the thread context and opens the hand-off: from here on the
    // processing loop must run, which closes it again. A failure before the
    // loop goes into the context, where the loop finds it at its first turn.
    if (!m_processor.initRun(this))
        return false;
    // Whatever throws from here on (memory running out, a mapper's
    // exception) fails the run as a device error does: the loop ends at its
    // first turn and tells every device the run has ended, also those that
    // had started, and a camera whose start was cut short.
    guardedStep(*m_pThreadContext, [&] {
        if (updated.isValid())
            startDevices(mapper);
        else
            m_pThreadContext->addError(updated);
    });
    return true;
}

void OrvelDriverDocument::startDevices(OrvelDriverISettingsMapper* mapper)
{
    // The order keeps every queue wait finite however the devices stream:
    // the PD modules hand off only after their Start was answered, and
    // nothing is queued on them again until the run has ended.
    const CameraPtr master = findMaster();
    QVector<int> started;
    for (auto camera = m_cameras.cbegin(); camera != m_cameras.cend(); ++camera) {
        camera.value()->applyTestMode(m_testMode);
        if (camera.value() == master)
            continue;
        camera.value()->runCalculation(mapper, &m_processor);
        started.append(camera.key());
    }
    for (const CT<OrvelDriverPD>::Ptr& pd : qAsConst(m_PDs))
        pd->runCalculation(m_pdProcessSettings, m_processSettings, &m_processor);
    const USBResult queued = waitForQueues(started, true);
    if (!queued.isValid()) {
        m_pThreadContext->addError(queued);
        return;
    }
    // A device that could not start has put its error in the context: the
    // run ends at once, and the master need not start.
    if (m_pThreadContext->hasErrors())
        return;
    master->runCalculation(mapper, &m_processor);
}

USBResult OrvelDriverDocument::runCalculationsInline(OrvelDriverISettingsMapper* mapper)
{
    ORVEL_ASSERT(mapper);
    if (!startRun(mapper))
        return runningError();
    // Ends with onRunCompleted, which stops the devices and stores the
    // statistics.
    m_processor.runInline(mapper->getScanCount());
    try {
        return m_processor.getResult();
    } catch (const std::bad_alloc&) {
        // The merged text found no memory; the run has ended all the same.
        return USBResult::outOfMemory();
    }
}

void OrvelDriverDocument::runCalculationsOnThread(OrvelDriverISettingsMapper* mapper,
                                                  OrvelDriverPacketProcessor::ICallback* callback)
{
    ORVEL_ASSERT(mapper);
    bool started = false;
    try {
        started = startRun(mapper);
    } catch (const std::bad_alloc&) {
        // Nothing was started: the preparation found no memory.
        if (callback)
            callback->completed(USBResult::outOfMemory());
        return;
    }
    if (!started) {
        if (callback)
            callback->completed(runningError());
        return;
    }
    m_processor.runOnThread(mapper->getScanCount(), callback);
}

// ---- Offered to a host ------------------------------------------------------------------------------------------

void OrvelDriverDocument::matchSettings()
{
    m_processSettings.matchPropertyValue(P::Averaging, getSupportedHWAveraging());
    m_processSettings.matchPropertyValue(P::TriggerSource, getSupportedTriggerSources());
    m_processSettings.matchPropertyValue(P::IntegrationTime, getIntegrationTimeRange());
    m_processSettings.matchPropertyValue(P::TriggerFrequency, getTriggerFrequencyRange());
    const QSet<OT::PortOutMode> auxModes = getSupportedAuxOutModes();
    if (!auxModes.isEmpty())
        m_processSettings.matchPropertyValue(P::AuxOutMode, auxModes);
    if (m_cameras.count() > 1 || !m_PDs.isEmpty()) {
        m_processSettings.setProperty(P::SyncOutMode, int(OT::PortOutMode_2));
        m_processSettings.setProperty(P::SyncActiveLow, true);
        m_processSettings.setProperty(P::IntegrationMode, int(OT::IntegrationMode_1));
        return;
    }
    const QSet<OT::PortOutMode> syncModes = getSupportedSyncOutModes();
    if (!syncModes.isEmpty())
        m_processSettings.matchPropertyValue(P::SyncOutMode, syncModes);
    const QSet<OT::IntegrationtMode> integrationModes = getSupportedIntegrationModes();
    if (!integrationModes.isEmpty())
        m_processSettings.matchPropertyValue(P::IntegrationMode, integrationModes);
}

void OrvelDriverDocument::commitCameraSettings(OrvelDriverISettingsMapper* mapper)
{
    for (const CameraPtr& camera : qAsConst(m_cameras))
        camera->commitCameraSettings(mapper);
}

void OrvelDriverDocument::commitLEDSettings(const OrvelDriverLEDSettings& settings)
{
    for (const CameraPtr& camera : qAsConst(m_cameras))
        camera->commitLEDSettings(settings);
}

void OrvelDriverDocument::saveToGlobalSettings(QSettings& settings) const
{
    m_processSettings.saveToGlobalSettings(settings);
    m_delaySettings.saveToGlobalSettings(settings);
    settings.beginGroup(QStringLiteral("fft"));
    settings.setValue(QStringLiteral("lambdamin"), QVariant(getProperty(LambdaMin)));
    settings.setValue(QStringLiteral("lambdamax"), QVariant(getProperty(LambdaMax)));
    settings.endGroup();
}

void OrvelDriverDocument::loadFromGlobalSettings(QSettings& settings)
{
    m_processSettings.loadFromGlobalSettings(settings);
    m_delaySettings.loadFromGlobalSettings(settings);
    settings.beginGroup(QStringLiteral("fft"));
    setProperty(LambdaMin, settings.value(QStringLiteral("lambdamin"), 1.0));
    setProperty(LambdaMax, settings.value(QStringLiteral("lambdamax"), 2.0));
    settings.endGroup();
}

USBResult OrvelDriverDocument::runUSBCommsTest(const QString& path)
{
    updateSettings();
    if (m_cameras.count() != 1)
        return error(QStringLiteral("USB comms test is only supported for single devices."));
    return m_cameras.first()->runUSBCommsTest(path);
}

QString OrvelDriverDocument::testIFFTPerformance()
{
    const int n = 1024;
    const int repetitions = 1000;
    CT<std::complex<double>>::Vector scan(n);
    for (int i = 0; i < n; ++i)
        scan[i] = std::complex<double>(double(i), 0.0);
    setProperty(LambdaMin, 1.0);
    setProperty(LambdaMax, 2.0);

    QString report;
    for (const bool interpolate : {true, false}) {
        OrvelDriverIFFTPreprocessor ifft(*this, interpolate);
        ifft.forceSettings(10.0, 100.0, n);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < repetitions; ++i) {
            CT<std::complex<double>>::Vector copy = scan;
            ifft.preprocess(copy);
        }
        // Measured to the nanosecond: a fast machine finishes within a
        // millisecond.
        const qint64 ns = std::max<qint64>(timer.nsecsElapsed(), 1);
        const double perSecond = std::min(double(repetitions) / (double(ns) * 1.0e-9), double(INT_MAX));
        report += (interpolate ? QStringLiteral("interpolated IFFT (%1) : %2 IFFTs/s\n")
                               : QStringLiteral("non-interpolated IFFT (%1) : %2 IFFTs/s\n"))
                      .arg(n)
                      .arg(int(perSecond));
    }
    return report;
}

// ---- What the calculation engine reads ------------------------------------------------------------------------------

int OrvelDriverDocument::getCameraPixelCount(int cameraNumber) const
{
    const CameraPtr camera = m_cameras.value(cameraNumber);
    return camera ? camera->getPixelCount() : 0;
}

OrvelDriverMeasurementPacket OrvelDriverDocument::getCameraBackground(int cameraNumber) const
{
    const CameraPtr camera = m_cameras.value(cameraNumber);
    return camera ? camera->getBackground() : OrvelDriverMeasurementPacket();
}

OrvelDriverCalibration OrvelDriverDocument::getCameraCalibration(int cameraNumber) const
{
    const CameraPtr camera = m_cameras.value(cameraNumber);
    return camera ? camera->getCalibration() : OrvelDriverCalibration();
}

OrvelTraits::Binning OrvelDriverDocument::getCameraBinning(int cameraNumber) const
{
    const CameraPtr camera = m_cameras.value(cameraNumber);
    return camera ? camera->getBinning() : OT::Binning_none;
}

bool OrvelDriverDocument::isCameraReversed(int cameraNumber) const
{
    const CameraPtr camera = m_cameras.value(cameraNumber);
    return camera && camera->isReversed();
}

int OrvelDriverDocument::getProcessSpeed() const
{
    return m_processSettings.getProperty(P::ProcessSpeed).toInt();
}

double OrvelDriverDocument::getLambdaMin() const
{
    return getProperty(LambdaMin).toDouble();
}

double OrvelDriverDocument::getLambdaMax() const
{
    return getProperty(LambdaMax).toDouble();
}

QSet<int> OrvelDriverDocument::getPDEnabledChannels(int pdNumber) const
{
    QSet<int> channels;
    if (const CT<OrvelDriverPD>::Ptr pd = m_PDs.value(pdNumber)) {
        for (const OrvelDriverPD::Channel channel : pd->getChannels())
            channels.insert(int(channel));
    }
    return channels;
}

int OrvelDriverDocument::getMinimumScanTimeout() const
{
    return OrvelDriverRunTiming::minimumScanTimeoutMs(m_processSettings, m_delaySettings,
                                                      pacesWithInternalTrigger());
}

int OrvelDriverDocument::getRunStartAllowance() const
{
    return OrvelDriverRunTiming::runStartAllowanceMs();
}
