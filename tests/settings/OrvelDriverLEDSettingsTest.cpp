/*
 * Checks the two-byte LED record: mode then value, each sent as its low byte, so mode 300 (0x12C)
 * goes out as 2C. Decoding takes exactly two bytes, and one byte stops the process by assertion.
 */
#include "OrvelDriverLEDSettings.h"

#include "OrvelTraits.h"
#include "SettingsTestUtil.h"

#include <gtest/gtest.h>

namespace {

using LED = OrvelDriverLEDSettings;

TEST(OrvelDriverLEDSettingsTest, EncodesLowBytesAndDecodesTwoBytes)
{
    const USBFirmwareVersion firmware(6, 0);
    LED led;
    EXPECT_EQ(toHex(led.toRawData(OrvelTraits::Device_18_1, firmware)), "00 00");
    led.setProperty(LED::LEDMode, 300);
    led.setProperty(LED::LEDValue, 5);
    EXPECT_EQ(toHex(led.toRawData(OrvelTraits::Device_18_1, firmware)), "2C 05");

    const LED decoded(hexBytes("02 FF"), OrvelTraits::Device_18_2, firmware);
    EXPECT_EQ(decoded.getProperty(LED::LEDMode), QVariant(2));
    EXPECT_EQ(decoded.getProperty(LED::LEDValue), QVariant(255));
    EXPECT_DEATH(LED(hexBytes("02"), OrvelTraits::Device_18_2, firmware), "data.count\\(\\) == 2");
}

} // namespace
