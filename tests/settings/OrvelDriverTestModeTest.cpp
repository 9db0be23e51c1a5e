/*
 * Checks the single byte OrvelDriverTestMode builds from its DAC mode, test flag and USB-test
 * flag, and what its constructors leave set. The layout of that byte depends on model and
 * firmware: the rows cover (18,x) from firmware 5, (18,x) up to firmware 4, and other models,
 * including (18,3), which is not handled as an (18,x) model.
 */
#include "OrvelDriverTestMode.h"

#include <gtest/gtest.h>

namespace {

using TM = OrvelDriverTestMode;

TEST(OrvelDriverTestModeTest, ByteByModelAndFirmware)
{
    const USBDeviceDescriptor d18_1 = OrvelTraits::Device_18_1;
    const USBDeviceDescriptor d18_2 = OrvelTraits::Device_18_2;
    const struct {
        USBDeviceDescriptor descriptor;
        int major;
        int dacMode;
        bool testFlag;
        bool usbCommsTest;
        int byte;
    } rows[] = {
        // (18,x) from firmware 5: modes 1-4, test flag 0x08, USB test 0x10.
        {d18_1, 6, 4, true, true, 0x1C},
        {d18_1, 5, 4, false, false, 0x04},
        {d18_2, 6, 3, false, false, 0x03},
        {d18_1, 5, 0, false, true, 0x10},
        {d18_1, 6, 5, true, false, 0x08},
        // (18,x) up to firmware 4: modes 1-3, test flag 0x04, no USB test.
        {d18_1, 4, 4, true, true, 0x04},
        {d18_1, 4, 3, true, false, 0x07},
        {d18_1, 4, 4, false, false, 0x00},
        {d18_1, 4, 2, false, true, 0x02},
        {d18_2, 4, 1, false, false, 0x01},
        // Every other model: only DAC mode 1, no flags.
        {OrvelTraits::Device_13_1, 6, 4, true, true, 0x00},
        {OrvelTraits::Device_5_1, 1, 1, false, false, 0x01},
        {OrvelTraits::Device_5_1, 1, 2, false, false, 0x00},
        {OrvelTraits::Device_20_1, 1, 1, true, true, 0x01},
        {USBDeviceDescriptor(18, 3), 6, 4, true, true, 0x00},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.descriptor.deviceID << "," << row.descriptor.version << " f"
                                        << row.major << " mode " << row.dacMode << " flags " << row.testFlag
                                        << row.usbCommsTest);
        // Each row builds a fresh object, so no setting carries over from the row before.
        TM testMode;
        testMode.setProperty(TM::DACMode, row.dacMode);
        testMode.setProperty(TM::TestFlag, row.testFlag);
        testMode.setProperty(TM::USBCommsTest, row.usbCommsTest);
        const CT<unsigned char>::Vector raw = testMode.toRawData(row.descriptor, USBFirmwareVersion(row.major, 0));
        // ASSERT rather than EXPECT, because raw[0] below needs the byte to exist.
        ASSERT_EQ(raw.size(), 1);
        EXPECT_EQ(int(raw[0]), row.byte);
    }
}

TEST(OrvelDriverTestModeTest, ConstructorsAndAbsentFlags)
{
    const TM defaults;
    EXPECT_EQ(defaults.getProperty(TM::DACMode), QVariant(0));
    EXPECT_EQ(defaults.getProperty(TM::TestFlag), QVariant(false));
    EXPECT_EQ(defaults.getProperty(TM::USBCommsTest), QVariant(false));

    const TM fromMode(OrvelTraits::DACMode_2);
    // The mode-only constructor leaves the flags absent rather than false, and absent flags add no
    // bits: the byte is just the mode.
    EXPECT_FALSE(fromMode.hasProperty(TM::TestFlag));
    EXPECT_EQ(int(fromMode.toRawData(OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0))[0]), 0x02);
}

} // namespace
