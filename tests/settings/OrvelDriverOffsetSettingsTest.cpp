/*
 * Checks the offset record. The offset goes out as its low 16 bits, low byte first, and only
 * Device_20_1 appends the ADC gain byte. getExpectedReturnDataCount must agree with the encoded
 * length for each model.
 */
#include "OrvelDriverOffsetSettings.h"

#include "SettingsTestUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(OrvelDriverOffsetSettingsTest, GainByteOnlyOnDevice20)
{
    const struct {
        USBDeviceDescriptor descriptor;
        int offset;
        OrvelTraits::ADCGain gain;
        const char* hex;
    } rows[] = {
        {OrvelTraits::Device_20_1, 0x1234, OrvelTraits::ADCGain_2, "34 12 02"},
        {OrvelTraits::Device_24_1, 0x1234, OrvelTraits::ADCGain_2, "34 12"},
        {OrvelTraits::Device_18_1, 0x1234, OrvelTraits::ADCGain_1, "34 12"},
        {OrvelTraits::Device_20_1, 0x12345, OrvelTraits::ADCGain_0, "45 23 00"},
        {OrvelTraits::Device_5_1, -1, OrvelTraits::ADCGain_0, "FF FF"},
    };
    // 0x12345 keeps only 0x2345 (45 23), and -1 becomes FF FF, so wider values are truncated
    // rather than clamped.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hex);
        const OrvelDriverOffsetSettings offset(row.offset);
        const CT<unsigned char>::Vector raw = offset.toRawData(row.descriptor, row.gain);
        EXPECT_EQ(toHex(raw), row.hex);
        EXPECT_EQ(OrvelDriverOffsetSettings::getExpectedReturnDataCount(row.descriptor), raw.size());
    }
    EXPECT_EQ(OrvelDriverOffsetSettings().getProperty(OrvelDriverOffsetSettings::Offset), QVariant(0));
}

} // namespace
