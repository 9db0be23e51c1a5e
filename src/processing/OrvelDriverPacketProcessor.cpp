#include "OrvelDriverPacketProcessor.h"

#include "OrvelAssert.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverThreadContext.h"
#include "ThreadStart.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {
// The loop waits for items in slices this long and looks at the thread
// context between them, so a device error ends a run promptly also while no
// item arrives, with or without a time-out.
const int s_waitSliceMilliseconds = 10;

qint64 steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

OrvelDriverPacketProcessor::OrvelDriverPacketProcessor()
    : m_scanCount(0)
    , m_remainingScans(0)
    , m_pCallback(nullptr)
    , m_pContext(nullptr)
    , m_pDocument(nullptr)
    , m_progressTrackingEnabled(false)
    , m_timeout(4000)
    , m_minimumTimeout(0)
    , m_startAllowance(0)
    , m_prepared(false)
    , m_runInProgress(false)
    , m_pRunAgain(nullptr)
    , m_stopRequested(false)
{}

OrvelDriverPacketProcessor::~OrvelDriverPacketProcessor()
{
    // The loop sees the request within one wait slice, closes the hand-off
    // itself (releasing any producer waiting on the slot) and ends.
    m_stopRequested = true;
    wait();
    // QThread::wait orders the thread's last writes before the members go,
    // but inside Qt, where ThreadSanitizer does not see it; the thread's
    // last store of the run's state, read here, shows it the same order.
    static_cast<void>(m_runInProgress.load());
}

void OrvelDriverPacketProcessor::setThreadContext(OrvelDriverThreadContext* context)
{
    m_pContext = context;
}

void OrvelDriverPacketProcessor::setTimeout(int milliseconds)
{
    m_timeout = milliseconds;
}

void OrvelDriverPacketProcessor::setProgessTrackingEnabled(bool enabled)
{
    m_progressTrackingEnabled = enabled;
}

void OrvelDriverPacketProcessor::addCalculation(const OrvelDriverCalculation& calculation)
{
    m_calculations.append(calculation);
    m_referencedResultSets.append(
        OrvelDriverReferencedResultSet(calculation.getReferencedCalculationIndices()));
}

void OrvelDriverPacketProcessor::addCustomCalculation(CT<OrvelDriverICustomCalculation>::Ptr calculation)
{
    ORVEL_ASSERT(calculation);
    m_customCalculations.append(std::move(calculation));
}

const QVector<OrvelDriverCalculation>& OrvelDriverPacketProcessor::getCalculations() const
{
    return m_calculations;
}

void OrvelDriverPacketProcessor::setCalculationScanDumbFile(int calculationIndex, const QString& name)
{
    ORVEL_ASSERT(calculationIndex >= 0);
    ORVEL_ASSERT(calculationIndex < m_calculations.count());
    m_calculations[calculationIndex].setScanDumpFile(name);
}

namespace {
// Keeps the first failure of a pass that goes on after failures.
void keepFirstFailure(USBResult& first, const USBResult& result)
{
    if (first.isValid() && !result.isValid())
        first = result;
}
} // namespace

USBResult OrvelDriverPacketProcessor::applyCameraInfo(const OrvelDriverIDocumentView& document)
{
    // A failure does not end the pass: every calculation takes the cameras
    // as they are now, none keeps what an earlier connection left.
    USBResult first;
    for (OrvelDriverCalculation& calculation : m_calculations)
        keepFirstFailure(first, calculation.applyCameraInfo(document));
    for (const CT<OrvelDriverICustomCalculation>::Ptr& calculation : qAsConst(m_customCalculations))
        calculation->update(document);
    return first;
}

bool OrvelDriverPacketProcessor::validateCalculations(const OrvelDriverIDocumentView& document,
                                                      QString& message)
{
    for (OrvelDriverCalculation& calculation : m_calculations) {
        if (!calculation.validateCalculation(document, message))
            return false;
    }
    return true;
}

USBResult OrvelDriverPacketProcessor::updateSettings(const OrvelDriverIDocumentView& document)
{
    // As applyCameraInfo: every calculation takes the current settings.
    USBResult first;
    for (OrvelDriverCalculation& calculation : m_calculations)
        keepFirstFailure(first, calculation.updateSettings(document));
    for (const CT<OrvelDriverICustomCalculation>::Ptr& calculation : qAsConst(m_customCalculations))
        calculation->update(document);
    return first;
}

bool OrvelDriverPacketProcessor::waitUntilIdle()
{
    // A threaded run still in progress owns the queues and the hand-off.
    if (m_runInProgress)
        return false;
    // The thread of a threaded run whose end was reported may still be
    // inside completed; it touches nothing of the run any more, but the
    // next start needs it gone. From inside completed there is nothing to
    // wait for.
    if (QThread::currentThread() == this)
        return true;
    return wait(s_threadLeaveTimeoutMs);
}

bool OrvelDriverPacketProcessor::initRun(OrvelDriverIDocumentView* document)
{
    ORVEL_ASSERT(document);
    ORVEL_ASSERT(m_pContext);
    if (!waitUntilIdle())
        return false;
    // The hand-off opens last: a preparation that throws before it leaves
    // no run prepared.
    m_prepared = false;
    m_pDocument = document;
    m_pContext->clear();

    m_cameraQueues.clear();
    for (int number : document->getCameraNumbers())
        m_cameraQueues.insert(number, QQueue<OrvelDriverMeasurementPacket>());

    m_pdValueQueues.clear();
    m_pdFlagQueues.clear();
    for (int number : document->getPDNumbers()) {
        const QSet<int> channels = document->getPDEnabledChannels(number);
        for (int channel : {0, 1}) {
            if (!channels.contains(channel))
                continue;
            m_pdValueQueues.insert(number * 10 + channel, QQueue<double>());
            m_pdFlagQueues.insert(number * 10 + channel, QQueue<bool>());
        }
    }

    m_minimumTimeout = std::max(document->getMinimumScanTimeout(), 0);
    m_startAllowance = std::max(document->getRunStartAllowance(), 0);
    {
        // Every device starts silent from now on; the devices are started
        // after this.
        const qint64 now = steadyNowNs();
        QMutexLocker locker(&m_activityLock);
        m_cameraActivity.clear();
        m_pdActivity.clear();
        Activity fresh;
        fresh.lastNs = now;
        for (auto queue = m_cameraQueues.cbegin(); queue != m_cameraQueues.cend(); ++queue)
            m_cameraActivity.insert(queue.key(), fresh);
        for (auto queue = m_pdValueQueues.cbegin(); queue != m_pdValueQueues.cend(); ++queue)
            m_pdActivity.insert(queue.key(), fresh);
    }
    m_prepared = true;
    m_handOff.open();
    return true;
}

void OrvelDriverPacketProcessor::runInline(int scanCount)
{
    startRun(scanCount, nullptr);
    processRun();
}

void OrvelDriverPacketProcessor::runOnThread(int scanCount, ICallback* callback)
{
    startRun(scanCount, callback);
    if (QThread::currentThread() == this) {
        // Started from inside completed: the thread's run() goes on with it.
        *m_pRunAgain = true;
        return;
    }
    // A prepared run found the thread gone already (initRun waited for
    // it). An unprepared one, which ends at once with its error, ends on
    // the caller's thread when the last run's thread is still inside
    // completed, rather than wait for it without limit.
    if (!wait(s_threadLeaveTimeoutMs)) {
        processRun();
        return;
    }
    // A thread the system could not create (its resources ran out) never
    // runs the loop: the run is carried out here instead, so that it still
    // ends, stops the devices and is reported.
    if (!startQThread(*this))
        processRun();
}

bool OrvelDriverPacketProcessor::isRunInProgress() const
{
    return m_runInProgress;
}

void OrvelDriverPacketProcessor::startRun(int scanCount, ICallback* callback)
{
    // A run must have ended before the next one starts.
    ORVEL_ASSERT(m_pDocument);
    ORVEL_ASSERT(m_pContext);
    ORVEL_ASSERT(!m_runInProgress);
    m_runInProgress = true;
    m_pCallback = callback;
    m_scanCount = scanCount;
    m_remainingScans = scanCount;
    try {
        clear();
    } catch (...) {
        // A calculation that cannot take on the run (no memory for its kept
        // scans, say) fails it as a device error does: the loop ends at its
        // first turn, which stops the devices and ends the run.
        m_pContext->addCaughtException();
    }
    // The hand-off of an unprepared run is closed: the loop would find
    // nothing ever again. The run ends at once instead.
    if (!m_prepared) {
        m_pContext->addError(USBResult(
            QStringLiteral("The measurement was not prepared: each run needs its own preparation."),
            USBResult::Error));
    }
    m_prepared = false;
    // The devices were started since initRun: their silence counts from
    // the loop's start at the earliest.
    const qint64 now = steadyNowNs();
    QMutexLocker locker(&m_activityLock);
    for (Activity& activity : m_cameraActivity)
        activity.lastNs = std::max(activity.lastNs, now);
    for (Activity& activity : m_pdActivity)
        activity.lastNs = std::max(activity.lastNs, now);
}

void OrvelDriverPacketProcessor::clear()
{
    for (OrvelDriverCalculation& calculation : m_calculations)
        calculation.init(m_scanCount);
    for (const CT<OrvelDriverICustomCalculation>::Ptr& calculation : qAsConst(m_customCalculations))
        calculation->init(m_scanCount);
    // Results an earlier run left for a referencing calculation are not this
    // run's.
    for (OrvelDriverReferencedResultSet& set : m_referencedResultSets)
        set.clear();
    m_cameraProgress.clear();
    m_pdProgress.clear();
}

void OrvelDriverPacketProcessor::run()
{
    // Once completed has returned without starting another run, the owner
    // may already be destroying the processor: the thread then reads
    // nothing of it any more, only this flag of its own.
    bool again = true;
    while (again) {
        again = false;
        m_pRunAgain = &again;
        processRun();
    }
}

void OrvelDriverPacketProcessor::processRun()
{
    const int timeout = m_timeout < 0 ? -1 : std::max(m_timeout, m_minimumTimeout);
    const int wait = timeout < 0 ? s_waitSliceMilliseconds : std::clamp(timeout, 1, s_waitSliceMilliseconds);

    try {
        while (m_remainingScans >= 1 && !m_stopRequested) {
            OrvelDriverMeasurementHandOff::Item item;
            const bool arrived = m_handOff.take(item, wait);
            // A device error, also one that came with this item, ends the
            // run before the item is used.
            if (m_pContext->hasErrors())
                break;
            bool stepped = false;
            if (arrived) {
                if (!queueItem(item))
                    break;
                if (isStepComplete()) {
                    processNextMeasurement();
                    --m_remainingScans;
                    stepped = true;
                }
                if (m_progressTrackingEnabled && m_pCallback)
                    m_pCallback->progressChanged(m_cameraProgress, m_pdProgress);
            }
            // The time-out judges the devices the next step waits for, not
            // the loop: a device that delivers on while another has stopped
            // does not keep the run alive, and a loop that was held up finds
            // the data that arrived meanwhile on its way.
            if (!stepped && timeout >= 0 && isDeviceSilent(steadyNowNs(), timeout)) {
                addTimeoutError(timeout);
                break;
            }
        }
    } catch (...) {
        // An item or a step that found no memory (or a calculation or a
        // progress report that threw) ends the run as a device error does;
        // on the processor's own thread nothing else would catch it.
        m_pContext->addCaughtException();
    }

    // The devices' deliveries after the last step are dropped from here on,
    // so no device thread stays blocked on the slot.
    m_handOff.close();
    finaliseRun();
}

bool OrvelDriverPacketProcessor::isSilentLocked(const QMap<int, Activity>& activities, int key, qint64 nowNs,
                                                qint64 boundNs) const
{
    const auto activity = activities.constFind(key);
    if (activity == activities.cend() || activity->streamsInFlight > 0)
        return false;
    const qint64 startNs = activity->delivered ? 0 : qint64(m_startAllowance) * 1000000;
    return nowNs - activity->lastNs > boundNs + startNs;
}

bool OrvelDriverPacketProcessor::isDeviceSilent(qint64 nowNs, int timeout) const
{
    const qint64 boundNs = qint64(timeout) * 1000000;
    QMutexLocker locker(&m_activityLock);
    for (auto queue = m_cameraQueues.cbegin(); queue != m_cameraQueues.cend(); ++queue) {
        if (queue->isEmpty() && isSilentLocked(m_cameraActivity, queue.key(), nowNs, boundNs))
            return true;
    }
    // A PD value in the hand-off is on its way; the next turns take it.
    if (m_handOff.hasPDProducers())
        return false;
    for (auto queue = m_pdValueQueues.cbegin(); queue != m_pdValueQueues.cend(); ++queue) {
        if (queue->isEmpty() && isSilentLocked(m_pdActivity, queue.key(), nowNs, boundNs))
            return true;
    }
    return false;
}

bool OrvelDriverPacketProcessor::hasDeviceLostStep(qint64 nowNs) const
{
    using Item = OrvelDriverMeasurementHandOff::Item;
    // A device's backlog may wait upstream, unseen: a camera's triggers in
    // the camera and its streams in the bridge, a PD module's values in its
    // bridge. What the library holds of a device therefore says nothing about
    // whether it missed what the others saw; only silence does. A device has
    // lost step once the library holds nothing of it and it has sent nothing
    // for longer than a scan may take: one that missed triggers runs out of
    // data while the others still deliver theirs.
    //
    // A device's own counts are read before the slot: a producer fills the
    // slot before its item leaves the counts, and only this thread empties
    // it, so an item that left them is still found there.
    QMutexLocker locker(&m_activityLock);
    const qint64 boundNs = qint64(m_minimumTimeout) * 1000000;
    // One rule for cameras and PD channels alike.
    const auto anyLost = [&](const auto& queues, const QMap<int, Activity>& activities, int kind) {
        for (auto queue = queues.cbegin(); queue != queues.cend(); ++queue) {
            if (queue->isEmpty() && isSilentLocked(activities, queue.key(), nowNs, boundNs)
                && !m_handOff.holdsItemOf(kind, queue.key()))
                return true;
        }
        return false;
    };
    if (anyLost(m_cameraQueues, m_cameraActivity, Item::CameraScan))
        return true;
    // A PD value waiting for the slot is on its way; a later item finds it.
    return !m_handOff.hasPDProducers() && anyLost(m_pdValueQueues, m_pdActivity, Item::PDValue);
}

int OrvelDriverPacketProcessor::noteTaken(bool camera, int key)
{
    const qint64 now = steadyNowNs();
    QMutexLocker locker(&m_activityLock);
    Activity& activity = camera ? m_cameraActivity[key] : m_pdActivity[key];
    activity.lastNs = now;
    activity.delivered = true;
    return activity.streamsInFlight;
}

void OrvelDriverPacketProcessor::addTimeoutError(int timeout)
{
    // The seconds the run actually waited, which may exceed the time-out the
    // host set: 4000 ms read "4 s", 9500 ms "9.5 s".
    m_pContext->addError(
        USBResult(QStringLiteral("Measurement encountered a time-out (waited longer than %1 s).")
                      .arg(QString::number(timeout / 1000.0)),
                  USBResult::Error));
}

bool OrvelDriverPacketProcessor::queueItem(OrvelDriverMeasurementHandOff::Item& item)
{
    // A device without a queue of its own gets one and takes part in the
    // following steps.
    const bool camera = item.kind == OrvelDriverMeasurementHandOff::Item::CameraScan;
    const int key = camera ? item.cameraNumber : item.pdKey;
    // The device's items held by the library: those queued here and, for a
    // camera, its raw streams still on their way.
    int held = noteTaken(camera, key);
    if (camera) {
        QQueue<OrvelDriverMeasurementPacket>& queue = m_cameraQueues[key];
        queue.enqueue(std::move(item.packet));
        held += queue.count();
        if (m_progressTrackingEnabled)
            ++m_cameraProgress[key];
    } else {
        QQueue<double>& values = m_pdValueQueues[key];
        values.enqueue(item.value);
        m_pdFlagQueues[key].enqueue(item.flag);
        held += values.count();
        if (m_progressTrackingEnabled)
            ++m_pdProgress[key];
    }
    // The others are judged only while one device holds more than the
    // bound: they are looked at when an item of such a device is taken.
    if (held > s_maxQueuedItems && hasDeviceLostStep(steadyNowNs())) {
        m_pContext->addError(USBResult(
            camera ? QStringLiteral("Scans of camera %1 arrive without matching data of the other devices.")
                         .arg(key)
                   : QStringLiteral("Values of PD %1 channel %2 arrive without matching data of the other "
                                    "devices.")
                         .arg(key / 10)
                         .arg(key % 10 + 1),
            USBResult::Error));
        return false;
    }
    return true;
}

bool OrvelDriverPacketProcessor::isStepComplete() const
{
    for (const QQueue<OrvelDriverMeasurementPacket>& queue : m_cameraQueues) {
        if (queue.isEmpty())
            return false;
    }
    for (const QQueue<double>& queue : m_pdValueQueues) {
        if (queue.isEmpty())
            return false;
    }
    return true;
}

void OrvelDriverPacketProcessor::processNextMeasurement()
{
    // Every step overwrites every key of the step before: the queues, and so
    // the keys, only ever grow during a run. Keeping the maps saves building
    // them anew per step.
    OrvelDriverCalculationContext& context = m_stepContext;
    context.pReferencedResultSets = &m_referencedResultSets;
    for (auto queue = m_cameraQueues.begin(); queue != m_cameraQueues.end(); ++queue) {
        OrvelDriverMeasurementPacket& packet = context.packets[queue.key()];
        packet = queue->dequeue();
        context.states[queue.key()] = packet.getState();
    }
    for (auto queue = m_pdValueQueues.begin(); queue != m_pdValueQueues.end(); ++queue) {
        context.pdValues[queue.key()] = queue->dequeue();
        context.pdFlags[queue.key()] = m_pdFlagQueues[queue.key()].dequeue();
    }

    // A failing calculation does not keep the others of this step from
    // running; the run ends at the loop's next turn.
    QString message;
    for (int index = 0; index < m_calculations.count(); ++index) {
        if (!m_calculations[index].processMeasurement(context, message, index))
            m_pContext->addError(USBResult(message, USBResult::Error));
    }
    for (int index = 0; index < m_customCalculations.count(); ++index) {
        if (!m_customCalculations[index]->processMeasurement(context, message, index))
            m_pContext->addError(USBResult(message, USBResult::Error));
    }
}

void OrvelDriverPacketProcessor::finaliseRun()
{
    m_stepContext = OrvelDriverCalculationContext();
    // What no step took is of no use any more: a run that ended early lets
    // go of it now rather than at the next preparation.
    for (QQueue<OrvelDriverMeasurementPacket>& queue : m_cameraQueues)
        queue.clear();
    for (QQueue<double>& queue : m_pdValueQueues)
        queue.clear();
    for (QQueue<bool>& queue : m_pdFlagQueues)
        queue.clear();
    const bool destroying = m_stopRequested;
    finaliseCalculations(destroying || m_pContext->hasErrors());

    ICallback* callback = m_pCallback;
    m_pCallback = nullptr;
    if (destroying) {
        m_runInProgress = false;
        return;
    }
    try {
        m_pDocument->onRunCompleted();
    } catch (...) {
        m_pContext->addCaughtException();
    }
    USBResult result = USBResult::outOfMemory();
    if (callback) {
        try {
            result = m_pContext->getNettResult();
        } catch (...) {
            // The merged text found no memory: what the run ended with is
            // then that.
        }
    }
    // The run is over before its end is reported: a host may start the next
    // one from the report.
    m_runInProgress = false;
    if (!callback)
        return;
    try {
        callback->completed(result);
    } catch (...) {
        // Nothing is left to tell: the run has ended, and an exception of
        // the host's report must not end the processor's thread (or the
        // process with it).
    }
}

void OrvelDriverPacketProcessor::finaliseCalculations(bool aborted)
{
    try {
        QString message;
        for (OrvelDriverCalculation& calculation : m_calculations) {
            if (!calculation.finalise(aborted, message))
                m_pContext->addError(USBResult(message, USBResult::Error));
        }
        for (const CT<OrvelDriverICustomCalculation>::Ptr& calculation : qAsConst(m_customCalculations))
            calculation->finalise(aborted);
    } catch (...) {
        // A run whose results could not be completed failed: every
        // calculation is finalised as aborted instead, which lets go of
        // memory rather than take more.
        m_pContext->addCaughtException();
        if (!aborted)
            finaliseCalculations(true);
    }
}

USBResult OrvelDriverPacketProcessor::getResult() const
{
    ORVEL_ASSERT(m_pContext);
    return m_pContext->getNettResult();
}

QVector<OrvelDriverCalculationResult> OrvelDriverPacketProcessor::getCalculationResults() const
{
    QVector<OrvelDriverCalculationResult> results;
    results.reserve(m_calculations.count());
    for (const OrvelDriverCalculation& calculation : m_calculations)
        results.append(calculation.getResult());
    return results;
}

int OrvelDriverPacketProcessor::getMaxKeptScanCount() const
{
    int count = 0;
    for (const OrvelDriverCalculation& calculation : m_calculations)
        count = std::max(count, calculation.getScans().count());
    return count;
}

int OrvelDriverPacketProcessor::getProcessedStepCount() const
{
    return m_scanCount - m_remainingScans;
}

void OrvelDriverPacketProcessor::onNewCameraDataStreamPacket(int cameraNumber,
                                                             const OrvelDriverMeasurementPacket& packet)
{
    m_handOff.putCameraScan(cameraNumber, packet);
}

void OrvelDriverPacketProcessor::onNewPDDataStreamPacket(int pdEntryKey, double value, bool flag)
{
    m_handOff.putPDValue(pdEntryKey, value, flag);
}

void OrvelDriverPacketProcessor::onCameraAnswered(int cameraNumber)
{
    noteCameraActivity(cameraNumber, 0);
}

void OrvelDriverPacketProcessor::onCameraStreamQueued(int cameraNumber)
{
    noteCameraActivity(cameraNumber, 1);
}

void OrvelDriverPacketProcessor::onCameraStreamDone(int cameraNumber)
{
    noteCameraActivity(cameraNumber, -1);
}

void OrvelDriverPacketProcessor::noteCameraActivity(int cameraNumber, int streams)
{
    const qint64 now = steadyNowNs();
    QMutexLocker locker(&m_activityLock);
    const auto activity = m_cameraActivity.find(cameraNumber);
    if (activity == m_cameraActivity.end())
        return;
    activity->lastNs = now;
    // A stream queued before this run's preparation and done within it is
    // not counted: the counts never fall below zero.
    activity->streamsInFlight = std::max(activity->streamsInFlight + streams, 0);
}
