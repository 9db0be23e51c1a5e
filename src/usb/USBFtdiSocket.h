#pragma once

#include <QString>

#include <memory>

#include "USBFtdiHandle.h"
#include "USBISocket.h"

// The command channel of a bridge (or its only channel): requests, replies
// and, on single-channel chips, the stream. Configures the chip by its type
// when it opens.
class USBFtdiSocket : public USBISocket
{
public:
    enum Attribute {
        SerialLine = 1 // the serial-line channel of a two-channel bridge
    };

    // readBytes goes through a fixed buffer of this size; readAppendBytes
    // takes at most ReadAppendLimit bytes per call.
    static constexpr int ReadBufferSize = 4096;
    static constexpr int ReadAppendLimit = 10000;

    // With `listedSerialNumber` (the list entry's serial-number text) the
    // socket opens only the chip that answers with it, so a device list that
    // changed since it was read cannot hand it another device.
    explicit USBFtdiSocket(int socketNumber, const QString& listedSerialNumber = QString());
    USBFtdiSocket(const USBFtdiSocket& other);

    void setAttribute(Attribute attribute, bool on);
    bool hasAttribute(Attribute attribute) const;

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
    CT<unsigned char>::Vector readBytes(int count) override;
    void readRawBytes(unsigned char* buffer, int count) override;
    int readAppendBytes(CT<unsigned char>::Vector& data, int total) override;
    int getInQCount() const override;
    void configureHandshakeTimeouts() override;
    void configurePacketStreamTimeouts() override;
    // A command channel has no block credits: ignored.
    void setBlockSize(int size) override;

private:
    int m_attributes = 0;
    int m_socketNumber;
    QString m_listedSerialNumber;
    std::shared_ptr<USBFtdiHandle> m_pHandle;
    int m_threadPriority;
    int m_openedLatency = 0;
};
