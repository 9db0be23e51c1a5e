#pragma once

#include <QObject>
#include <QPointer>

#include "CT.h"
#include "USBICommRequest.h"
#include "USBISocket.h"
#include "USBResult.h"

// A request/reply protocol over one socket, with a worker thread that performs
// queued requests in order and reads what the device sends between them.
//
// Thread rule. Three parties use a protocol:
// - its owner (the device driver, through USBDriver), on one thread at a
//   time: it binds and detaches the socket, sets the direct packet handler,
//   starts and stops the worker, waits for the queue, and performs requests
//   synchronously;
// - any thread, at any time: queueRequest, clearQueue, the queries and the
//   receiver, error-handler, stream-handler and sleep-period setters, which
//   take the protocol's lock;
// - the worker thread, which performs the queue and reads between requests,
//   and calls the direct handlers.
// The reply bookkeeping belongs to one thread at a time: performRequest runs
// on the calling thread and must not overlap a running worker on the same
// protocol (queue the request instead while one runs). Nothing that waits for
// the worker (stopThread, setTargetSocket, waitForRequestQueue) may be called
// on the worker itself, that is from a direct handler of the same protocol.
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
    // packets directly, in place of the protocol's Qt events. Implemented by
    // the camera and PD drivers.
    //
    // Thread rule: called on the worker thread (handleDataStream and
    // isDataStream also on the thread of a synchronous performRequest, which
    // reads what arrives before its reply). The implementation guards its own
    // state against the owner's thread. handlePackage, handleDataStream and
    // isDataStream run without the protocol's lock: they may queue requests
    // (on this or another protocol) and query the protocol, but must not
    // perform requests on it, wait for its queue, stop it or detach it.
    // handleError runs with the protocol's lock held and must not call the
    // protocol at all; it only records the error. It also runs on a thread
    // whose request could not start a worker (the system could not create
    // the thread). Every call returns promptly: the worker performs nothing
    // else meanwhile.
    class IDirectPacketHandler
    {
    public:
        virtual ~IDirectPacketHandler() = default;
        // A queued request was performed; result is its final result.
        virtual void handlePackage(const RequestPackage& package, USBResult result) = 0;
        // Reading failed; the worker has closed its socket and ends. Or an
        // allocation on the worker failed (error.isOutOfMemory()): a packet
        // read or a delivery was lost, the worker goes on with its socket;
        // or no worker could be started (the same error), and the queued
        // requests wait for the next start.
        virtual void handleError(USBResult error, const QPointer<QObject>& errorHandler) = 0;
        virtual void handleDataStream(int packetID, const CT<unsigned char>::Vector& data) = 0;
        virtual bool isDataStream(int packetID) const = 0;
    };

    // Reads the socket itself in place of the protocol's packet reader.
    // Implemented by the camera driver for its USB communications test.
    //
    // Thread rule: handleSocket is called on the worker thread, once per
    // cycle after the queue was performed, without the protocol's lock, with
    // the worker's own copy of the socket, which it may read and write. It
    // follows the same limits as IDirectPacketHandler and returns promptly:
    // queued requests, stopThread and a detach wait until it returns. A
    // USBResult it throws ends the worker like a read failure (socket closed,
    // error reported).
    class IDirectStreamHandler
    {
    public:
        virtual ~IDirectStreamHandler() = default;
        virtual void handleSocket(CT<USBISocket>::Ptr socket) = 0;
    };

    virtual ~USBIProtocol() = default;

    // Any thread; the worker takes the new period from its next cycle.
    virtual void setSleepPeriod(int microseconds) = 0;
    // Any thread.
    virtual bool isRunning() const = 0;
    // Any thread.
    virtual void registerPacketStreamingReceiver(int packetID, QObject* receiver) = 0;
    virtual void removePacketStreamingReceiver(int packetID) = 0;
    virtual void registerErrorHandler(QObject* handler) = 0;
    // The owner, while no worker runs (refused otherwise): the worker reads
    // the handler without the lock.
    virtual void setDirectPacketHandlerMode(IDirectPacketHandler* handler) = 0;
    // Any thread; may change while the worker runs.
    virtual void setDirectStreamHandlerMode(IDirectStreamHandler* handler) = 0;
    // Any thread; starts the worker when a socket is bound and none runs.
    virtual void startThread() = 0;
    // The owner, never the worker: waits until the worker it stopped has
    // ended. Requests still queued then wait for the next start.
    virtual void stopThread() = 0;
    // Any thread.
    virtual CT<USBISocket>::Ptr getTargetSocket() const = 0;
    // The owner, while no worker runs on this protocol: performs the request
    // on the calling thread and returns its final result.
    virtual USBResult performRequest(CT<USBICommRequest>::Ptr request) = 0;
    // Any thread, the worker's handlers included; starts the worker when a
    // socket is bound.
    virtual void queueRequest(CT<USBICommRequest>::Ptr request, QObject* receiver) = 0;
    // Any thread; the dropped requests stay unhandled.
    virtual void clearQueue() = 0;
    // Any thread; true once every queued request was performed and delivered.
    virtual bool isRequestQueueEmpty() const = 0;
    // The owner, never the worker: returns when the queue is empty, or when
    // no worker runs to empty it.
    virtual void waitForRequestQueue() const = 0;
    // The owner, never the worker. Binding takes a clone of the socket;
    // detaching (an empty pointer) ends the worker, waiting a bounded time,
    // and drops the queue.
    virtual void setTargetSocket(CT<USBISocket>::Ptr socket) = 0;
};
