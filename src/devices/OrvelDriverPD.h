#pragma once

#include "CT.h"
#include "USBDriver.h"
#include "USBIProtocol.h"
#include "USBResult.h"
#include "USBSerialNumber.h"

#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QVector>

class OrvelDriverPacketProcessor;
class OrvelDriverProcessSettings;
class OrvelDriverThreadContext;
class OrvelPDDriverCommRequest;
class OrvelPDDriverProcessSettings;
class USBIVirtualHub;
class USBPacketProtocol;

// One PD module: two photodiode channels that stream small sample packets
// while the module acquires. The driver finds and opens its module by serial
// number, uploads the settings and starts it for each run, averages each
// enabled channel over windows of as many packets as the cameras average
// scans, keeps the averaged values, one time stamp per window and the first
// synchronised value (the reference) per channel, and hands each window's
// synchronisation flag to the run's packet processor (with the value 1.0:
// normalisation by a PD only checks presence and synchronisation).
//
// It has no thread of its own: it is the direct packet handler of its one
// packet protocol, so everything it does during a run happens on that
// protocol's worker.
//
// Stream packet (little-endian): flags (bit 7 ignore the packet, bit 1 PD1
// sample present, bit 0 PD2 sample present), u32 tick count, then a u16
// sample per present bit whose channel is enabled for the run, PD1 first.
// A packet that is not ignored is exactly 5 + 2 x samples bytes long.
//
// Threads and locks.
// - The configuration setters, connectToPD, disconnectFromPD, runCalculation,
//   calculationsCompleted and the getters run on the caller's thread, one
//   call at a time. The setters are called before the module is connected.
// - The handler operations run on the protocol's worker (handleDataStream
//   and isDataStream also on the caller's thread while connectToPD reads the
//   user signature).
// - m_mutex guards the run state: the phase, the run generation, the window
//   and everything the getters return. Never held while the hand-off is
//   entered or the protocol is called.
// - m_handOffMutex is held by the worker for the whole of handling one stream
//   packet, the hand-off of its window included. Lock order: m_handOffMutex,
//   m_mutex, then the thread context's mutex (innermost). handleError, which
//   the protocol calls under its own lock, takes only the thread context's.
//
// Arming. A packet is used only while the run is started: runCalculation arms
// a new run generation, and the window state starts counting only once the
// module acknowledged this run's Start; calculationsCompleted (or the next
// runCalculation, or disconnecting) ends the generation before it queues
// anything. Whatever the module streams at connect, before its Start is
// acknowledged, or after Stop is dropped unparsed; values, time stamps and
// references are never touched by a packet of an ended generation.
//
// Hand-off rule (the run order of the document depends on it):
// - A window's flag goes to the hand-off only while the run is started, and
//   the run is started only after the last request that runCalculation
//   queued (Start) was answered. So the hand-off never holds the worker while
//   a request of this PD is waiting: once runCalculation's requests are
//   performed, the queue stays empty until calculationsCompleted.
// - calculationsCompleted ends the generation and then waits until the
//   worker is out of the hand-off, so no window of an ended run can reach a
//   later one. It therefore comes after the hand-off has been closed; called
//   while the slot is still full, it gives up after a few seconds with an
//   error of the run instead of waiting for ever.
// - The document's run order that follows from this, and that cannot leave a
//   caller waiting for ever however the modules stream:
//     1. open the hand-off (initRun);
//     2. start the non-master cameras;
//     3. runCalculation on every PD;
//     4. wait until the cameras' and PDs' request queues are empty (the PDs'
//        workers may from then on wait in the hand-off: nothing is queued on
//        them until step 7);
//     5. start the master camera;
//     6. run the processing loop (runInline), which closes the hand-off when
//        it ends. Once initRun has opened the hand-off this step is never
//        skipped: when a step before it failed, the failure is in the thread
//        context and the loop ends at its first turn, closing the hand-off;
//     7. calculationsCompleted on every device (from onRunCompleted, which the
//        loop calls after closing), then wait for the request queues again.
//   Nothing is queued on a PD between steps 4 and 7.
class OrvelDriverPD : public USBIProtocol::IDirectPacketHandler
{
public:
    enum Channel
    {
        PD1 = 0,
        PD2 = 1
    };

    // Creates the packet protocol and the USB driver over it and registers
    // as the protocol's direct packet handler.
    OrvelDriverPD(const QSet<Channel>& enabled, const QSet<Channel>& highGain);
    // Ends a run still armed, closes the module and stops the worker before
    // anything the handlers use goes away.
    ~OrvelDriverPD() override;

    OrvelDriverPD(const OrvelDriverPD&) = delete;
    OrvelDriverPD& operator=(const OrvelDriverPD&) = delete;

    // ---- Configuration (caller's thread, before connecting) -----------------
    // Precondition: a valid serial number (the script reader checks it).
    void setSerialNumber(const USBSerialNumber& number, int pdNumber);
    USBSerialNumber getSerialNumber() const;
    int getPDNumber() const;
    // Sent as both trigger levels before every run from now on.
    void setExplicitTriggerLevel(double levelMillivolts);
    // The window period of the module's settings record (10 by default).
    void setWindowPeriod(int period);
    const QSet<Channel>& getChannels() const;
    const QSet<Channel>& getHighGainChannels() const;
    // Not owned; set by the document when the PD is added.
    void setThreadContext(OrvelDriverThreadContext* context);
    // Further devices searched after the bus's.
    void setVirtualHub(CT<USBIVirtualHub>::Ptr hub);

    // ---- Connection ---------------------------------------------------------
    // Finds the module (device (6,1)) whose user signature carries this PD's
    // serial number and leaves it open. Errors: an invalid configured serial
    // number, a candidate whose signature cannot be read or carries no valid
    // serial number, no matching module. Modules are examined one at a time
    // (OrvelDriverDeviceSearch): searches on other threads go on meanwhile,
    // and one that reaches a module this one is examining waits for it.
    USBResult connectToPD();
    // Ends a run still armed and closes the module.
    void disconnectFromPD();
    bool isConnected() const;
    // True when no request of this PD is waiting to be performed.
    bool isRequestQueueEmpty() const;

    // ---- Runs -----------------------------------------------------------------
    // Arms a run: clears the values, time stamps and references, takes the
    // window length from the cameras' averaging (2^Averaging packets; an
    // exponent outside 0..15 is an error of the run, never an abort), and
    // queues the trigger levels (when set), the settings (0x20, with the
    // run's channels, gains, count 1000000 and window period) and Start.
    // The processor may be null (nothing is handed off). Every failure, a
    // request that cannot be queued included, is added to the thread context
    // and returned; the caller need not add it again.
    USBResult runCalculation(const OrvelPDDriverProcessSettings& pdSettings,
                             const OrvelDriverProcessSettings& cameraSettings,
                             OrvelDriverPacketProcessor* processor);
    // Ends the run (see the hand-off rule above) and queues Stop. A Stop
    // that cannot be queued is added to the thread context and returned; one
    // that found no memory is tried once more.
    USBResult calculationsCompleted();

    // ---- Results (caller's thread) --------------------------------------------
    // Copies taken under the lock: the worker may still append until
    // calculationsCompleted. Those of the last run stay until the next
    // runCalculation. A channel other than PD1 or PD2 is a broken invariant.
    QVector<double> getValues(Channel channel) const;
    // The first synchronised value of the run; 0.0 without one, and before
    // any run.
    double getReference(Channel channel) const;
    QVector<double> getTimeStamps() const;
    // Stream packets of the current or last run that were dropped for their
    // length (empty, short or long); the first one is reported as an error.
    int getMalformedPacketCount() const;

    // ---- Direct packet handler (protocol worker) ---------------------------------
    void handlePackage(const USBIProtocol::RequestPackage& package, USBResult result) override;
    void handleError(USBResult result, const QPointer<QObject>& errorHandler) override;
    void handleDataStream(int packetID, const CT<unsigned char>::Vector& dataStream) override;
    // True for packet ID 0, the stream.
    bool isDataStream(int packetID) const override;

private:
    enum class Phase
    {
        Idle,   // no run: packets are ignored
        Armed,  // requests queued, Start not yet acknowledged: ignored
        Started // packets are averaged and windows handed off
    };

    struct WindowFlag
    {
        int key = 0;
        bool flag = false;
    };

    // Under m_mutex.
    void endRunLocked();
    bool takePacketLocked(const CT<unsigned char>::Vector& data, QVector<WindowFlag>& completed);
    void completeWindowLocked(QVector<WindowFlag>& completed);
    // Waits, bounded, until the worker is out of the hand-off.
    void waitForHandOffToEnd();
    // Queues the request; a failure reads "PD <serial>: <reason>".
    USBResult queue(const CT<OrvelPDDriverCommRequest>::Ptr& request);
    void addError(const USBResult& result) const;
    // Inside a catch block: the exception as an error in the thread context.
    void addCaughtException() const;
    QString name() const;

    // Configuration, caller's thread.
    USBSerialNumber m_serialNumber;
    int m_pdNumber;
    bool m_hasExplicitTriggerLevel;
    double m_explicitTriggerLevel;
    int m_windowPeriod;
    QSet<Channel> m_channels;
    QSet<Channel> m_highGainChannels;
    OrvelDriverThreadContext* m_pContext;
    CT<USBIVirtualHub>::Ptr m_pVirtualHub;

    CT<USBPacketProtocol>::Ptr m_pProtocol;
    USBDriver m_driver;

    mutable QMutex m_handOffMutex;
    mutable QMutex m_mutex;
    // Run state, under m_mutex.
    Phase m_phase;
    quint64 m_generation;
    int m_startRequestId;
    int m_runKeyBase;
    OrvelDriverPacketProcessor* m_pPacketProcessor;
    // What a run keeps of one channel.
    struct ChannelRun
    {
        // Samples of this channel in a packet that carries it: 1 when the
        // channel is enabled, else 0.
        int sampleCount = 0;
        // The current window: the sum of its samples, and whether every
        // packet of it carried the channel.
        double sum = 0.0;
        bool synchronised = true;
        // One value per window, and the run's first synchronised value.
        QVector<double> values;
        double reference = 0.0;
        bool referencePending = true;

        // For a new run; the values keep their storage.
        void restart(bool enabled)
        {
            sampleCount = enabled ? 1 : 0;
            sum = 0.0;
            synchronised = true;
            values.clear();
            reference = 0.0;
            referencePending = true;
        }
    };
    // By Channel.
    ChannelRun m_channelRuns[2];
    QVector<double> m_timeStamps;
    double m_timeStampFactor;
    int m_averageCount;
    int m_packetCount;
    double m_valueFactor;
    int m_malformedPackets;
};
