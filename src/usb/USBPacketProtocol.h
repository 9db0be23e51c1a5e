#pragma once

#include <QMap>
#include <QMutex>
#include <QThread>
#include <QVector>

#include "USBIProtocol.h"

// The device packet protocol: frames requests, matches replies by ID, hands
// unsolicited packets to stream handlers, and runs one worker thread that
// performs queued requests (oldest first) and reads between them.
//
// Host to device: 0x05, u32 id, u8 code, u16 length, payload (little-endian);
// immediate instructions are the code byte followed by the payload.
// Device to host: 0x05, u32 id, u8 status, u16 length, data; or the short
// form 0x07, u8 length, data (packet ID 0, status 0).
//
// Threads (the rules of USBIProtocol, and how this class keeps them):
// - m_lock guards everything marked [lock] below. It is never held while a
//   request is performed, a socket is read or a handler runs, except
//   handleError, which is called with it held.
// - [reader] state (the reply maps and the packet being read) belongs to the
//   one thread that performs requests and reads packets: the worker while it
//   runs, otherwise the caller of performRequest. It is cleared under the
//   lock only when no worker runs.
// - [stopped] fields change only while no worker runs, so the worker reads
//   them without the lock.
class USBPacketProtocol : public USBIProtocol, public QThread
{
public:
    struct Packet
    {
        unsigned char type = 0;
        int id = 0;
        unsigned char status = 0;
        int length = 0;
        CT<unsigned char>::Vector data;
    };

    // The reply time-out and the bound on one read pass are tunable so that
    // tests and hosts with special devices can change them.
    static constexpr int DefaultReplyTimeoutMs = 4000;
    static constexpr int DetachTimeoutMs = 5000;
    static constexpr int MaxPayloadSize = 0xFFFF;
    static constexpr int DefaultMaxBytesPerReadPass = 256 * 1024;

    USBPacketProtocol();
    // The owner detaches first; destruction only stops a worker left over.
    ~USBPacketProtocol() override;

    // ---- The owner's thread, never the worker -------------------------------
    // These wait for the worker or replace what it uses; called from the
    // worker they would wait for themselves (asserted).
    void setTargetSocket(CT<USBISocket>::Ptr socket) override;
    void stopThread() override;
    void waitForRequestQueue() const override;
    // Only while no worker runs (asserted), or on the worker itself.
    USBResult performRequest(CT<USBICommRequest>::Ptr request) override;
    // Only while no worker runs; refused otherwise.
    void setDirectPacketHandlerMode(IDirectPacketHandler* handler) override;

    // ---- Any thread, under the lock ------------------------------------------
    void queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver) override;
    void clearQueue() override;
    bool isRequestQueueEmpty() const override;
    bool isRunning() const override;
    void startThread() override;
    CT<USBISocket>::Ptr getTargetSocket() const override;
    void setSleepPeriod(int microseconds) override;
    void registerPacketStreamingReceiver(int packetID, QObject* receiver) override;
    void removePacketStreamingReceiver(int packetID) override;
    void registerErrorHandler(QObject* handler) override;
    void setDirectStreamHandlerMode(IDirectStreamHandler* handler) override;

    void setReplyTimeout(int milliseconds);
    // How long detaching waits for the worker before it leaves the closing
    // of the worker's socket to the worker itself.
    void setDetachTimeout(int milliseconds);
    // A device that streams without pause must not keep the worker from its
    // queue: one read pass stops after this many bytes.
    void setMaxBytesPerReadPass(int bytes);

protected:
    // ---- The worker ------------------------------------------------------------
    // One cycle: take up the socket bound meanwhile, perform the queue, read
    // what the device sent, pause when it sent nothing.
    void run() override;

private:
    enum class ReadStep
    {
        Read,
        SkipRead,
        End
    };

    // The worker's cycle. Each step that finds the socket gone (or, at the
    // top, the stop flag set) ends the worker and returns false or End.
    bool beginCycle(int& sleepPeriod);
    bool performQueuedRequests();
    ReadStep takeSocketForReading(CT<USBISocket>::Ptr& socket, IDirectStreamHandler*& streamHandler);
    bool readIncoming(const CT<USBISocket>::Ptr& socket, IDirectStreamHandler* streamHandler,
                      int sleepPeriod);
    void deliver(const RequestPackage& package, const USBResult& result);
    void reportErrorLocked(const USBResult& error);

    // The worker's life, under the lock.
    bool holdSocketOrFinishLocked();
    void syncTargetLocked();
    bool claimWorkerLocked();
    void launchWorker(int priority);
    void finishWorkerLocked();
    bool onWorkerThread() const;
    bool hasQueueToDrain() const;

    // Performing one request, on the [reader] thread.
    CT<USBISocket>::Ptr takeSocketForRequest(int& replyTimeoutMs);
    USBResult writeImmediate(USBISocket& socket, USBICommRequest& request);
    USBResult exchange(const CT<USBISocket>::Ptr& socket, const CT<USBICommRequest>::Ptr& request,
                       int replyTimeoutMs);
    void writeFrame(USBISocket& socket, USBICommRequest& request);
    USBResult awaitReply(const CT<USBISocket>::Ptr& socket, const CT<USBICommRequest>::Ptr& request,
                         int replyTimeoutMs);
    bool takeReply(int id, Packet& reply);
    USBResult receiveReply(const CT<USBICommRequest>::Ptr& request, const Packet& reply);

    // Reading packets, on the [reader] thread. The bytes one pass read
    // (packets are read whole).
    qint64 readPackets(const CT<USBISocket>::Ptr& socket);
    void readPacket(const CT<USBISocket>::Ptr& socket);
    void dispatchPacket();
    void clearReadStateLocked();

    // The fields in their long-standing order, each marked with its owner.
    mutable QMutex m_lock;
    bool m_stop = false;                                    // [lock]
    CT<USBISocket>::Ptr m_pTargetSocket;                    // [lock] what requests and reads use
    CT<USBISocket>::Ptr m_pPendingSocket;                   // [lock] the last bound, taken up at each check
    QMap<int, QPointer<QObject>> m_streamReceivers;         // [lock]
    QPointer<QObject> m_errorHandler;                       // [lock]
    QVector<RequestPackage> m_queue;                        // [lock] newest at the front
    QMap<int, CT<USBICommRequest>::Ptr> m_awaitingReplies;  // [reader]
    CT<unsigned char>::Vector m_currentPacketHeaderData;    // [reader]
    Packet m_currentPacket;                                 // [reader]
    QMap<int, Packet> m_receivedReplies;                    // [reader]
    int m_sleepPeriod = 5000;                               // [lock] microseconds
    IDirectPacketHandler* m_pDirectPacketHandler = nullptr; // [stopped]
    IDirectStreamHandler* m_pDirectStreamHandler = nullptr; // [lock]

    // Worker bookkeeping, [lock]: set when a start is decided and cleared by
    // the worker in the same critical section in which it decides to end, so
    // a request queued at any moment is either seen by a running worker or
    // starts a new one.
    bool m_workerActive = false;
    // Counts the workers started, so stopThread knows the one it stopped.
    quint64 m_workerGeneration = 0;
    // The worker's socket when a detach gave up waiting for it: the worker
    // closes it itself once it lets go of it, so the handle is never closed
    // under it.
    CT<USBISocket>::Ptr m_pOrphanedSocket;
    int m_replyTimeoutMs = DefaultReplyTimeoutMs;
    int m_detachTimeoutMs = DetachTimeoutMs;
    int m_maxBytesPerReadPass = DefaultMaxBytesPerReadPass;
};
