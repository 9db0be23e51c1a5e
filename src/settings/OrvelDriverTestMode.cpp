#include "OrvelDriverTestMode.h"

#include "OrvelRawValue.h"

namespace {

// What one generation of the test-mode byte carries.
struct TestModeByte
{
    int highestDACMode; // DAC modes 1..highest are sent as they are, others as 0
    unsigned char testFlagBit;
    unsigned char usbCommsTestBit;
};

const TestModeByte s_current18 = {4, 0x08, 0x10}; // (18,x) from firmware major 5
const TestModeByte s_early18 = {3, 0x04, 0x00};   // (18,x) up to firmware major 4
const TestModeByte s_otherModels = {1, 0x00, 0x00};

} // namespace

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
    const bool is18 = descriptor == OrvelTraits::Device_18_1 || descriptor == OrvelTraits::Device_18_2;
    const TestModeByte& layout =
        !is18 ? s_otherModels : (firmwareVersion.majorVersion > 4 ? s_current18 : s_early18);

    const int mode = getProperty(DACMode).toInt();
    unsigned char byte = (mode >= 1 && mode <= layout.highestDACMode) ? static_cast<unsigned char>(mode) : 0;
    if (OrvelRawValue::flag(getProperty(TestFlag)))
        byte |= layout.testFlagBit;
    if (OrvelRawValue::flag(getProperty(USBCommsTest)))
        byte |= layout.usbCommsTestBit;
    return CT<unsigned char>::Vector{byte};
}
