#include "OrvelDriverPacketProcessor.h"

#include "OrvelAssert.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverThreadContext.h"

#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace {
// The loop waits for items in slices this long and looks at the thread
// context between them, so a device error ends a run promptly also while no
// item arrives, with or without a time-out.
const int s_waitSliceMilliseconds = 10;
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
    , m_stopRequested(false)
{}

OrvelDriverPacketProcessor::~OrvelDriverPacketProcessor()
{
    // The loop sees the request within one wait slice, closes the hand-off
    // itself (releasing any producer waiting on the slot) and ends.
    m_stopRequested = true;
    wait();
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

void OrvelDriverPacketProcessor::initRun(OrvelDriverIDocumentView* document)
{
    ORVEL_ASSERT(document);
    ORVEL_ASSERT(m_pContext);
    // A threaded run still in progress owns the queues and the hand-off.
    ORVEL_ASSERT(!isRunning());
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
    m_handOff.open();
}

void OrvelDriverPacketProcessor::runInline(int scanCount)
{
    startRun(scanCount, nullptr);
    run();
}

void OrvelDriverPacketProcessor::runOnThread(int scanCount, ICallback* callback)
{
    startRun(scanCount, callback);
    start();
}

void OrvelDriverPacketProcessor::startRun(int scanCount, ICallback* callback)
{
    // initRun comes first and a threaded run must have ended.
    ORVEL_ASSERT(m_pDocument);
    ORVEL_ASSERT(m_pContext);
    ORVEL_ASSERT(!isRunning());
    m_pCallback = callback;
    m_scanCount = scanCount;
    m_remainingScans = scanCount;
    m_stopRequested = false;
    clear();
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
    // The time-out bounds the wait for the next measurement step, not for the
    // next item: a device that delivers on while another has stopped does
    // not keep the run alive.
    const int timeout = m_timeout < 0 ? -1 : std::max(m_timeout, m_minimumTimeout);
    const int wait = timeout < 0 ? s_waitSliceMilliseconds : std::min(timeout, s_waitSliceMilliseconds);
    QElapsedTimer sinceStep;
    sinceStep.start();

    while (m_remainingScans >= 1 && !m_stopRequested) {
        OrvelDriverMeasurementHandOff::Item item;
        const bool arrived = m_handOff.take(item, wait);
        // A device error, also one that came with this item, ends the run
        // before the item is used.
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
                sinceStep.restart();
            }
            if (m_progressTrackingEnabled && m_pCallback)
                m_pCallback->progressChanged(m_cameraProgress, m_pdProgress);
        }
        if (!stepped && timeout >= 0 && sinceStep.hasExpired(timeout)) {
            addTimeoutError(timeout);
            break;
        }
    }

    // The devices' deliveries after the last step are dropped from here on,
    // so no device thread stays blocked on the slot.
    m_handOff.close();
    finaliseRun();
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
    if (item.kind == OrvelDriverMeasurementHandOff::Item::CameraScan) {
        QQueue<OrvelDriverMeasurementPacket>& queue = m_cameraQueues[item.cameraNumber];
        queue.enqueue(std::move(item.packet));
        if (m_progressTrackingEnabled)
            ++m_cameraProgress[item.cameraNumber];
        if (queue.count() <= s_maxQueuedItems)
            return true;
        m_pContext->addError(
            USBResult(QStringLiteral("Scans of camera %1 arrive without matching data of the other devices.")
                          .arg(item.cameraNumber),
                      USBResult::Error));
        return false;
    }

    QQueue<double>& values = m_pdValueQueues[item.pdKey];
    values.enqueue(item.value);
    m_pdFlagQueues[item.pdKey].enqueue(item.flag);
    if (m_progressTrackingEnabled)
        ++m_pdProgress[item.pdKey];
    if (values.count() <= s_maxQueuedItems)
        return true;
    m_pContext->addError(USBResult(
        QStringLiteral("Values of PD %1 channel %2 arrive without matching data of the other devices.")
            .arg(item.pdKey / 10)
            .arg(item.pdKey % 10 + 1),
        USBResult::Error));
    return false;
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
    const bool destroying = m_stopRequested;
    const bool aborted = destroying || m_pContext->hasErrors();
    QString message;
    for (OrvelDriverCalculation& calculation : m_calculations) {
        if (!calculation.finalise(aborted, message))
            m_pContext->addError(USBResult(message, USBResult::Error));
    }
    for (const CT<OrvelDriverICustomCalculation>::Ptr& calculation : qAsConst(m_customCalculations))
        calculation->finalise(aborted);

    ICallback* callback = m_pCallback;
    m_pCallback = nullptr;
    if (destroying)
        return;
    m_pDocument->onRunCompleted();
    if (callback)
        callback->completed(m_pContext->getNettResult());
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
