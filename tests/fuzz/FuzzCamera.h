#pragma once

// Camera models and firmware as a fuzz input picks them: one of the known
// models or any other descriptor, any firmware version.

#include "FuzzInput.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverSensorConfiguration.h"
#include "OrvelTraits.h"
#include "USBSerialNumber.h"

inline USBDeviceDescriptor fuzzDescriptor(FuzzInput& input)
{
    const USBDeviceDescriptor known[] = {OrvelTraits::Device_5_1,  OrvelTraits::Device_11_1,
                                         OrvelTraits::Device_12_1, OrvelTraits::Device_13_1,
                                         OrvelTraits::Device_18_1, OrvelTraits::Device_18_2,
                                         OrvelTraits::Device_20_1, OrvelTraits::Device_24_1};
    const int count = int(sizeof(known) / sizeof(known[0]));
    const int pick = input.choice(count + 1);
    if (pick < count)
        return known[pick];
    const int deviceID = input.byte();
    return USBDeviceDescriptor(deviceID, input.byte());
}

inline USBFirmwareVersion fuzzFirmware(FuzzInput& input)
{
    const int major = input.byte();
    return USBFirmwareVersion(major, input.byte());
}

// The serial number of a camera of that descriptor, as the bridge reports it.
inline USBSerialNumber fuzzSerialNumber(const USBDeviceDescriptor& descriptor)
{
    return USBSerialNumber(USBSerialNumber::ModeP, USBSerialNumber::RtsCtsFlowControl, descriptor.deviceID,
                           descriptor.version, 1);
}

// A camera whose sensor reports the given pixel count (models that take it
// from the sensor), as a connection builds it; usable or not.
inline OrvelDriverCameraInfo fuzzCameraInfo(const USBDeviceDescriptor& descriptor,
                                            const USBFirmwareVersion& firmware, int pixelCount)
{
    OrvelDriverSensorConfiguration sensor;
    sensor.setProperty(OrvelDriverSensorConfiguration::PixelCount, pixelCount);
    return OrvelDriverCameraInfo(fuzzSerialNumber(descriptor), firmware, sensor);
}
