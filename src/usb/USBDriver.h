#pragma once

#include <QObject>
#include <QVector>

#include <memory>

#include "CT.h"
#include "USBDevice.h"
#include "USBDriverStatus.h"
#include "USBICommRequest.h"
#include "USBIProtocol.h"
#include "USBResult.h"

// What a device driver uses to reach its hardware: enumerates devices, opens
// one, binds socket i of the open device to protocol i, routes requests by
// socket index, and closes the device again.
//
// Thread rule: takes no locks; its owner calls it from one thread at a time.
// A protocol's worker (through the driver's packet handler) may also call
// queueRequest, isConnected and isRequestQueueEmpty meanwhile. performRequest
// must not be used on a socket index whose worker runs (see USBIProtocol).
class USBDriver : public QObject
{
    Q_OBJECT

public:
    explicit USBDriver(CT<USBIProtocol>::Ptr protocol);
    USBDriver();
    ~USBDriver() override;

    void reScan();
    QVector<CT<USBDevice>::Ptr> getDevices(bool onlySupported) const;

    USBResult openDevice(CT<USBDevice>::Ptr device, int baudRate);
    void closeDevice();
    bool isConnected() const;
    CT<USBDevice>::Ptr getConnectedDevice() const;
    USBDriverStatus getStatus() const;
    void clearBuffers();

    void setProtocol(CT<USBIProtocol>::Ptr protocol, int socketIndex);
    CT<USBIProtocol>::Ptr getProtocol(int socketIndex) const;
    void startAllProtocolThreads();

    USBResult performRequest(CT<USBICommRequest>::Ptr request, int socketIndex);
    // Refused when the open device has no socket for the index.
    USBResult queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver, int socketIndex);
    // True when no protocol has a running worker with requests left to
    // perform; requests left in a stopped protocol wait for its next start.
    bool isRequestQueueEmpty() const;
    void waitForRequestQueue() const;
    void setSleepPeriod(int microseconds);

    void registerPacketStreamingReceiver(int packetID, QObject* receiver, int socketIndex);
    void removePacketStreamingReceiver(int packetID, int socketIndex);
    void registerErrorHandler(QObject* handler, int socketIndex);
    void setDirectPacketHandlerMode(USBIProtocol::IDirectPacketHandler* handler, int socketIndex);
    void setDirectStreamHandlerMode(USBIProtocol::IDirectStreamHandler* handler, int socketIndex);

    void pushProtocol(CT<USBIProtocol>::Ptr protocol, int socketIndex);
    void popProtocol(int socketIndex);

private:
    class USBDriver_Private;
    std::unique_ptr<USBDriver_Private> m_pPrivate;
};
