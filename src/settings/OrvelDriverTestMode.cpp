/*
 * Builds the single test-mode byte sent to a camera. The DAC mode is the byte's base value, and
 * the two flags are ORed in at bits looked up per model descriptor and firmware version.
 */
#include "OrvelDriverTestMode.h"

#include "OrvelDriverCameraModel.h"
#include "OrvelRawValue.h"

OrvelDriverTestMode::OrvelDriverTestMode()
{
    setProperty(DACMode, 0);
    setProperty(TestFlag, false);
    setProperty(USBCommsTest, false);
}

OrvelDriverTestMode::OrvelDriverTestMode(OrvelTraits::DACMode mode)
{
    setProperty(DACMode, int(mode));
}

CT<unsigned char>::Vector OrvelDriverTestMode::toRawData(const USBDeviceDescriptor& descriptor,
                                                         const USBFirmwareVersion& firmwareVersion) const
{
    const OrvelDriverCameraModel::TestModeByte& layout =
        OrvelDriverCameraModel::lookup(descriptor).testModeByte.at(firmwareVersion);

    const int mode = getProperty(DACMode).toInt();
    // A mode outside [1, highestDACMode] of the layout is sent as 0. For example, with
    // highestDACMode 3, mode 5 gives 0 before the flags are added.
    unsigned char byte = (mode >= 1 && mode <= layout.highestDACMode) ? static_cast<unsigned char>(mode) : 0;
    if (OrvelRawValue::flag(getProperty(TestFlag)))
        byte |= layout.testFlagBit;
    if (OrvelRawValue::flag(getProperty(USBCommsTest)))
        byte |= layout.usbCommsTestBit;
    return CT<unsigned char>::Vector{byte};
}
