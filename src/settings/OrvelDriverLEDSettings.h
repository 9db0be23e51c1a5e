#pragma once

#include "CT.h"
#include "Properties.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"

class OrvelDriverLEDSettingsTraits
{
public:
    enum Property {
        LEDMode = 0,
        LEDValue = 1
    };
};

// Two LED values, one byte each, for every model and firmware.
class OrvelDriverLEDSettings : public OrvelDriverLEDSettingsTraits, public Properties<OrvelDriverLEDSettingsTraits>
{
public:
    static constexpr int s_rawDataSize = 2;

    OrvelDriverLEDSettings();
    // Precondition: exactly 2 bytes. Descriptor and firmware are not consulted.
    OrvelDriverLEDSettings(const CT<unsigned char>::Vector& data, const USBDeviceDescriptor& descriptor,
                           const USBFirmwareVersion& firmwareVersion);
    OrvelDriverLEDSettings(const OrvelDriverLEDSettings& other) = default;
    OrvelDriverLEDSettings& operator=(const OrvelDriverLEDSettings& other) = default;

    CT<unsigned char>::Vector toRawData(const USBDeviceDescriptor& descriptor,
                                        const USBFirmwareVersion& firmwareVersion) const;
};
