#pragma once

#include "CT.h"
#include "USBDriverStatus.h"
#include "USBResult.h"

// One channel of a bridge chip as the packet protocol sees it. I/O operations
// report failure by throwing a USBResult with validity Error; open and close
// return theirs.
class USBISocket
{
public:
    virtual ~USBISocket() = default;

    // A new socket object of the same class and field values that refers to
    // the same opened channel.
    virtual CT<USBISocket>::Ptr clone() const = 0;

    virtual USBResult open(int baudRate) = 0;
    // Closes the channel when open; always valid.
    virtual USBResult close() = 0;
    // When open: makes the device re-enumerate, then closes.
    virtual void reset() = 0;

    // Qt thread priority (QThread::Priority) for the worker that serves this
    // socket.
    virtual int getThreadPriority() const = 0;
    // Index of the channel in the D2XX device list.
    virtual int getSocketNumber() const = 0;
    virtual bool isOpened() const = 0;
    // The latency timer (ms) the chip was given when the channel was last
    // opened: how long it may hold back bytes that do not fill a USB packet.
    // The global latency applies only from the next open, so this is what
    // the chip does now. 0 before the first open.
    virtual int getOpenedLatency() const = 0;
    virtual USBDriverStatus getStatus() const = 0;
    virtual void clearBuffers() = 0;

    virtual void writeByte(unsigned char value) = 0;
    virtual void writeVector(CT<unsigned char>::Vector data) = 0;
    virtual CT<unsigned char>::Vector readBytes(int count) = 0;
    virtual void readRawBytes(unsigned char* buffer, int count) = 0;
    // Appends what is waiting, up to `total` bytes in `data`; returns the
    // number of bytes appended.
    virtual int readAppendBytes(CT<unsigned char>::Vector& data, int total) = 0;
    virtual int getInQCount() const = 0;

    virtual void configureHandshakeTimeouts() = 0;
    virtual void configurePacketStreamTimeouts() = 0;
    // Acknowledge block size of a block-credit channel.
    virtual void setBlockSize(int size) = 0;
};
