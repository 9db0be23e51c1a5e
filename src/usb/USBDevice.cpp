/*
 * Implements the identity and firmware-version bookkeeping shared by the device types; derived
 * classes set the identity through setIdentity, and each serial-number query parses the stored
 * text anew through USBSerialNumber.
 */
#include "USBDevice.h"

USBDevice::USBDevice() = default;

bool USBDevice::operator==(const USBDevice& other) const
{
    return m_id == other.m_id && m_serialNumber == other.m_serialNumber && m_description == other.m_description;
}

int USBDevice::getID() const { return m_id; }

QString USBDevice::getDescription() const { return m_description; }

QString USBDevice::getSerialNumberText() const { return m_serialNumber; }

USBSerialNumber USBDevice::getSerialNumber() const { return USBSerialNumber(m_serialNumber); }

USBDeviceDescriptor USBDevice::getDescriptor() const { return getSerialNumber().getDeviceDescriptor(); }

// The test is case-sensitive, so a "kv" prefix is refused here, while the user-signature check
// lower-cases before testing.
bool USBDevice::isSupported() const { return m_serialNumber.startsWith(QLatin1String("KV")); }

void USBDevice::setFirmwareVersion(const USBFirmwareVersion& version) { m_firmwareVersion = version; }

USBFirmwareVersion USBDevice::getFirmwareVersion() const { return m_firmwareVersion; }

void USBDevice::setIdentity(int id, const QString& serialNumber, const QString& description)
{
    m_id = id;
    m_serialNumber = serialNumber;
    m_description = description;
}
