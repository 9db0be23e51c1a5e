#pragma once

#include <QString>
#include <QVector>

#include "CT.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"
#include "USBISocket.h"
#include "USBResult.h"
#include "USBSerialNumber.h"

// One attached bridge chip as the library sees it: the identity from the
// device list, the firmware version its bootloader reports, and one socket
// per channel (the primary socket first).
class USBDevice
{
public:
    // EEPROM contents written by configureUSB.
    struct Config
    {
        QString serialNumber;  // at most 15 characters are kept
        QString description;   // at most 63 characters are kept
        int maxPower = 100;    // mA
        bool selfPowered = false;
        bool remoteWakeup = false;
    };

    USBDevice();
    USBDevice(const USBDevice& other) = default;
    virtual ~USBDevice() = default;

    // Compares the identity, not the firmware version.
    bool operator==(const USBDevice& other) const;

    int getID() const;
    QString getDescription() const;
    QString getSerialNumberText() const;
    // Invalid when the list text does not follow the serial-number grammar.
    USBSerialNumber getSerialNumber() const;
    // Device ID and version as far as the serial number parsed.
    USBDeviceDescriptor getDescriptor() const;
    // Only an upper-case "KV" prefix marks one of our devices.
    bool isSupported() const;

    void setFirmwareVersion(const USBFirmwareVersion& version);
    USBFirmwareVersion getFirmwareVersion() const;

    virtual void reset() = 0;
    virtual void clearBuffers() = 0;
    virtual void close() = 0;
    virtual QVector<CT<USBISocket>::Ptr> getSockets() const = 0;
    virtual CT<USBISocket>::Ptr getSocket(int index) const = 0;
    virtual CT<USBISocket>::Ptr getPrimarySocket() const = 0;
    virtual QVector<CT<USBISocket>::Ptr> getSecondarySockets() const = 0;
    virtual void configureHandshakeTimeouts() = 0;
    virtual void configurePacketStreamTimeouts() = 0;
    virtual USBResult configureUSB(const Config& config) = 0;

protected:
    void setIdentity(int id, const QString& serialNumber, const QString& description);

private:
    int m_id = 0;
    QString m_serialNumber;
    QString m_description;
    USBFirmwareVersion m_firmwareVersion;
};
