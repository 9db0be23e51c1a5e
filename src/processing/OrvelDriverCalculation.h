#pragma once

#include "CT.h"
#include "OrvelDriverCalculationContext.h"
#include "OrvelDriverCalculationResult.h"
#include "OrvelDriverICalculationNode.h"
#include "OrvelDriverScanDumpFile.h"
#include "USBResult.h"

#include <QSet>
#include <QString>
#include <QVector>

class OrvelDriverIDocumentView;

// One named calculation: an expression tree evaluated once per measurement
// step, optionally gated, averaged over the steps it evaluated, optionally
// keeping every step's result and writing the evaluated scans to a dump file.
//
// Copies share the expression tree and the dump file.
class OrvelDriverCalculation
{
public:
    struct GatingInfo
    {
        enum Type {
            NoGating = 0,
            PDGating = 1,
            AUXGating = 2
        };

        int type = NoGating;
        // The gate state a step must show to be evaluated.
        bool state = false;
        // PD entry key (PD gating) or camera number (aux gating).
        int number = 0;
    };

    OrvelDriverCalculation();
    OrvelDriverCalculation(CT<OrvelDriverICalculationNode>::Ptr root, const QString& name);
    OrvelDriverCalculation(CT<OrvelDriverICalculationNode>::Ptr root, const QString& name, const GatingInfo& gating,
                           bool keepScans);
    virtual ~OrvelDriverCalculation();

    virtual OrvelDriverICalculationNode::DerivativeInfo getDerivativeInfo() const;
    virtual QSet<int> getReferencedCalculationIndices() const;
    virtual QSet<int> getPixelCounts(const OrvelDriverIDocumentView& document) const;

    const QString& getName() const;
    // The running sum during a run, the average after a completed one; an
    // aborted run leaves it Invalid.
    const OrvelDriverCalculationResult& getResult() const;
    // One entry per step of the run: the step's result, or zeros of the valid
    // pixel count when the step was skipped.
    const QVector<OrvelDriverCalculationResult>& getScans() const;
    const GatingInfo& getGatingInfo() const;
    bool isKeepingScans() const;
    int getProcessedScanCount() const;

    int getValidPixelCount() const;
    void setValidPixelCount(int pixelCount);
    bool usesAUXGating() const;

    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document);
    USBResult updateSettings(const OrvelDriverIDocumentView& document);
    // Requires the expression to read cameras of exactly one pixel count,
    // which becomes the valid pixel count. Called after applyCameraInfo: a
    // camera leaf that found no camera of its number in the set-up counts 0
    // pixels, and such a calculation is refused.
    bool validateCalculation(const OrvelDriverIDocumentView& document, QString& message);

    // An empty name switches the dump off. The scans are written to name +
    // ".tmp" during a run; a completed run replaces the file at name with it,
    // any other end leaves the file at name as it was.
    void setScanDumpFile(const QString& name);
    const QString& getScanDumpFileName() const;

    // Prepares a run of scanCount steps and opens the dump file.
    void init(int scanCount);
    // Evaluates one step; false with the message on an error of the run.
    // index is this calculation's position in the context's referenced sets.
    bool processMeasurement(OrvelDriverCalculationContext& context, QString& message, int index);
    // Ends a run: averages a completed one and commits its dump file.
    // False with the message when the dump file could not be completed.
    bool finalise(bool aborted, QString& message);

    void updateKeptScans();
    void updateKeptScans(const OrvelDriverCalculationResult& result);

private:
    bool passesGate(const OrvelDriverCalculationContext& context) const;

    CT<OrvelDriverICalculationNode>::Ptr m_pRootNode;
    OrvelDriverCalculationResult m_result;
    // The value of the current step. Kept across steps so that the tree can
    // evaluate into the same storage every step.
    OrvelDriverCalculationResult m_stepResult;
    QString m_name;
    GatingInfo m_gatingInfo;
    bool m_keepScans;
    QVector<OrvelDriverCalculationResult> m_scans;
    int m_keptScanCount;
    int m_processedScanCount;
    int m_validPixelCount;
    CT<OrvelDriverScanDumpFile>::Ptr m_pScanDumpFile;
    QString m_scanDumpFileName;
};
