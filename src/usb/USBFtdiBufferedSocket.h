#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

#include "USBFtdiHandle.h"
#include "USBISocket.h"

// The FIFO stream channel of a two-channel bridge. The device may send only
// as many bytes as the host has granted: each one-byte acknowledge (0x00)
// grants one block. Reads never ask for more than the granted credit, and the
// next block is acknowledged only once the current one was read completely.
//
// The packet reader asks for a few bytes at a time (type, header, data); to
// keep up with the stream the socket takes what the chip already holds, up to
// the credit, in one read and serves the small reads from that.
//
// A purge empties the chip, so the credit and the bytes read ahead no longer
// match what the device will send. The protocol reads through a clone while
// the owner may purge through the device's own socket object, so every
// object of the channel starts over at its next read once it sees a purge
// it has not seen yet.
class USBFtdiBufferedSocket : public USBISocket
{
public:
    // `listedSerialNumber` as for USBFtdiSocket.
    explicit USBFtdiBufferedSocket(int socketNumber, const QString& listedSerialNumber = QString());
    // The copy shares the channel but gets its own (closed) read log.
    USBFtdiBufferedSocket(const USBFtdiBufferedSocket& other);
    ~USBFtdiBufferedSocket() override;

    // Grants the device one more block; throws when no block size is set.
    void writeACK();
    int getBlockSize() const;
    int getCredit() const;

    CT<USBISocket>::Ptr clone() const override;
    USBResult open(int baudRate) override;
    USBResult close() override;
    void reset() override;
    int getThreadPriority() const override;
    int getSocketNumber() const override;
    bool isOpened() const override;
    int getOpenedLatency() const override;
    USBDriverStatus getStatus() const override;
    void clearBuffers() override;
    void writeByte(unsigned char value) override;
    void writeVector(CT<unsigned char>::Vector data) override;
    // Not offered on a stream channel: both throw an error.
    CT<unsigned char>::Vector readBytes(int count) override;
    int readAppendBytes(CT<unsigned char>::Vector& data, int total) override;
    void readRawBytes(unsigned char* buffer, int count) override;
    int getInQCount() const override;
    void configureHandshakeTimeouts() override;
    void configurePacketStreamTimeouts() override;
    void setBlockSize(int size) override;

private:
    void grant() const;
    // Drops the credit and the bytes read ahead when the channel was purged
    // since this object last looked.
    void catchUpWithPurges() const;
    void startOver(quint64 purges) const;
    int takeBuffered(unsigned char* buffer, int count);
    void logRead(const unsigned char* buffer, int count);

    int m_socketNumber;
    QString m_listedSerialNumber;
    std::shared_ptr<USBFtdiHandle> m_pHandle;
    int m_threadPriority;
    int m_openedLatency = 0;
    // Set by the camera on the protocol's copy while its worker may read.
    std::atomic<int> m_blockSize{0};
    mutable int m_credit = 0;
    // Bytes read from the chip and not yet handed out: [m_readPos, m_readEnd)
    // of a buffer that grows to the largest credit and is reused.
    std::vector<unsigned char> m_readAhead;
    mutable int m_readPos = 0;
    mutable int m_readEnd = 0;
    // The channel's purge count that the credit and read-ahead belong to.
    mutable quint64 m_seenPurges = 0;
    std::unique_ptr<QFile> m_pLogFile;
};
