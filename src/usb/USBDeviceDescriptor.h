#pragma once

#include <QtGlobal>

// The (device ID, device version) pair that selects per-model behaviour.
// Used as a key of hash tables and ordered maps.
class USBDeviceDescriptor
{
public:
    USBDeviceDescriptor();
    USBDeviceDescriptor(int deviceID, int version);

    bool operator==(const USBDeviceDescriptor& other) const;
    bool operator!=(const USBDeviceDescriptor& other) const;
    bool operator<(const USBDeviceDescriptor& other) const;

    int deviceID;
    int version;
};

// Device 18 version 2 hashes as 1802 before the table's seed is mixed in.
uint qHash(const USBDeviceDescriptor& descriptor, uint seed = 0);
