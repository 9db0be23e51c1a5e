#include "OrvelDriverCalculation.h"

#include "OrvelAssert.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverStateInfo.h"
#include "SaturatingConversion.h"

#include <QDir>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
QByteArray bigEndianWord(int value)
{
    // The header fields are 16 bits wide; larger counts keep their low bits.
    QByteArray bytes(2, Qt::Uninitialized);
    qToBigEndian<quint16>(static_cast<quint16>(value & 0xFFFF), bytes.data());
    return bytes;
}

// Puts the completed file in the place of the old one in one step: removing
// the old one first would lose it when the move then fails.
bool replaceFile(const QString& from, const QString& to)
{
#ifdef Q_OS_WIN
    const QString nativeFrom = QDir::toNativeSeparators(from);
    const QString nativeTo = QDir::toNativeSeparators(to);
    return MoveFileExW(reinterpret_cast<const wchar_t*>(nativeFrom.utf16()),
                       reinterpret_cast<const wchar_t*>(nativeTo.utf16()), MOVEFILE_REPLACE_EXISTING)
        != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}
} // namespace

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
    if (pixelCounts.count() > 1) {
        QStringList counts;
        for (int count : pixelCounts)
            counts << QString::number(count);
        message = QStringLiteral("Calculation \"%1\" uses data from cameras with different pixel counts: %2.")
                      .arg(m_name, counts.join(QStringLiteral(", ")));
        return false;
    }
    m_validPixelCount = *pixelCounts.constBegin();
    return true;
}

void OrvelDriverCalculation::setScanDumpFile(const QString& name)
{
    m_scanDumpFileName = name;
    if (name.isEmpty())
        m_pScanDumpFile.reset();
    else
        m_pScanDumpFile = std::make_shared<QFile>(temporaryDumpName());
}

const QString& OrvelDriverCalculation::getScanDumpFileName() const
{
    return m_scanDumpFileName;
}

QString OrvelDriverCalculation::temporaryDumpName() const
{
    return m_scanDumpFileName + QStringLiteral(".tmp");
}

void OrvelDriverCalculation::init(int scanCount)
{
    m_result = OrvelDriverCalculationResult();
    m_scans.clear();
    m_keptScanCount = 0;
    m_processedScanCount = 0;
    if (m_keepScans)
        m_scans = QVector<OrvelDriverCalculationResult>(std::max(scanCount, 0));

    if (!m_pScanDumpFile)
        return;
    // The file at the dump name stays until this run completes; only a
    // leftover temporary file from an earlier run goes now.
    if (m_pScanDumpFile->isOpen())
        m_pScanDumpFile->close();
    m_pScanDumpFile->unsetError();
    if (QFile::exists(temporaryDumpName()))
        QFile::remove(temporaryDumpName());
    // A failed open or header write is reported by the first evaluated step
    // or, failing that, when the run ends.
    if (m_pScanDumpFile->open(QIODevice::WriteOnly | QIODevice::Truncate))
        m_pScanDumpFile->write(bigEndianWord(scanCount) + bigEndianWord(m_validPixelCount));
}

bool OrvelDriverCalculation::passesGate(const OrvelDriverCalculationContext& context) const
{
    switch (m_gatingInfo.type) {
    case GatingInfo::PDGating:
        return context.pdFlags.value(m_gatingInfo.number, false) == m_gatingInfo.state;
    case GatingInfo::AUXGating:
        return OrvelDriverStateInfo(context.states.value(m_gatingInfo.number, 0)).getAuxPortState()
            == m_gatingInfo.state;
    default:
        return true;
    }
}

bool OrvelDriverCalculation::processMeasurement(OrvelDriverCalculationContext& context, QString& message, int index)
{
    ORVEL_ASSERT(m_pRootNode);
    ORVEL_ASSERT(context.pReferencedResultSets);
    QVector<OrvelDriverReferencedResultSet>& sets = *context.pReferencedResultSets;
    ORVEL_ASSERT(index >= 0 && index < sets.count());

    // This step's referenced results are consumed whatever happens below: a
    // result left behind by a skipped step would otherwise be paired with a
    // later step's scan.
    context.currentReferencedResultSet = sets[index];
    sets[index].clear();

    if (!context.currentReferencedResultSet.isComplete() || !passesGate(context)) {
        updateKeptScans();
        return true;
    }

    OrvelDriverCalculationResult result;
    try {
        result = m_pRootNode->evaluate(context);
    } catch (const OrvelDriverCalculationException& e) {
        message = e.getMessage();
        return false;
    }

    m_result += result;
    updateKeptScans(result);
    for (OrvelDriverReferencedResultSet& set : sets)
        set.addResult(result, index);

    if (m_pScanDumpFile && !writeDumpRecord(result, message))
        return false;

    ++m_processedScanCount;
    return true;
}

bool OrvelDriverCalculation::writeDumpRecord(const OrvelDriverCalculationResult& result, QString& message)
{
    if (!m_pScanDumpFile->isOpen()) {
        message = QStringLiteral("Unable to open temporary scan dump file \"%1\".").arg(temporaryDumpName());
        return false;
    }
    const CT<std::complex<double>>::Vector& data = result.getData();
    QByteArray record(2 * data.count(), Qt::Uninitialized);
    char* out = record.data();
    for (int i = 0; i < data.count(); ++i)
        qToBigEndian<quint16>(toSaturatedUInt16(data[i].real()), out + 2 * i);
    if (m_pScanDumpFile->write(record) != record.size() || m_pScanDumpFile->error() != QFileDevice::NoError) {
        message = QStringLiteral("Unable to write to temporary scan dump file \"%1\".").arg(temporaryDumpName());
        return false;
    }
    return true;
}

void OrvelDriverCalculation::discardTemporaryDump()
{
    if (m_pScanDumpFile->isOpen())
        m_pScanDumpFile->close();
    QFile::remove(temporaryDumpName());
}

bool OrvelDriverCalculation::finalise(bool aborted, QString& message)
{
    if (aborted) {
        // The running sum of an interrupted run is no average.
        m_result.invalidate();
        if (m_pScanDumpFile)
            discardTemporaryDump();
        return true;
    }

    if (m_processedScanCount > 0)
        m_result /= m_processedScanCount;
    if (!m_pScanDumpFile)
        return true;

    const QString temporaryName = temporaryDumpName();
    if (!m_pScanDumpFile->isOpen()) {
        message = QStringLiteral("Unable to open temporary scan dump file \"%1\".").arg(temporaryName);
        discardTemporaryDump();
        return false;
    }
    const bool flushed = m_pScanDumpFile->flush();
    m_pScanDumpFile->close();
    if (!flushed || m_pScanDumpFile->error() != QFileDevice::NoError) {
        message = QStringLiteral("Unable to write to temporary scan dump file \"%1\".").arg(temporaryName);
        discardTemporaryDump();
        return false;
    }
    if (!replaceFile(temporaryName, m_scanDumpFileName)) {
        message = QStringLiteral("Unable to rename temporary scan dump file \"%1\" to \"%2\".")
                      .arg(temporaryName, m_scanDumpFileName);
        discardTemporaryDump();
        return false;
    }
    return true;
}

void OrvelDriverCalculation::updateKeptScans()
{
    if (!m_keepScans)
        return;
    ORVEL_ASSERT(m_keptScanCount < m_scans.count());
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
