#include "USBPacketProtocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "OrvelAssert.h"
#include "ThreadStart.h"
#include "USBPacketErrorEvent.h"
#include "USBPacketStreamEvent.h"
#include "USBRequestEvent.h"
#include "USBUtils.h"

namespace {
constexpr unsigned char FramedPacketType = 0x05;
constexpr unsigned char ShortPacketType = 0x07;
constexpr int FramedHeaderSize = 8;
constexpr int ShortHeaderSize = 2;
constexpr int ReplyPollMs = 2;
constexpr int QueuePollMs = 1;

USBResult error(const char* text)
{
    return USBResult(QString::fromLatin1(text), USBResult::Error);
}

// Reads off and drops `count` bytes without a buffer from the heap.
void discardBytes(USBISocket& socket, int count)
{
    unsigned char sink[256];
    while (count > 0) {
        const int n = std::min(count, int(sizeof sink));
        socket.readRawBytes(sink, n);
        count -= n;
    }
}
} // namespace

USBPacketProtocol::USBPacketProtocol()
{
    // Hosts expect the process-wide generator seeded with this value once a
    // protocol exists; nothing in the library draws from it.
    std::srand(1420);
}

USBPacketProtocol::~USBPacketProtocol()
{
    // Owners detach first; this only guards against destroying a running
    // thread, which Qt treats as fatal.
    {
        QMutexLocker locker(&m_lock);
        m_pPendingSocket.reset();
        m_stop = true;
    }
    QThread::wait();
}

void USBPacketProtocol::setSleepPeriod(int microseconds)
{
    QMutexLocker locker(&m_lock);
    m_sleepPeriod = microseconds;
}

bool USBPacketProtocol::isRunning() const
{
    QMutexLocker locker(&m_lock);
    return m_workerActive;
}

void USBPacketProtocol::registerPacketStreamingReceiver(int packetID, QObject* receiver)
{
    QMutexLocker locker(&m_lock);
    m_streamReceivers.insert(packetID, QPointer<QObject>(receiver));
}

void USBPacketProtocol::removePacketStreamingReceiver(int packetID)
{
    QMutexLocker locker(&m_lock);
    m_streamReceivers.remove(packetID);
}

void USBPacketProtocol::registerErrorHandler(QObject* handler)
{
    QMutexLocker locker(&m_lock);
    m_errorHandler = handler;
}

void USBPacketProtocol::setDirectPacketHandlerMode(IDirectPacketHandler* handler)
{
    // The worker reads the handler without the lock, so it may only change
    // while no worker runs; a change under a running worker is refused.
    QMutexLocker locker(&m_lock);
    if (m_workerActive)
        return;
    m_pDirectPacketHandler = handler;
}

void USBPacketProtocol::setDirectStreamHandlerMode(IDirectStreamHandler* handler)
{
    QMutexLocker locker(&m_lock);
    m_pDirectStreamHandler = handler;
}

void USBPacketProtocol::startThread()
{
    int priority = 0;
    {
        QMutexLocker locker(&m_lock);
        if (!m_pPendingSocket || !claimWorkerLocked())
            return;
        priority = m_pPendingSocket->getThreadPriority();
    }
    launchWorker(priority);
}

void USBPacketProtocol::stopThread()
{
    ORVEL_ASSERT_X(!onWorkerThread(), "stopThread must not be called on the protocol's own worker");
    quint64 generation = 0;
    {
        QMutexLocker locker(&m_lock);
        if (!m_workerActive)
            return;
        m_stop = true;
        generation = m_workerGeneration;
    }
    // Only the worker that was stopped is waited for: a request queued from
    // another thread once it has ended starts a new one, which would
    // otherwise keep this call waiting for as long as it runs.
    for (;;) {
        {
            QMutexLocker locker(&m_lock);
            if (m_workerGeneration != generation)
                return;
            if (!m_workerActive) {
                m_stop = false;
                return;
            }
        }
        QThread::msleep(QueuePollMs);
    }
}

CT<USBISocket>::Ptr USBPacketProtocol::getTargetSocket() const
{
    QMutexLocker locker(&m_lock);
    return m_pTargetSocket;
}

void USBPacketProtocol::queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver)
{
    RequestPackage package;
    package.id = static_cast<int>(request->getID());
    package.pRequest = request;
    package.receiver = receiver;

    int priority = 0;
    {
        // Inserting and deciding whether a worker must start happen in one
        // step, so a worker that is just ending cannot strand the request.
        QMutexLocker locker(&m_lock);
        m_queue.prepend(package);
        if (!m_pPendingSocket || !claimWorkerLocked())
            return;
        priority = m_pPendingSocket->getThreadPriority();
    }
    launchWorker(priority);
}

void USBPacketProtocol::clearQueue()
{
    QMutexLocker locker(&m_lock);
    m_queue.clear();
}

bool USBPacketProtocol::isRequestQueueEmpty() const
{
    // Entries stay queued until they were performed and delivered, and a
    // worker never ends while requests wait on a usable socket; an empty queue
    // therefore means nothing is waiting or being performed.
    QMutexLocker locker(&m_lock);
    return m_queue.isEmpty();
}

void USBPacketProtocol::waitForRequestQueue() const
{
    ORVEL_ASSERT_X(!onWorkerThread(), "waitForRequestQueue must not be called on the protocol's own worker");
    // Requests that no worker will perform (none bound, or the worker was
    // stopped) wait for the next start; waiting for them would not end.
    while (hasQueueToDrain())
        QThread::msleep(QueuePollMs);
}

void USBPacketProtocol::setTargetSocket(CT<USBISocket>::Ptr socket)
{
    ORVEL_ASSERT_X(!onWorkerThread(), "setTargetSocket must not be called on the protocol's own worker");
    if (socket) {
        CT<USBISocket>::Ptr pending = socket->clone();
        {
            QMutexLocker locker(&m_lock);
            m_pPendingSocket = pending;
            if (!m_workerActive)
                m_pTargetSocket = pending;
        }
        pending->configurePacketStreamTimeouts();
        int priority = 0;
        {
            QMutexLocker locker(&m_lock);
            if (m_queue.isEmpty() || m_pPendingSocket != pending || !claimWorkerLocked())
                return;
            priority = pending->getThreadPriority();
        }
        launchWorker(priority);
        return;
    }

    int detachTimeoutMs = 0;
    {
        QMutexLocker locker(&m_lock);
        m_pPendingSocket.reset();
        detachTimeoutMs = m_detachTimeoutMs;
    }
    // The worker ends at its next check; a reply wait or a device read bounds
    // how long that takes.
    QDeadlineTimer deadline(detachTimeoutMs);
    while (isRunning() && !deadline.hasExpired())
        QThread::msleep(QueuePollMs);

    QMutexLocker locker(&m_lock);
    m_queue.clear();
    if (m_workerActive) {
        // Still busy: the read state belongs to the worker, which clears it
        // and closes its socket itself when it lets go of it.
        m_pOrphanedSocket = m_pTargetSocket;
        return;
    }
    m_pTargetSocket.reset();
    clearReadStateLocked();
}

void USBPacketProtocol::setReplyTimeout(int milliseconds)
{
    QMutexLocker locker(&m_lock);
    m_replyTimeoutMs = milliseconds;
}

void USBPacketProtocol::setDetachTimeout(int milliseconds)
{
    QMutexLocker locker(&m_lock);
    m_detachTimeoutMs = milliseconds;
}

void USBPacketProtocol::setMaxBytesPerReadPass(int bytes)
{
    QMutexLocker locker(&m_lock);
    m_maxBytesPerReadPass = bytes;
}

void USBPacketProtocol::syncTargetLocked()
{
    // A detach that gave up waiting left the closing of the channel to the
    // worker, the only one still using it; it lets go of it here.
    if (m_pOrphanedSocket && m_pOrphanedSocket != m_pPendingSocket) {
        m_pOrphanedSocket->close();
        m_pOrphanedSocket.reset();
    }
    m_pTargetSocket = m_pPendingSocket;
}

bool USBPacketProtocol::holdSocketOrFinishLocked()
{
    syncTargetLocked();
    if (m_pTargetSocket)
        return true;
    finishWorkerLocked();
    return false;
}

bool USBPacketProtocol::claimWorkerLocked()
{
    if (m_workerActive)
        return false;
    m_workerActive = true;
    ++m_workerGeneration;
    m_stop = false;
    return true;
}

void USBPacketProtocol::launchWorker(int priority)
{
    // A worker that has decided to end may still be leaving run(); the
    // QThread must have finished before it can start again.
    QThread::wait();
    quint64 generation = 0;
    {
        // The claim is this call's until the worker runs: no other worker
        // can be claimed meanwhile.
        QMutexLocker locker(&m_lock);
        generation = m_workerGeneration;
    }
    // A thread the system could not create (its resources ran out) gives
    // its claim back, since no worker would ever end it and a stop or a
    // detach would wait for it for ever, and the owner learns of it as the
    // out-of-memory error. The queued requests wait for the next start.
    if (!startQThread(*this, static_cast<QThread::Priority>(priority))) {
        QMutexLocker locker(&m_lock);
        // A worker that ran, ended and was claimed again in between is not
        // this call's to give back.
        if (m_workerActive && m_workerGeneration == generation) {
            finishWorkerLocked();
            reportErrorLocked(USBResult::outOfMemory());
        }
    }
}

void USBPacketProtocol::finishWorkerLocked()
{
    if (!m_pPendingSocket) {
        syncTargetLocked();
        clearReadStateLocked();
    }
    m_workerActive = false;
}

bool USBPacketProtocol::onWorkerThread() const
{
    return QThread::currentThread() == static_cast<const QThread*>(this);
}

bool USBPacketProtocol::hasQueueToDrain() const
{
    QMutexLocker locker(&m_lock);
    return m_workerActive && !m_queue.isEmpty();
}

void USBPacketProtocol::clearReadStateLocked()
{
    m_currentPacketHeaderData.clear();
    m_currentPacket = Packet();
    m_awaitingReplies.clear();
    m_receivedReplies.clear();
}

void USBPacketProtocol::run()
{
    try {
        for (;;) {
            int sleepPeriod = 0;
            if (!beginCycle(sleepPeriod) || !performQueuedRequests())
                return;
            CT<USBISocket>::Ptr socket;
            IDirectStreamHandler* streamHandler = nullptr;
            const ReadStep step = takeSocketForReading(socket, streamHandler);
            if (step == ReadStep::End)
                return;
            if (step == ReadStep::Read && !readIncoming(socket, streamHandler, sleepPeriod))
                return;
        }
    } catch (const std::bad_alloc&) {
        // Requests, deliveries and reads each deal with a failed allocation
        // themselves; one anywhere else in the cycle ends the worker, which
        // the next queued request starts again. It must not end the process.
        QMutexLocker locker(&m_lock);
        reportErrorLocked(USBResult::outOfMemory());
        finishWorkerLocked();
    } catch (...) {
        // Nor must anything else a handler threw: it ends the worker the
        // same way.
        QMutexLocker locker(&m_lock);
        reportErrorLocked(USBResult(QStringLiteral("Internal error."), USBResult::Error));
        finishWorkerLocked();
    }
}

bool USBPacketProtocol::beginCycle(int& sleepPeriod)
{
    QMutexLocker locker(&m_lock);
    if (!holdSocketOrFinishLocked())
        return false;
    if (m_stop) {
        finishWorkerLocked();
        return false;
    }
    sleepPeriod = m_sleepPeriod;
    return true;
}

bool USBPacketProtocol::performQueuedRequests()
{
    // Requests queued while this runs are performed in the same pass.
    for (;;) {
        RequestPackage package;
        {
            QMutexLocker locker(&m_lock);
            if (!holdSocketOrFinishLocked())
                return false;
            if (m_queue.isEmpty())
                return true;
            package = m_queue.last();
        }
        const USBResult result = performRequest(package.pRequest);
        deliver(package, result);
        QMutexLocker locker(&m_lock);
        // clearQueue may have dropped the entry meanwhile; newer entries
        // only ever go to the front.
        if (!m_queue.isEmpty() && m_queue.last().pRequest == package.pRequest)
            m_queue.removeLast();
    }
}

USBPacketProtocol::ReadStep USBPacketProtocol::takeSocketForReading(CT<USBISocket>::Ptr& socket,
                                                                    IDirectStreamHandler*& streamHandler)
{
    QMutexLocker locker(&m_lock);
    if (!holdSocketOrFinishLocked())
        return ReadStep::End;
    socket = m_pTargetSocket;
    streamHandler = m_pDirectStreamHandler;
    if (socket->isOpened())
        return ReadStep::Read;
    // Closed after an earlier failure: requests queued since are still
    // performed (and fail), nothing is read.
    if (m_queue.isEmpty()) {
        finishWorkerLocked();
        return ReadStep::End;
    }
    return ReadStep::SkipRead;
}

bool USBPacketProtocol::readIncoming(const CT<USBISocket>::Ptr& socket, IDirectStreamHandler* streamHandler,
                                     int sleepPeriod)
{
    qint64 bytesRead = 0;
    try {
        if (streamHandler)
            streamHandler->handleSocket(socket);
        else
            bytesRead = readPackets(socket);
    } catch (const USBResult& failure) {
        // The channel is closed; what is still queued is performed (and
        // fails) before the worker ends, so no request is left waiting.
        QMutexLocker locker(&m_lock);
        socket->close();
        reportErrorLocked(failure);
        if (m_queue.isEmpty()) {
            finishWorkerLocked();
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        // The packet in hand is lost, but it was read off whole, so the
        // channel stays in step and open: the owner learns of the loss and
        // the worker goes on.
        QMutexLocker locker(&m_lock);
        reportErrorLocked(USBResult::outOfMemory());
        return true;
    }

    // The pause is for polling an idle device: while the device is
    // streaming, the next cycle starts at once (it still performs the
    // queue first); the pause follows the first pass that finds nothing.
    if (bytesRead == 0 && sleepPeriod > 0)
        QThread::usleep(static_cast<unsigned long>(sleepPeriod));
    return true;
}

void USBPacketProtocol::deliver(const RequestPackage& package, const USBResult& result)
{
    try {
        if (m_pDirectPacketHandler) {
            m_pDirectPacketHandler->handlePackage(package, result);
            return;
        }
        if (package.receiver)
            QCoreApplication::postEvent(package.receiver.data(), new USBRequestEvent(package.pRequest, result),
                                        0);
    } catch (const std::bad_alloc&) {
        // The request was performed and is done with; what its delivery
        // could not complete is reported instead.
        QMutexLocker locker(&m_lock);
        reportErrorLocked(USBResult::outOfMemory());
    }
}

void USBPacketProtocol::reportErrorLocked(const USBResult& failure)
{
    if (m_pDirectPacketHandler) {
        m_pDirectPacketHandler->handleError(failure, m_errorHandler);
        return;
    }
    if (!m_errorHandler)
        return;
    try {
        QCoreApplication::postEvent(m_errorHandler.data(),
                                    new USBPacketErrorEvent(USBPacketErrorEvent::ReadFailed, failure), 0);
    } catch (const std::bad_alloc&) {
        // No event can be made while memory is exhausted; the receiver
        // meets the failure through the requests that fail after it.
    }
}

USBResult USBPacketProtocol::performRequest(CT<USBICommRequest>::Ptr request)
{
    // The reply maps and packet buffers have one owner at a time; the
    // caller's thread may take them only while no worker runs.
    ORVEL_ASSERT_X(
        onWorkerThread() || !isRunning(),
        "performRequest must not overlap the protocol's running worker; queue the request instead");
    int replyTimeoutMs = 0;
    const CT<USBISocket>::Ptr socket = takeSocketForRequest(replyTimeoutMs);
    USBResult result;
    if (!socket) {
        result = error("Invalid communication handle.");
    } else {
        try {
            result = request->isIMInstruction() ? writeImmediate(*socket, *request)
                                                : exchange(socket, request, replyTimeoutMs);
        } catch (const USBResult& failure) {
            result = failure;
        } catch (const std::bad_alloc&) {
            result = USBResult::outOfMemory();
        }
    }
    request->setHandled(result);
    return result;
}

CT<USBISocket>::Ptr USBPacketProtocol::takeSocketForRequest(int& replyTimeoutMs)
{
    QMutexLocker locker(&m_lock);
    syncTargetLocked();
    replyTimeoutMs = m_replyTimeoutMs;
    return m_pTargetSocket;
}

USBResult USBPacketProtocol::writeImmediate(USBISocket& socket, USBICommRequest& request)
{
    socket.writeByte(request.getInstructionCode());
    socket.writeVector(request.getSendData());
    return USBResult();
}

USBResult USBPacketProtocol::exchange(const CT<USBISocket>::Ptr& socket,
                                      const CT<USBICommRequest>::Ptr& request, int replyTimeoutMs)
{
    writeFrame(*socket, *request);
    const int id = static_cast<int>(request->getID());
    USBResult result;
    try {
        m_awaitingReplies.insert(id, request);
        result = awaitReply(socket, request, replyTimeoutMs);
    } catch (const USBResult& failure) {
        result = failure;
    } catch (const std::bad_alloc&) {
        result = USBResult::outOfMemory();
    }
    // However the wait ended, a late reply to this ID is dropped.
    m_awaitingReplies.remove(id);
    return result;
}

void USBPacketProtocol::writeFrame(USBISocket& socket, USBICommRequest& request)
{
    const CT<unsigned char>::Vector payload = request.getSendData();
    // The length field has 16 bits; a longer payload would be cut short on
    // the wire and the device would read the rest as new packets.
    if (payload.size() > MaxPayloadSize)
        throw error("Request payload exceeds 65535 bytes.");

    CT<unsigned char>::Vector frame;
    frame.reserve(FramedHeaderSize + payload.size());
    frame.append(FramedPacketType);
    USBUtils::appendUINT32(frame, request.getID());
    frame.append(request.getInstructionCode());
    USBUtils::appendUINT16(frame, static_cast<unsigned short>(payload.size()));
    frame += payload;
    socket.writeVector(frame);
}

USBResult USBPacketProtocol::awaitReply(const CT<USBISocket>::Ptr& socket,
                                        const CT<USBICommRequest>::Ptr& request, int replyTimeoutMs)
{
    const int id = static_cast<int>(request->getID());
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        Packet reply;
        if (takeReply(id, reply))
            return receiveReply(request, reply);
        try {
            readPackets(socket);
        } catch (const USBResult&) {
            // Whatever is left of a broken packet would be read as the start
            // of the next reply; drop it so the next request starts clean.
            socket->clearBuffers();
            throw;
        }
        if (m_receivedReplies.contains(id))
            continue;
        if (timer.elapsed() > replyTimeoutMs)
            return error("Communication timed out");
        QThread::msleep(ReplyPollMs);
    }
}

bool USBPacketProtocol::takeReply(int id, Packet& reply)
{
    auto found = m_receivedReplies.find(id);
    if (found == m_receivedReplies.end())
        return false;
    reply = found.value();
    m_receivedReplies.erase(found);
    return true;
}

USBResult USBPacketProtocol::receiveReply(const CT<USBICommRequest>::Ptr& request, const Packet& reply)
{
    const USBResult acknowledge = request->validateAcknowledge(reply.status);
    if (!acknowledge.isValid())
        return acknowledge;
    if (request->isCustomDataReceive()) {
        const USBResult custom = request->preformCustomDataReceive(reply.data);
        if (!custom.isValid())
            return custom;
    } else {
        if (reply.data.size() != request->getExpectedReturnDataCount())
            return error("Unexpected packet length.");
        request->setReceivedData(reply.data);
    }
    return USBResult();
}

qint64 USBPacketProtocol::readPackets(const CT<USBISocket>::Ptr& socket)
{
    int maxBytes = 0;
    {
        QMutexLocker locker(&m_lock);
        maxBytes = m_maxBytesPerReadPass;
    }
    try {
        if (socket->getInQCount() == 0)
            return 0;
        qint64 bytesRead = 0;
        for (;;) {
            readPacket(socket);
            bytesRead += m_currentPacketHeaderData.size() + m_currentPacket.length;
            dispatchPacket();
            m_currentPacketHeaderData.clear();
            if (!m_receivedReplies.isEmpty() || bytesRead >= maxBytes)
                return bytesRead;
            if (socket->getInQCount() == 0)
                return bytesRead;
        }
    } catch (...) {
        // A read failure or a failed allocation: the packet in hand is
        // dropped.
        m_currentPacketHeaderData.clear();
        m_currentPacket = Packet();
        m_awaitingReplies.clear();
        m_receivedReplies.clear();
        throw;
    }
}

void USBPacketProtocol::readPacket(const CT<USBISocket>::Ptr& socket)
{
    m_currentPacketHeaderData.resize(1);
    socket->readRawBytes(m_currentPacketHeaderData.data(), 1);
    const unsigned char type = m_currentPacketHeaderData[0];
    Packet& packet = m_currentPacket;
    packet.type = type;
    if (type == FramedPacketType) {
        m_currentPacketHeaderData.resize(FramedHeaderSize);
        socket->readRawBytes(m_currentPacketHeaderData.data() + 1, FramedHeaderSize - 1);
        packet.id = static_cast<int>(USBUtils::toUINT32(m_currentPacketHeaderData, 1));
        packet.status = m_currentPacketHeaderData[5];
        packet.length = USBUtils::toUINT16(m_currentPacketHeaderData, 6);
    } else if (type == ShortPacketType) {
        m_currentPacketHeaderData.resize(ShortHeaderSize);
        socket->readRawBytes(m_currentPacketHeaderData.data() + 1, ShortHeaderSize - 1);
        packet.id = 0;
        packet.status = 0;
        packet.length = m_currentPacketHeaderData[1];
    } else {
        throw error("Communication stream is corrupted.");
    }
    // The data buffer is reused while nobody else holds it; a handler or a
    // waiting request that kept the previous packet's data gets to keep it.
    // isDetached reads the share count relaxed, which does not order a
    // consumer thread's last reads of the previous packet (before it let go
    // of its copy) before the writes below. Taking and dropping a reference
    // here does: both are ordered read-modify-writes on that count.
    if (!packet.data.isDetached()) {
        packet.data = CT<unsigned char>::Vector();
    } else {
        const CT<unsigned char>::Vector ordering(packet.data);
        Q_UNUSED(ordering);
    }
    try {
        packet.data.resize(packet.length);
    } catch (const std::bad_alloc&) {
        // Read off all the same, so that the next read starts at the next
        // packet rather than inside this one.
        discardBytes(*socket, packet.length);
        throw;
    }
    socket->readRawBytes(packet.data.data(), packet.length);
}

void USBPacketProtocol::dispatchPacket()
{
    const Packet& packet = m_currentPacket;
    if (m_pDirectPacketHandler) {
        if (m_pDirectPacketHandler->isDataStream(packet.id))
            m_pDirectPacketHandler->handleDataStream(packet.id, packet.data);
        else if (m_awaitingReplies.contains(packet.id))
            m_receivedReplies.insert(packet.id, packet);
        return;
    }
    QMutexLocker locker(&m_lock);
    auto receiver = m_streamReceivers.constFind(packet.id);
    if (receiver != m_streamReceivers.constEnd()) {
        if (receiver.value())
            QCoreApplication::postEvent(receiver.value().data(),
                                        new USBPacketStreamEvent(packet.id, packet.data, USBResult()), 0);
    } else if (m_awaitingReplies.contains(packet.id)) {
        m_receivedReplies.insert(packet.id, packet);
    }
}
