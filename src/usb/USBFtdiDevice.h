#pragma once

#include <QVector>

#include "USBDevice.h"
#include "d2xx.h"

// A device on an FTDI bridge. An FT2232H lists its two channels separately;
// they become one device with the serial-line channel (B) as the primary
// socket and the FIFO stream channel (A) as the secondary one.
class USBFtdiDevice : public USBDevice
{
public:
    // One entry of the D2XX device list and its index there, which becomes
    // the socket number.
    struct Info
    {
        FT_DEVICE_LIST_INFO_NODE node;
        int index = 0;
    };

    USBFtdiDevice();
    USBFtdiDevice(const USBFtdiDevice& other) = default;

    void reset() override;
    void clearBuffers() override;
    void close() override;
    QVector<CT<USBISocket>::Ptr> getSockets() const override;
    CT<USBISocket>::Ptr getSocket(int index) const override;
    CT<USBISocket>::Ptr getPrimarySocket() const override;
    QVector<CT<USBISocket>::Ptr> getSecondarySockets() const override;
    void configureHandshakeTimeouts() override;
    void configurePacketStreamTimeouts() override;
    USBResult configureUSB(const Config& config) override;

    virtual CT<USBFtdiDevice>::Ptr clone() const;

    // The devices on the bus, in ascending location order; with
    // onlySupported, only those whose serial number marks them as ours.
    static QVector<CT<USBDevice>::Ptr> enumerate(bool onlySupported);
    // Groups list entries by location: the two channels of an FT2232H share
    // a location with the low four bits cleared; every other chip is a group
    // of its own kind at its own location. Entries with ID 0 are skipped.
    static QVector<QVector<Info>> groupInfoList(const QVector<Info>& infos);
    // One device from one group, or an empty pointer when the group does not
    // make a usable device.
    static CT<USBFtdiDevice>::Ptr createFromInfoGroup(const QVector<Info>& group);

private:
    template <typename Operation>
    void forEachSocket(Operation operation) const;

    QVector<CT<USBISocket>::Ptr> m_sockets;
};
