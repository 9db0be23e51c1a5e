#pragma once

#include "CT.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverICustomCalculation.h"
#include "OrvelDriverMeasurementHandOff.h"
#include "OrvelDriverReferencedResultSet.h"
#include "USBResult.h"

#include <QMap>
#include <QMutex>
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
// calculations alone until ICallback::completed. From completed on the next
// run may be prepared and started, also from inside completed. The producer
// entries and the activity reports are called by the device threads at any
// time.
//
// Time-out: the run ends when a device the next step waits for has sent
// nothing for longer than the time-out (never less than the document's
// minimum). Data that waits in the library (a camera's raw streams, the
// hand-off, the processor's queues) counts as sent, so a loop that falls
// behind never reads as a silent device. A device that has not delivered
// its first item yet also gets the document's start allowance.
//
// Failures: whatever throws once a run has started (a calculation's init, the
// loop, a step, a progress report, the finalisation or the document's
// end-of-run work) ends the run as a device error would, on either thread:
// an allocation with the out-of-memory error (USBResult::outOfMemory),
// anything else as an internal error. The devices are still told the run
// ended, and the next run may start. What no step took is let go when the
// run ends. An exception of ICallback::completed is dropped. A processor
// thread the system cannot create leaves the run to the caller's thread.
class OrvelDriverPacketProcessor : public QThread
{
public:
    // Implemented by a host that runs the loop on the processor's thread.
    // Both operations are called on that thread, or on the caller's thread
    // of runOnThread when the system could not create the processor's (see
    // runOnThread).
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

    // The item bound of the lost-step check. While the library holds more
    // than this of one device that no step has taken yet (its queued items
    // and, for a camera, its raw streams on their way), every other device
    // is looked at: one of which the library holds nothing (nothing queued,
    // nothing in the hand-off, no raw stream on its way) and that has been
    // silent for longer than the document's minimum scan time-out (plus the
    // start allowance before its first item) has lost step, and the run
    // ends, naming the device whose item found it so. A device that is only
    // behind never fails, camera or PD module: its backlog may wait
    // upstream, unseen (a camera's triggers in the camera and its streams
    // in the bridge, a PD module's values in its bridge), so it goes on
    // delivering however far behind it is. One that missed triggers runs
    // out of data while the others still deliver theirs, and goes silent.
    //
    // Processing that is slower than the devices is no error: the cameras
    // go on reading at the devices' pace and hold what waits, which a run's
    // scan count bounds (a camera holds no more raw streams than that), so
    // a run of any legal size completes however far processing falls
    // behind.
    static const int s_maxQueuedItems = 4096;

    OrvelDriverPacketProcessor();
    // Ends a threaded run still in progress and waits for its thread; the
    // run is finalised as aborted without telling the document or the
    // callback, whose owners are going away.
    ~OrvelDriverPacketProcessor() override;

    void setThreadContext(OrvelDriverThreadContext* context);
    // Milliseconds a device the next step waits for may stay silent;
    // negative waits without limit. The run waits at least the document's
    // minimum scan time-out (see initRun).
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

    // How long a new run waits for the thread of the last threaded run to
    // leave ICallback::completed. A completed that waits for the thread that
    // starts the next run would otherwise hold both up for ever.
    static const int s_threadLeaveTimeoutMs = 2000;

    // Whether a new run may be prepared now: no run is in progress, and the
    // thread of the last threaded run has left (waiting up to
    // s_threadLeaveTimeoutMs while it is still inside completed). True at
    // once on the processor's own thread, for a run started from inside
    // completed.
    bool waitUntilIdle();
    // Prepares a run: clears the thread context, sets up one queue per camera
    // and per enabled PD channel of the document, takes the document's
    // minimum scan time-out and start allowance and opens the hand-off. The
    // document must stay valid until the run has ended; it is told so
    // through onRunCompleted. False, preparing nothing, when waitUntilIdle()
    // is false; an exception leaves nothing prepared either.
    bool initRun(OrvelDriverIDocumentView* document);
    // Runs the loop on the caller's thread until scanCount steps are done or
    // the first error; finalises the calculations and tells the document.
    // Each run needs its own initRun: without one it ends at once with an
    // error in the thread context.
    void runInline(int scanCount);
    // The same on the processor's own thread; returns at once. Called from
    // inside completed, the next run follows on the same thread. When the
    // system cannot create the thread (its resources ran out), the whole run
    // takes place on the caller's thread instead, completed included, and
    // returns when it has ended.
    void runOnThread(int scanCount, ICallback* callback);
    // From runInline or runOnThread until the run's end is reported
    // (completed, or the return of runInline). The thread of a threaded run
    // may still be leaving afterwards; a new run waits for that by itself.
    bool isRunInProgress() const;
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

    // Activity reports of a camera's threads during a run, for the time-out
    // and the lost-step check: the camera answered a request; a raw stream
    // arrived and waits for decoding; the camera's consumer is done with
    // such a stream (handed on, or refused with an error). Reports of a
    // camera the run does not know are ignored.
    void onCameraAnswered(int cameraNumber);
    void onCameraStreamQueued(int cameraNumber);
    void onCameraStreamDone(int cameraNumber);

protected:
    // The processing loop.
    void run() override;

private:
    // What the loop knows of one device's data on its way. Guarded by
    // m_activityLock.
    struct Activity
    {
        // Steady-clock nanoseconds of the device's last sign of life: an
        // answer, a stream arriving or done, an item taken.
        qint64 lastNs = 0;
        // Raw streams of a camera that arrived and were not yet handed on.
        int streamsInFlight = 0;
        // Whether an item of the device was taken in this run.
        bool delivered = false;
    };

    void startRun(int scanCount, ICallback* callback);
    // One run: the loop, closing the hand-off and finalising.
    void processRun();
    // False when the run must end: a device has lost step with the others.
    bool queueItem(OrvelDriverMeasurementHandOff::Item& item);
    bool isStepComplete() const;
    void processNextMeasurement();
    void finaliseRun();
    void finaliseCalculations(bool aborted);
    // Whether a device the next step waits for has been silent for longer
    // than its bound (time-out, plus the start allowance before its first
    // item).
    bool isDeviceSilent(qint64 nowNs, int timeout) const;
    // Whether a device has lost step as s_maxQueuedItems describes.
    // Called once a device holds more than the bound.
    bool hasDeviceLostStep(qint64 nowNs) const;
    // Whether the device under `key` has nothing on its way and has sent
    // nothing for longer than boundNs (plus the start allowance before its
    // first item). Under m_activityLock.
    bool isSilentLocked(const QMap<int, Activity>& activities, int key, qint64 nowNs, qint64 boundNs) const;
    // An item of the device was taken from the hand-off; returns the
    // device's raw streams on their way (none for a PD channel).
    int noteTaken(bool camera, int key);
    // One activity report of a camera: a sign of life, and the change of its
    // raw streams on their way.
    void noteCameraActivity(int cameraNumber, int streams);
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
    // The document's allowance for the start, in milliseconds.
    int m_startAllowance;
    // Set by initRun, taken by the run it prepared.
    bool m_prepared;
    // See isRunInProgress.
    std::atomic<bool> m_runInProgress;
    // While the processor's thread runs: its flag for a run started from
    // inside completed, which the thread goes on with once completed has
    // returned.
    bool* m_pRunAgain;
    // Set by the destructor: the loop ends at its next turn, and no further
    // run starts.
    std::atomic<bool> m_stopRequested;

    mutable QMutex m_activityLock;
    QMap<int, Activity> m_cameraActivity;
    QMap<int, Activity> m_pdActivity;
};
