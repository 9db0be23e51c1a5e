/*
 * Runs one named calculation over a measurement run. init resets the sum, the kept scans and the
 * counters, and opens the dump file. processMeasurement is called once per step: it uses up the
 * step's referenced results and skips incomplete or gated-out steps. Otherwise it evaluates the
 * tree into m_stepResult, adds that to the running sum, keeps it, offers it to every referenced
 * set and writes it to the dump file. finalise divides the sum by the number of evaluated steps,
 * or invalidates it on an abort. validateCalculation must run before init, so that zero scans and
 * the dump file get the right pixel count.
 */
#include "OrvelDriverCalculation.h"

#include "OrvelAssert.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverStateInfo.h"

#include <QStringList>

#include <algorithm>
#include <utility>

OrvelDriverCalculation::OrvelDriverCalculation()
    : m_keepScans(false), m_keptScanCount(0), m_processedScanCount(0), m_validPixelCount(0)
{
}

OrvelDriverCalculation::OrvelDriverCalculation(CT<OrvelDriverICalculationNode>::Ptr root, const QString& name)
    : OrvelDriverCalculation(std::move(root), name, GatingInfo(), false)
{
}

OrvelDriverCalculation::OrvelDriverCalculation(CT<OrvelDriverICalculationNode>::Ptr root, const QString& name,
                                               const GatingInfo& gating, bool keepScans)
    : m_pRootNode(std::move(root)),
      m_name(name),
      m_gatingInfo(gating),
      m_keepScans(keepScans),
      m_keptScanCount(0),
      m_processedScanCount(0),
      m_validPixelCount(0)
{
}

OrvelDriverCalculation::~OrvelDriverCalculation() = default;

OrvelDriverICalculationNode::DerivativeInfo OrvelDriverCalculation::getDerivativeInfo() const
{
    ORVEL_ASSERT(m_pRootNode);
    return m_pRootNode->getDerivativeInfo();
}

QSet<int> OrvelDriverCalculation::getReferencedCalculationIndices() const
{
    ORVEL_ASSERT(m_pRootNode);
    return m_pRootNode->getReferencedCalculationIndices();
}

QSet<int> OrvelDriverCalculation::getPixelCounts(const OrvelDriverIDocumentView& document) const
{
    ORVEL_ASSERT(m_pRootNode);
    return m_pRootNode->getPixelCounts(document);
}

const QString& OrvelDriverCalculation::getName() const
{
    return m_name;
}

const OrvelDriverCalculationResult& OrvelDriverCalculation::getResult() const
{
    return m_result;
}

const QVector<OrvelDriverCalculationResult>& OrvelDriverCalculation::getScans() const
{
    return m_scans;
}

const OrvelDriverCalculation::GatingInfo& OrvelDriverCalculation::getGatingInfo() const
{
    return m_gatingInfo;
}

bool OrvelDriverCalculation::isKeepingScans() const
{
    return m_keepScans;
}

int OrvelDriverCalculation::getProcessedScanCount() const
{
    return m_processedScanCount;
}

int OrvelDriverCalculation::getValidPixelCount() const
{
    return m_validPixelCount;
}

void OrvelDriverCalculation::setValidPixelCount(int pixelCount)
{
    m_validPixelCount = pixelCount;
}

bool OrvelDriverCalculation::usesAUXGating() const
{
    return m_gatingInfo.type == GatingInfo::AUXGating;
}

USBResult OrvelDriverCalculation::applyCameraInfo(const OrvelDriverIDocumentView& document)
{
    ORVEL_ASSERT(m_pRootNode);
    return m_pRootNode->applyCameraInfo(document);
}

USBResult OrvelDriverCalculation::updateSettings(const OrvelDriverIDocumentView& document)
{
    ORVEL_ASSERT(m_pRootNode);
    return m_pRootNode->updateSettings(document);
}

bool OrvelDriverCalculation::validateCalculation(const OrvelDriverIDocumentView& document, QString& message)
{
    const QSet<int> pixelCounts = getPixelCounts(document);
    if (pixelCounts.isEmpty()) {
        message = QStringLiteral("Calculation \"%1\" does not use any camera data.").arg(m_name);
        return false;
    }
    // Every camera of the set-up has pixels once connected; a leaf that reads
    // a camera number the set-up lacks (a host built the tree) has none, and
    // would otherwise pass with a valid pixel count of 0 and evaluate to
    // nothing in every run.
    if (pixelCounts.contains(0)) {
        message =
            QStringLiteral("Calculation \"%1\" reads a camera that the set-up does not define.").arg(m_name);
        return false;
    }
    if (pixelCounts.count() > 1) {
        QStringList counts;
        for (int count : pixelCounts)
            counts << QString::number(count);
        message = QStringLiteral("Calculation \"%1\" uses data from cameras with different pixel counts: %2.")
                      .arg(m_name, counts.join(QStringLiteral(", ")));
        return false;
    }
    // Exactly one count is left at this point; for example, {2048} makes the valid pixel count
    // 2048.
    m_validPixelCount = *pixelCounts.constBegin();
    return true;
}

void OrvelDriverCalculation::setScanDumpFile(const QString& name)
{
    m_scanDumpFileName = name;
    // Each non-empty name creates a new dump file object, and copies that already share the old
    // one keep it.
    if (name.isEmpty())
        m_pScanDumpFile.reset();
    else
        m_pScanDumpFile = std::make_shared<OrvelDriverScanDumpFile>(name);
}

const QString& OrvelDriverCalculation::getScanDumpFileName() const
{
    return m_scanDumpFileName;
}

void OrvelDriverCalculation::init(int scanCount)
{
    m_result = OrvelDriverCalculationResult();
    m_scans.clear();
    m_keptScanCount = 0;
    m_processedScanCount = 0;
    // Sized to one entry per step so that updateKeptScans can fill the entries by position; a
    // negative count gives no entries.
    if (m_keepScans)
        m_scans = QVector<OrvelDriverCalculationResult>(std::max(scanCount, 0));

    if (m_pScanDumpFile)
        m_pScanDumpFile->open(scanCount, m_validPixelCount);
}

bool OrvelDriverCalculation::passesGate(const OrvelDriverCalculationContext& context) const
{
    switch (m_gatingInfo.type) {
    case GatingInfo::PDGating:
        // A PD key that the step lacks counts as false, so a gate waiting for false lets the step
        // pass.
        return context.pdFlags.value(m_gatingInfo.number, false) == m_gatingInfo.state;
    case GatingInfo::AUXGating:
        // A camera with no state entry is read as the state byte 0.
        return OrvelDriverStateInfo(context.states.value(m_gatingInfo.number, 0)).getAuxPortState()
            == m_gatingInfo.state;
    // NoGating, and any other type value, evaluates every step.
    default:
        return true;
    }
}

bool OrvelDriverCalculation::processMeasurement(OrvelDriverCalculationContext& context, QString& message, int index)
{
    ORVEL_ASSERT(m_pRootNode);
    ORVEL_ASSERT(context.pReferencedResultSets);
    QVector<OrvelDriverReferencedResultSet>& sets = *context.pReferencedResultSets;
    // The index picks both the set used up here and the position under which every set receives
    // this step's result.
    ORVEL_ASSERT(index >= 0 && index < sets.count());

    // This step's referenced results are consumed whatever happens below: a
    // result left behind by a skipped step would otherwise be paired with a
    // later step's scan.
    context.currentReferencedResultSet = sets[index];
    sets[index].clear();

    // A skipped step still fills a kept-scan slot with zeros, but it adds nothing to the sum or to
    // the processed count, so the average covers only evaluated steps.
    if (!context.currentReferencedResultSet.isComplete() || !passesGate(context)) {
        updateKeptScans();
        return true;
    }

    try {
        m_pRootNode->evaluateInto(context, m_stepResult);
    } catch (const OrvelDriverCalculationException& e) {
        // The step ends as an error before anything is summed, kept or passed to the referenced
        // sets.
        message = e.getMessage();
        return false;
    }

    // Kept scans and referenced sets share the step's data; the next step
    // then writes into new storage.
    m_result += m_stepResult;
    updateKeptScans(m_stepResult);
    // Every set, this calculation's own included, is offered the result under this calculation's
    // index.
    for (OrvelDriverReferencedResultSet& set : sets)
        set.addResult(m_stepResult, index);

    // A failed dump write turns the step into an error after its result has already been summed
    // and kept.
    if (m_pScanDumpFile && !m_pScanDumpFile->writeRecord(m_stepResult.getData(), message))
        return false;

    ++m_processedScanCount;
    return true;
}

bool OrvelDriverCalculation::finalise(bool aborted, QString& message)
{
    // The step buffer is needed again only in the next run.
    m_stepResult = OrvelDriverCalculationResult();
    if (aborted) {
        // The running sum of an interrupted run is no average.
        m_result.invalidate();
        if (m_pScanDumpFile)
            m_pScanDumpFile->discard();
        return true;
    }

    // With no evaluated step the sum stays as it is (Empty if nothing was added) and no division
    // by zero happens; a sum over 4 steps is divided by 4.
    if (m_processedScanCount > 0)
        m_result /= m_processedScanCount;
    if (!m_pScanDumpFile)
        return true;
    return m_pScanDumpFile->commit(message);
}

void OrvelDriverCalculation::updateKeptScans()
{
    if (!m_keepScans)
        return;
    // init gave m_scans one entry per step, so more calls than steps in one run trip this
    // assertion.
    ORVEL_ASSERT(m_keptScanCount < m_scans.count());
    // A skipped step is recorded as zeros of the valid pixel count, so every entry has the same
    // length.
    m_scans[m_keptScanCount++] = OrvelDriverCalculationResult(
        CT<std::complex<double>>::Vector(m_validPixelCount, std::complex<double>(0.0, 0.0)));
}

void OrvelDriverCalculation::updateKeptScans(const OrvelDriverCalculationResult& result)
{
    if (!m_keepScans)
        return;
    ORVEL_ASSERT(m_keptScanCount < m_scans.count());
    m_scans[m_keptScanCount++] = result;
}
