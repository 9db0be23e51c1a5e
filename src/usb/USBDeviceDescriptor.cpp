/*
 * Gives the descriptor equality, an order by device ID and then version for ordered maps, and a
 * hash for hash tables.
 */
#include "USBDeviceDescriptor.h"

#include <QHash>

USBDeviceDescriptor::USBDeviceDescriptor() : deviceID(0), version(0) {}

USBDeviceDescriptor::USBDeviceDescriptor(int deviceID, int version)
    : deviceID(deviceID), version(version)
{
}

bool USBDeviceDescriptor::operator==(const USBDeviceDescriptor& other) const
{
    return deviceID == other.deviceID && version == other.version;
}

bool USBDeviceDescriptor::operator!=(const USBDeviceDescriptor& other) const
{
    return !(*this == other);
}

bool USBDeviceDescriptor::operator<(const USBDeviceDescriptor& other) const
{
    if (deviceID != other.deviceID)
        return deviceID < other.deviceID;
    return version < other.version;
}

// Different pairs can share a hash, for example (17, 102) and (18, 2) both give 1802; equality
// still tells them apart.
uint qHash(const USBDeviceDescriptor& descriptor, uint seed)
{
    // Unsigned arithmetic: the hash of an out-of-range descriptor must not overflow.
    return qHash(uint(descriptor.deviceID) * 100u + uint(descriptor.version), seed);
}
