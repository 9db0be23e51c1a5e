#pragma once

#include "CT.h"
#include "OrvelTraits.h"
#include "Properties.h"

class OrvelDriverOffsetSettingsTraits
{
public:
    enum Property {
        Offset = 0
    };
};

// An offset value for the camera, with the ADC gain appended on (20,1).
class OrvelDriverOffsetSettings : public OrvelDriverOffsetSettingsTraits,
                                  public Properties<OrvelDriverOffsetSettingsTraits>
{
public:
    OrvelDriverOffsetSettings();
    explicit OrvelDriverOffsetSettings(int offset);
    OrvelDriverOffsetSettings(const OrvelDriverOffsetSettings& other) = default;
    OrvelDriverOffsetSettings& operator=(const OrvelDriverOffsetSettings& other) = default;

    // The offset's low 16 bits, little-endian, then the gain byte on (20,1).
    CT<unsigned char>::Vector toRawData(const USBDeviceDescriptor& descriptor, OrvelTraits::ADCGain gain) const;

    // The length of the record toRawData builds for the model: 3 on (20,1),
    // otherwise 2.
    static int getExpectedReturnDataCount(const USBDeviceDescriptor& descriptor);
};
