/*
 * Tests OrvelDriverUSBSettings apart from its process-wide instance. readEnvironment is fed
 * hand-built QProcessEnvironment objects and checked for how it parses latency, block size and
 * transfer size and what it falls back to. An object built with a given block size is then checked
 * for which models and firmware use that size, and the setter for the sizes it refuses.
 */
#include "OrvelDriverUSBSettings.h"

#include "OrvelTraits.h"
#include "USBGlobalSettings.h"

#include <gtest/gtest.h>

namespace {

using US = OrvelDriverUSBSettings;

TEST(OrvelDriverUSBSettingsTest, EnvironmentTextToValue)
{
    // Each text goes into both variables, so one row shows both parsers: latency keeps 16, 255 and
    // octal 010 as 8, but takes 2 for 0, 1, 256 and larger, negatives and non-numbers, while block
    // size keeps 255 through 0x100000 and takes DefaultUSBBlockSize for 16 and smaller, 0x100001,
    // negatives and non-numbers.
    const struct {
        const char* text;
        int latency;
        int blockSize;
    } rows[] = {
        {"", 2, US::DefaultUSBBlockSize},
        {"0", 2, US::DefaultUSBBlockSize},
        {"abc", 2, US::DefaultUSBBlockSize},
        {"010", 8, US::DefaultUSBBlockSize}, // octal; too small a block
        {"16", 16, US::DefaultUSBBlockSize},
        {"0x10", 16, US::DefaultUSBBlockSize},
        {"-1", 2, US::DefaultUSBBlockSize}, // never a negative size
        {"1", 2, US::DefaultUSBBlockSize},
        {"255", 255, 255},
        {"256", 2, 256},
        {"0x10000", 2, 0x10000},
        {"0x1F000", 2, 0x1F000},
        {"0x100000", 2, 0x100000},
        {"0x100001", 2, US::DefaultUSBBlockSize},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        QProcessEnvironment environment;
        environment.insert(QLatin1String(US::LatencyVariable), QLatin1String(row.text));
        environment.insert(QLatin1String(US::BlockSizeVariable), QLatin1String(row.text));
        const US::EnvironmentValues values = US::readEnvironment(environment);
        EXPECT_EQ(values.latency, row.latency);
        EXPECT_EQ(values.usbBlockSize, row.blockSize);
        // No transfer-size variable is set, so every row gets the 65536 default.
        EXPECT_EQ(values.transferSize, 65536);
    }
}

TEST(OrvelDriverUSBSettingsTest, TransferSizeMustSuitTheChip)
{
    // Only 4096 and 0x40 = 64 are kept, while 100, 0x20000, -64 and 0 all fall back to 65536.
    const struct {
        const char* text;
        int transferSize;
    } rows[] = {
        {"4096", 4096}, {"0x40", 64}, {"100", 65536}, {"0x20000", 65536}, {"-64", 65536}, {"0", 65536},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        QProcessEnvironment environment;
        environment.insert(QLatin1String(US::TransferSizeVariable), QLatin1String(row.text));
        EXPECT_EQ(US::readEnvironment(environment).transferSize, row.transferSize);
    }
}

TEST(OrvelDriverUSBSettingsTest, UnsetVariablesGiveThePlatformDefaults)
{
    // An unset block size gives this platform value, while unparsable text in the test above gives
    // DefaultUSBBlockSize instead.
    const US::EnvironmentValues values = US::readEnvironment(QProcessEnvironment());
    EXPECT_EQ(values.latency, 2);
    EXPECT_EQ(values.transferSize, 65536);
#ifdef Q_OS_WIN
    EXPECT_EQ(values.usbBlockSize, 126976);
#else
    EXPECT_EQ(values.usbBlockSize, 63488);
#endif
}

TEST(OrvelDriverUSBSettingsTest, BlockSizeByModelAndFirmware)
{
    // Built with 0x4000, so a returned 0x4000 shows the configured size was used and 0xFF00 shows
    // a fixed one.
    const US settings(0x4000);
    // (18,1) takes a fixed 0xFF00 at firmware 3-4 and the configured size from 5; (18,2) already
    // reports variable support at firmware 4 yet returns 0xFF00 there and 0x4000 at 6; the other
    // models, (18,3) included, have no block size.
    const struct {
        USBDeviceDescriptor descriptor;
        int major;
        bool supported;
        bool variable;
        int blockSize; // only when supported
    } rows[] = {
        {OrvelTraits::Device_18_1, 3, true, false, 0xFF00},
        {OrvelTraits::Device_18_1, 4, true, false, 0xFF00},
        {OrvelTraits::Device_18_1, 5, true, true, 0x4000},
        {OrvelTraits::Device_18_1, 6, true, true, 0x4000},
        {OrvelTraits::Device_18_2, 4, true, true, 0xFF00},
        {OrvelTraits::Device_18_2, 6, true, true, 0x4000},
        {OrvelTraits::Device_5_1, 6, false, false, 0},
        {OrvelTraits::Device_13_1, 2, false, false, 0},
        {OrvelTraits::Device_20_1, 1, false, false, 0},
        {OrvelTraits::Device_24_1, 1, false, false, 0},
        {USBDeviceDescriptor(18, 3), 6, false, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.descriptor.deviceID << "," << row.descriptor.version << " f"
                                        << row.major);
        const USBFirmwareVersion firmware(row.major, 0);
        EXPECT_EQ(settings.supportsUSBBlockSize(row.descriptor, firmware), row.supported);
        EXPECT_EQ(settings.supportsVariableUSBBlockSize(row.descriptor, firmware), row.variable);
        // The size is only asked for where it is supported, since the getter asserts otherwise, as
        // the death check below shows.
        if (row.supported) {
            EXPECT_EQ(settings.getUSBBlockSize(row.descriptor, firmware), row.blockSize);
        }
    }
    EXPECT_DEATH(settings.getUSBBlockSize(OrvelTraits::Device_20_1, USBFirmwareVersion(1, 0)),
                 "supportsUSBBlockSize");
}

TEST(OrvelDriverUSBSettingsTest, SetterRefusesSizesTheStreamCannotCredit)
{
    // A default-built object starts at 0xF800.
    US settings;
    EXPECT_EQ(settings.getUSBBlockSize(), 0xF800);
    EXPECT_TRUE(settings.setUSBBlockSize(4096));
    // Each refused size returns false and leaves the 4096 set just before in place.
    for (int refused : {0, -1, 63, 0x100001}) {
        EXPECT_FALSE(settings.setUSBBlockSize(refused)) << refused;
        EXPECT_EQ(settings.getUSBBlockSize(), 4096);
    }
    // The model-aware getter returns the size set through the setter.
    EXPECT_EQ(settings.getUSBBlockSize(OrvelTraits::Device_18_2, USBFirmwareVersion(6, 0)), 4096);
    // A configured size of 0 at construction falls back to 0xF800 instead of being kept.
    EXPECT_EQ(US(0).getUSBBlockSize(), 0xF800);
}

} // namespace
