#pragma once

#include <QObject>
#include <QPointer>

#include "CT.h"
#include "USBICommRequest.h"
#include "USBISocket.h"
#include "USBResult.h"

// A request/reply protocol over one socket, with a worker thread that performs
// queued requests in order and reads what the device sends between them.
class USBIProtocol
{
public:
    // One queued request.
    struct RequestPackage
    {
        int id = 0;
        CT<USBICommRequest>::Ptr pRequest;
        QPointer<QObject> receiver;
    };

    // Takes the results of queued requests, errors of the worker and stream
    // packets directly on the worker thread. handleError runs with the
    // protocol's lock held and must not call back into the protocol.
    class IDirectPacketHandler
    {
    public:
        virtual ~IDirectPacketHandler() = default;
        virtual void handlePackage(const RequestPackage& package, USBResult result) = 0;
        virtual void handleError(USBResult error, const QPointer<QObject>& errorHandler) = 0;
        virtual void handleDataStream(int packetID, const CT<unsigned char>::Vector& data) = 0;
        virtual bool isDataStream(int packetID) const = 0;
    };

    // Reads the socket itself in place of the protocol's packet reader.
    class IDirectStreamHandler
    {
    public:
        virtual ~IDirectStreamHandler() = default;
        virtual void handleSocket(CT<USBISocket>::Ptr socket) = 0;
    };

    virtual ~USBIProtocol() = default;

    virtual void setSleepPeriod(int microseconds) = 0;
    virtual bool isRunning() const = 0;
    virtual void registerPacketStreamingReceiver(int packetID, QObject* receiver) = 0;
    virtual void removePacketStreamingReceiver(int packetID) = 0;
    virtual void registerErrorHandler(QObject* handler) = 0;
    virtual void setDirectPacketHandlerMode(IDirectPacketHandler* handler) = 0;
    virtual void setDirectStreamHandlerMode(IDirectStreamHandler* handler) = 0;
    virtual void startThread() = 0;
    virtual void stopThread() = 0;
    virtual CT<USBISocket>::Ptr getTargetSocket() const = 0;
    virtual USBResult performRequest(CT<USBICommRequest>::Ptr request) = 0;
    virtual void queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver) = 0;
    virtual void clearQueue() = 0;
    virtual bool isRequestQueueEmpty() const = 0;
    virtual void waitForRequestQueue() const = 0;
    virtual void setTargetSocket(CT<USBISocket>::Ptr socket) = 0;
};
