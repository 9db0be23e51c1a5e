/*
 * Holds the LED mode and value and maps them to and from a two-byte raw record, mode first. The
 * record is the same for every model and firmware, since the descriptor and firmware are never
 * read.
 */
#include "OrvelDriverLEDSettings.h"

#include "OrvelAssert.h"
#include "OrvelRawValue.h"

OrvelDriverLEDSettings::OrvelDriverLEDSettings()
{
    setProperty(LEDMode, 0);
    setProperty(LEDValue, 0);
}

OrvelDriverLEDSettings::OrvelDriverLEDSettings(const CT<unsigned char>::Vector& data, const USBDeviceDescriptor&,
                                               const USBFirmwareVersion&)
{
    ORVEL_ASSERT_X(data.count() == s_rawDataSize, "data.count() == 2");
    setProperty(LEDMode, int(data[0]));
    setProperty(LEDValue, int(data[1]));
}

CT<unsigned char>::Vector OrvelDriverLEDSettings::toRawData(const USBDeviceDescriptor&,
                                                            const USBFirmwareVersion&) const
{
    // Each property keeps only its low 8 bits, so 300 is sent as 44.
    return CT<unsigned char>::Vector{
        static_cast<unsigned char>(OrvelRawValue::integer(getProperty(LEDMode)) & 0xFF),
        static_cast<unsigned char>(OrvelRawValue::integer(getProperty(LEDValue)) & 0xFF)};
}
