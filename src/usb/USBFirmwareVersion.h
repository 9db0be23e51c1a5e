#pragma once

// Firmware version of a device as read from its bootloader user signature.
// Versions order lexicographically on (major, minor).
class USBFirmwareVersion
{
public:
    USBFirmwareVersion();
    USBFirmwareVersion(int major, int minor);

    int majorVersion;
    int minorVersion;
};

bool operator<(const USBFirmwareVersion& a, const USBFirmwareVersion& b);
bool operator<=(const USBFirmwareVersion& a, const USBFirmwareVersion& b);
bool operator>=(const USBFirmwareVersion& a, const USBFirmwareVersion& b);
bool operator>(const USBFirmwareVersion& a, const USBFirmwareVersion& b);
bool operator==(const USBFirmwareVersion& a, const USBFirmwareVersion& b);
bool operator!=(const USBFirmwareVersion& a, const USBFirmwareVersion& b);
