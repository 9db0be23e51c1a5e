#pragma once

#include "CT.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverICustomCalculation.h"
#include "OrvelDriverMeasurementHandOff.h"
#include "OrvelDriverReferencedResultSet.h"
#include "USBResult.h"

#include <QMap>
#include <QQueue>
#include <QThread>
#include <QVector>

#include <atomic>

class OrvelDriverIDocumentView;
class OrvelDriverThreadContext;

// Turns the devices' deliveries of a run into measurement steps: every scan
// and every PD value reaches it through the hand-off and waits in its
// device's queue; whenever every queue holds an item, one item of each forms
// a step, which every calculation evaluates in list order. Items are paired
// by arrival: the n-th item of every queue belongs to the n-th step.
//
// Threads: the configuration operations, initRun, runInline and the getters
// run on the caller's thread; with runInline the loop runs there too, with
// runOnThread on the processor's own thread, and then the owner leaves the
// calculations alone until ICallback::completed. The producer entries are
// called by the device threads at any time.
class OrvelDriverPacketProcessor : public QThread
{
public:
    // Implemented by a host that runs the loop on the processor's thread.
    // Both operations are called on that thread.
    class ICallback
    {
    public:
        virtual ~ICallback() = default;
        // Once, when the run has ended, with the run's merged result.
        virtual void completed(const USBResult& result) = 0;
        // After every item taken, with progress tracking on: items received
        // so far by camera number and by PD entry key.
        virtual void progressChanged(const QMap<int, int>& cameraProgress,
                                     const QMap<int, int>& pdProgress) = 0;
    };

    // A device whose queue holds more items than this has lost step with the
    // others (a camera stopped while a PD streams on, say): the run ends
    // rather than hold its data without bound. Devices triggered together
    // stay within a few items of each other; the margin covers a consumer
    // thread held up for a while at a high scan rate, and bounds one queue of
    // 4096-pixel scans to 256 MiB.
    static const int s_maxQueuedItems = 4096;

    OrvelDriverPacketProcessor();
    // Ends a threaded run still in progress and waits for its thread; the
    // run is finalised as aborted without telling the document or the
    // callback, whose owners are going away.
    ~OrvelDriverPacketProcessor() override;

    void setThreadContext(OrvelDriverThreadContext* context);
    // Milliseconds the loop waits for the next measurement step; negative
    // waits without limit. The run waits at least the document's minimum
    // scan time-out (see initRun).
    void setTimeout(int milliseconds);
    void setProgessTrackingEnabled(bool enabled);

    void addCalculation(const OrvelDriverCalculation& calculation);
    void addCustomCalculation(CT<OrvelDriverICustomCalculation>::Ptr calculation);
    const QVector<OrvelDriverCalculation>& getCalculations() const;
    void setCalculationScanDumbFile(int calculationIndex, const QString& name);

    // Every calculation in list order, then every custom calculation, also
    // after a calculation failed; the first failing calculation's result is
    // returned. validateCalculations stops at the first failing calculation
    // and leaves its message.
    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document);
    bool validateCalculations(const OrvelDriverIDocumentView& document, QString& message);
    USBResult updateSettings(const OrvelDriverIDocumentView& document);

    // Prepares a run: clears the thread context, sets up one queue per camera
    // and per enabled PD channel of the document, takes the document's
    // minimum scan time-out and opens the hand-off. The document must stay
    // valid until the run has ended; it is told so through onRunCompleted.
    void initRun(OrvelDriverIDocumentView* document);
    // Runs the loop on the caller's thread until scanCount steps are done or
    // the first error; finalises the calculations and tells the document.
    void runInline(int scanCount);
    // The same on the processor's own thread; returns at once.
    void runOnThread(int scanCount, ICallback* callback);
    // init on every calculation and custom calculation for the run's scan
    // count; forgets the progress and the referenced results.
    void clear();

    // The thread context's merged result.
    USBResult getResult() const;
    QVector<OrvelDriverCalculationResult> getCalculationResults() const;
    int getMaxKeptScanCount() const;
    // Measurement steps the last run processed (or the current one so far,
    // on the loop's thread): fewer than its scan count when it ended early.
    int getProcessedStepCount() const;

    // Producer entries, called by the device threads: one decoded and
    // preprocessed scan of a camera, and one PD channel's value and
    // synchronisation flag per averaging window. They wait while the previous
    // item has not been taken; outside a run they drop the item at once.
    void onNewCameraDataStreamPacket(int cameraNumber, const OrvelDriverMeasurementPacket& packet);
    void onNewPDDataStreamPacket(int pdEntryKey, double value, bool flag);

protected:
    // The processing loop.
    void run() override;

private:
    void startRun(int scanCount, ICallback* callback);
    // False when the item's device has lost step with the others.
    bool queueItem(OrvelDriverMeasurementHandOff::Item& item);
    bool isStepComplete() const;
    void processNextMeasurement();
    void finaliseRun();
    void addTimeoutError(int timeout);

    OrvelDriverMeasurementHandOff m_handOff;
    QMap<int, QQueue<OrvelDriverMeasurementPacket>> m_cameraQueues;
    QMap<int, QQueue<double>> m_pdValueQueues;
    QMap<int, QQueue<bool>> m_pdFlagQueues;
    QVector<OrvelDriverCalculation> m_calculations;
    QVector<OrvelDriverReferencedResultSet> m_referencedResultSets;
    QVector<CT<OrvelDriverICustomCalculation>::Ptr> m_customCalculations;
    // The input of the current measurement step.
    OrvelDriverCalculationContext m_stepContext;
    int m_scanCount;
    int m_remainingScans;
    ICallback* m_pCallback;
    OrvelDriverThreadContext* m_pContext;
    OrvelDriverIDocumentView* m_pDocument;
    QMap<int, int> m_cameraProgress;
    QMap<int, int> m_pdProgress;
    bool m_progressTrackingEnabled;
    int m_timeout;
    // The document's minimum for the prepared run, in milliseconds.
    int m_minimumTimeout;
    // Set by the destructor: the loop ends at its next turn.
    std::atomic<bool> m_stopRequested;
};
