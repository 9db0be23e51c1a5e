#pragma once

#include "CT.h"
#include "OrvelTraits.h"
#include "Properties.h"
#include "USBFirmwareVersion.h"

class OrvelDriverTestModeTraits
{
public:
    enum Property {
        DACMode = 0,
        TestFlag = 1,
        USBCommsTest = 2
    };
};

// A DAC test mode and two test flags, sent to the camera as one byte whose
// bits depend on the model and firmware.
class OrvelDriverTestMode : public OrvelDriverTestModeTraits, public Properties<OrvelDriverTestModeTraits>
{
public:
    OrvelDriverTestMode();
    // Stores only the DAC mode; the flags stay absent and read as false.
    explicit OrvelDriverTestMode(OrvelTraits::DACMode mode);
    OrvelDriverTestMode(const OrvelDriverTestMode& other) = default;
    OrvelDriverTestMode& operator=(const OrvelDriverTestMode& other) = default;

    CT<unsigned char>::Vector toRawData(const USBDeviceDescriptor& descriptor,
                                        const USBFirmwareVersion& firmwareVersion) const;
};
