#include "USBDriver.h"

#include <QThread>

#include <atomic>

#include "OrvelAssert.h"
#include "USBFtdiDevice.h"
#include "d2xx.h"

class USBDriver::USBDriver_Private
{
public:
    struct ProtocolUnit
    {
        CT<USBIProtocol>::Ptr m_protocol;
        QVector<CT<USBIProtocol>::Ptr> m_protocolStack;
    };

    // Callers use the fixed indices 0 and 1; an index without a protocol is
    // refused (an error result, or nothing for the forwarding setters).
    USBIProtocol* find(int socketIndex) const
    {
        if (socketIndex < 0 || socketIndex >= m_protocols.count())
            return nullptr;
        return m_protocols[socketIndex].m_protocol.get();
    }

    static void handOver(const CT<USBIProtocol>::Ptr& from, const CT<USBIProtocol>::Ptr& to);

    // Read by worker threads that queue follow-up requests while the owner
    // may close: the pointer itself is loaded and stored atomically.
    CT<USBDevice>::Ptr device() const { return std::atomic_load(&m_connectedDevice); }
    void setDevice(const CT<USBDevice>::Ptr& device) { std::atomic_store(&m_connectedDevice, device); }

    CT<USBDevice>::Ptr m_connectedDevice;
    QVector<ProtocolUnit> m_protocols;
};

namespace {
USBResult noDevice()
{
    return USBResult(QStringLiteral("No device is open"), USBResult::Error);
}

USBResult noProtocol()
{
    return USBResult(QStringLiteral("No protocol for this socket index"), USBResult::Error);
}
} // namespace

USBDriver::USBDriver(CT<USBIProtocol>::Ptr protocol) : m_pPrivate(std::make_unique<USBDriver_Private>())
{
    USBDriver_Private::ProtocolUnit unit;
    unit.m_protocol = protocol;
    m_pPrivate->m_protocols.append(unit);
}

USBDriver::USBDriver() : m_pPrivate(std::make_unique<USBDriver_Private>())
{
    m_pPrivate->m_protocols.append(USBDriver_Private::ProtocolUnit());
}

USBDriver::~USBDriver()
{
    closeDevice();
}

void USBDriver::reScan()
{
    FT_Rescan();
}

QVector<CT<USBDevice>::Ptr> USBDriver::getDevices(bool onlySupported) const
{
    return USBFtdiDevice::enumerate(onlySupported);
}

USBResult USBDriver::openDevice(CT<USBDevice>::Ptr device, int baudRate)
{
    if (m_pPrivate->device())
        return USBResult(QStringLiteral("Another device is already open"), USBResult::Error);
    if (!device || device->getSockets().isEmpty())
        return USBResult(QStringLiteral("Device has no channel"), USBResult::Error);

    const QVector<CT<USBISocket>::Ptr> sockets = device->getSockets();
    USBResult result;
    int opened = 0;
    for (const CT<USBISocket>::Ptr& socket : sockets) {
        result = socket->open(baudRate);
        if (!result.isValid())
            break;
        ++opened;
    }
    if (!result.isValid()) {
        // Only what this call opened is closed again: a socket that was
        // still open may belong to the worker of an earlier connection whose
        // detach wait ran out, and that worker closes it when it ends.
        for (int i = 0; i < opened; ++i)
            sockets[i]->close();
        return result;
    }

    m_pPrivate->setDevice(device);
    const int bound = std::min(sockets.count(), m_pPrivate->m_protocols.count());
    for (int i = 0; i < bound; ++i) {
        if (const CT<USBIProtocol>::Ptr& protocol = m_pPrivate->m_protocols[i].m_protocol)
            protocol->setTargetSocket(sockets[i]);
    }
    return USBResult();
}

void USBDriver::closeDevice()
{
    const CT<USBDevice>::Ptr device = m_pPrivate->device();
    if (!device)
        return;
    // Forgotten first: a worker's handler that queues a follow-up while the
    // units are detached one after the other is refused, instead of leaving
    // the request in a unit already detached, to be performed on the next
    // connection.
    m_pPrivate->setDevice(CT<USBDevice>::Ptr());
    const QVector<CT<USBISocket>::Ptr> sockets = device->getSockets();
    QVector<bool> handedOver(sockets.count(), false);
    for (int i = 0; i < m_pPrivate->m_protocols.count(); ++i) {
        const CT<USBIProtocol>::Ptr& protocol = m_pPrivate->m_protocols[i].m_protocol;
        if (!protocol)
            continue;
        protocol->clearQueue();
        protocol->setTargetSocket(CT<USBISocket>::Ptr());
        // A worker that outlived the bounded detach wait closes its socket
        // itself when it ends; closing it here would pull the handle out
        // from under it.
        if (i < sockets.count() && protocol->isRunning())
            handedOver[i] = true;
    }
    // What a worker queued after the device was forgotten but before it
    // ended goes as well.
    for (const auto& unit : m_pPrivate->m_protocols) {
        if (unit.m_protocol)
            unit.m_protocol->clearQueue();
    }
    for (int i = 0; i < sockets.count(); ++i) {
        if (!handedOver[i])
            sockets[i]->close();
    }
}

bool USBDriver::isConnected() const
{
    return static_cast<bool>(m_pPrivate->device());
}

CT<USBDevice>::Ptr USBDriver::getConnectedDevice() const
{
    return m_pPrivate->device();
}

USBDriverStatus USBDriver::getStatus() const
{
    const CT<USBDevice>::Ptr device = m_pPrivate->device();
    if (!device)
        return USBDriverStatus();
    return device->getPrimarySocket()->getStatus();
}

void USBDriver::clearBuffers()
{
    if (const CT<USBDevice>::Ptr device = m_pPrivate->device())
        device->clearBuffers();
}

void USBDriver::setProtocol(CT<USBIProtocol>::Ptr protocol, int socketIndex)
{
    ORVEL_ASSERT(socketIndex >= 0);
    while (m_pPrivate->m_protocols.count() <= socketIndex)
        m_pPrivate->m_protocols.append(USBDriver_Private::ProtocolUnit());
    m_pPrivate->m_protocols[socketIndex].m_protocol = protocol;
}

CT<USBIProtocol>::Ptr USBDriver::getProtocol(int socketIndex) const
{
    if (socketIndex < 0 || socketIndex >= m_pPrivate->m_protocols.count())
        return CT<USBIProtocol>::Ptr();
    return m_pPrivate->m_protocols[socketIndex].m_protocol;
}

void USBDriver::startAllProtocolThreads()
{
    for (const auto& unit : m_pPrivate->m_protocols) {
        if (unit.m_protocol)
            unit.m_protocol->startThread();
    }
}

USBResult USBDriver::performRequest(CT<USBICommRequest>::Ptr request, int socketIndex)
{
    if (!m_pPrivate->device())
        return noDevice();
    USBIProtocol* protocol = m_pPrivate->find(socketIndex);
    if (!protocol)
        return noProtocol();
    return protocol->performRequest(request);
}

USBResult USBDriver::queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver, int socketIndex)
{
    const CT<USBDevice>::Ptr device = m_pPrivate->device();
    if (!device)
        return noDevice();
    USBIProtocol* protocol = m_pPrivate->find(socketIndex);
    if (!protocol)
        return noProtocol();
    // No socket is bound to this unit on this device, so no worker would
    // ever perform the request.
    if (socketIndex >= device->getSockets().count())
        return USBResult(QStringLiteral("The open device has no channel for this socket index"),
                         USBResult::Error);
    protocol->queueRequest(request, receiver);
    return USBResult();
}

bool USBDriver::isRequestQueueEmpty() const
{
    if (!m_pPrivate->device())
        return true;
    // A queue counts while a worker runs to empty it. Requests left in a
    // stopped protocol wait for its next start; counting them would keep
    // every wait on the queues busy until then.
    for (const auto& unit : m_pPrivate->m_protocols) {
        if (unit.m_protocol && !unit.m_protocol->isRequestQueueEmpty() && unit.m_protocol->isRunning())
            return false;
    }
    return true;
}

void USBDriver::waitForRequestQueue() const
{
    while (!isRequestQueueEmpty())
        QThread::msleep(1);
}

void USBDriver::setSleepPeriod(int microseconds)
{
    for (const auto& unit : m_pPrivate->m_protocols) {
        if (unit.m_protocol)
            unit.m_protocol->setSleepPeriod(microseconds);
    }
}

void USBDriver::registerPacketStreamingReceiver(int packetID, QObject* receiver, int socketIndex)
{
    if (USBIProtocol* protocol = m_pPrivate->find(socketIndex))
        protocol->registerPacketStreamingReceiver(packetID, receiver);
}

void USBDriver::removePacketStreamingReceiver(int packetID, int socketIndex)
{
    if (USBIProtocol* protocol = m_pPrivate->find(socketIndex))
        protocol->removePacketStreamingReceiver(packetID);
}

void USBDriver::registerErrorHandler(QObject* handler, int socketIndex)
{
    if (USBIProtocol* protocol = m_pPrivate->find(socketIndex))
        protocol->registerErrorHandler(handler);
}

void USBDriver::setDirectPacketHandlerMode(USBIProtocol::IDirectPacketHandler* handler, int socketIndex)
{
    if (USBIProtocol* protocol = m_pPrivate->find(socketIndex))
        protocol->setDirectPacketHandlerMode(handler);
}

void USBDriver::setDirectStreamHandlerMode(USBIProtocol::IDirectStreamHandler* handler, int socketIndex)
{
    if (USBIProtocol* protocol = m_pPrivate->find(socketIndex))
        protocol->setDirectStreamHandlerMode(handler);
}

void USBDriver::USBDriver_Private::handOver(const CT<USBIProtocol>::Ptr& from, const CT<USBIProtocol>::Ptr& to)
{
    const bool wasRunning = from->isRunning();
    const CT<USBISocket>::Ptr socket = from->getTargetSocket();
    from->waitForRequestQueue();
    // The channel stays open for the next protocol: the old worker is
    // stopped first, so the detach never has to leave the closing to it.
    from->stopThread();
    from->setTargetSocket(CT<USBISocket>::Ptr());
    to->setTargetSocket(socket);
    if (wasRunning)
        to->startThread();
}

void USBDriver::pushProtocol(CT<USBIProtocol>::Ptr protocol, int socketIndex)
{
    if (!m_pPrivate->find(socketIndex) || !protocol)
        return;
    USBDriver_Private::ProtocolUnit& unit = m_pPrivate->m_protocols[socketIndex];
    m_pPrivate->handOver(unit.m_protocol, protocol);
    unit.m_protocolStack.append(unit.m_protocol);
    unit.m_protocol = protocol;
}

void USBDriver::popProtocol(int socketIndex)
{
    ORVEL_ASSERT(socketIndex >= 0 && socketIndex < m_pPrivate->m_protocols.count());
    USBDriver_Private::ProtocolUnit& unit = m_pPrivate->m_protocols[socketIndex];
    ORVEL_ASSERT(!unit.m_protocolStack.isEmpty());
    const CT<USBIProtocol>::Ptr previous = unit.m_protocolStack.takeLast();
    m_pPrivate->handOver(unit.m_protocol, previous);
    unit.m_protocol = previous;
}
