/*
 * Orders firmware versions by major number, then by minor number. Every other comparison is
 * derived from operator< or operator==.
 */
#include "USBFirmwareVersion.h"

// A default version is 0.0, which is below any version with a positive part.
USBFirmwareVersion::USBFirmwareVersion() : majorVersion(0), minorVersion(0) {}

USBFirmwareVersion::USBFirmwareVersion(int major, int minor)
    : majorVersion(major), minorVersion(minor)
{
}

bool operator<(const USBFirmwareVersion& a, const USBFirmwareVersion& b)
{
    if (a.majorVersion != b.majorVersion)
        return a.majorVersion < b.majorVersion;
    return a.minorVersion < b.minorVersion;
}

bool operator<=(const USBFirmwareVersion& a, const USBFirmwareVersion& b)
{
    return !(b < a);
}

bool operator>=(const USBFirmwareVersion& a, const USBFirmwareVersion& b)
{
    return b <= a;
}

bool operator>(const USBFirmwareVersion& a, const USBFirmwareVersion& b)
{
    return b < a;
}

bool operator==(const USBFirmwareVersion& a, const USBFirmwareVersion& b)
{
    return a.majorVersion == b.majorVersion && a.minorVersion == b.minorVersion;
}

bool operator!=(const USBFirmwareVersion& a, const USBFirmwareVersion& b)
{
    return !(a == b);
}
