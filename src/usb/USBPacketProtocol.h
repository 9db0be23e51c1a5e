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
    ~USBPacketProtocol() override;

    void setSleepPeriod(int microseconds) override;
    bool isRunning() const override;
    void registerPacketStreamingReceiver(int packetID, QObject* receiver) override;
    void removePacketStreamingReceiver(int packetID) override;
    void registerErrorHandler(QObject* handler) override;
    void setDirectPacketHandlerMode(IDirectPacketHandler* handler) override;
    void setDirectStreamHandlerMode(IDirectStreamHandler* handler) override;
    void startThread() override;
    void stopThread() override;
    CT<USBISocket>::Ptr getTargetSocket() const override;
    USBResult performRequest(CT<USBICommRequest>::Ptr request) override;
    void queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver) override;
    void clearQueue() override;
    bool isRequestQueueEmpty() const override;
    void waitForRequestQueue() const override;
    void setTargetSocket(CT<USBISocket>::Ptr socket) override;

    void setReplyTimeout(int milliseconds);
    // How long detaching waits for the worker before it leaves the closing
    // of the worker's socket to the worker itself.
    void setDetachTimeout(int milliseconds);
    // A device that streams without pause must not keep the worker from its
    // queue: one read pass stops after this many bytes.
    void setMaxBytesPerReadPass(int bytes);

protected:
    void run() override;

private:
    void syncTargetLocked();
    bool claimWorkerLocked();
    void launchWorker(int priority);
    void finishWorkerLocked();
    void clearReadStateLocked();
    bool hasQueueToDrain() const;
    void deliver(const RequestPackage& package, const USBResult& result);
    void reportErrorLocked(const USBResult& error);
    // The bytes one pass read (packets are read whole).
    qint64 readPackets(const CT<USBISocket>::Ptr& socket);
    void readPacket(const CT<USBISocket>::Ptr& socket);
    void dispatchPacket();
    USBResult receiveReply(const CT<USBICommRequest>::Ptr& request, const Packet& reply);

    mutable QMutex m_lock;
    bool m_stop = false;
    CT<USBISocket>::Ptr m_pTargetSocket;
    CT<USBISocket>::Ptr m_pPendingSocket;
    QMap<int, QPointer<QObject>> m_streamReceivers;
    QPointer<QObject> m_errorHandler;
    QVector<RequestPackage> m_queue; // newest at the front
    QMap<int, CT<USBICommRequest>::Ptr> m_awaitingReplies;
    CT<unsigned char>::Vector m_currentPacketHeaderData;
    Packet m_currentPacket;
    QMap<int, Packet> m_receivedReplies;
    int m_sleepPeriod = 5000;
    IDirectPacketHandler* m_pDirectPacketHandler = nullptr;
    IDirectStreamHandler* m_pDirectStreamHandler = nullptr;

    // Worker bookkeeping, under the lock: set when a start is decided and
    // cleared by the worker in the same critical section in which it decides
    // to end, so a request queued at any moment is either seen by a running
    // worker or starts a new one.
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
