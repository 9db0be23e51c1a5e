/*
 * Checks the eleven-byte process record of OrvelPDDriverProcessSettings in both directions.
 * Overrides set on a default object must encode through toRawData to exact bytes, and bytes given
 * to the constructor must decode to properties and re-encode to the expected record. The rows pin
 * down several rules: multi-byte fields are little-endian, paired flags sit in bit 0 and bit 1,
 * and out-of-range window periods saturate. A wrong-length record is refused by fromRawData and
 * fails an assertion in the constructor. The remaining tests cover the scale factor chosen from
 * RangeSelect and the bounds of isValidWindowPeriod.
 */
#include "OrvelPDDriverProcessSettings.h"

#include "SettingsTestUtil.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace {

using PD = OrvelPDDriverProcessSettings;

// Worked values from the rows, with byte 0 as Enable. WindowPeriod 10 fills bytes 1 and 2 as 0A
// 00. Count 1000000 (0x000F4240) fills the last four bytes as 40 42 0F 00, low byte first. The
// "every flag" and "second bits only" rows show bytes 4 to 6 holding HighGain, EnableChannel and
// Option, with the 1 variant in bit 0 and the 2 variant in bit 1. RangeSelect 258 (0x0102) keeps
// only its low byte, 02.
TEST(OrvelPDDriverProcessSettingsTest, Encodes)
{
    const struct {
        const char* name;
        std::vector<std::pair<PD::Property, QVariant>> overrides;
        const char* hex;
    } rows[] = {
        {"default", {}, "00 14 00 02 00 01 00 10 27 00 00"},
        {"run", {{PD::Enable, true}, {PD::WindowPeriod, 10}, {PD::Count, 1000000}},
         "01 0A 00 02 00 01 00 40 42 0F 00"},
        {"every flag",
         {{PD::Enable, true}, {PD::WindowPeriod, 0xFFFF}, {PD::RangeSelect, 3}, {PD::HighGain1, true},
          {PD::HighGain2, true}, {PD::EnableChannel2, true}, {PD::Option1, true}, {PD::Option2, true},
          {PD::Count, 0xFFFFFFFFu}},
         "01 FF FF 03 03 03 03 FF FF FF FF"},
        {"second bits only",
         {{PD::HighGain2, true}, {PD::EnableChannel1, false}, {PD::EnableChannel2, true}, {PD::Option2, true}},
         "00 14 00 02 02 02 02 10 27 00 00"},
        {"range select low byte", {{PD::RangeSelect, 258}}, "00 14 00 02 00 01 00 10 27 00 00"},
        // A window period the field cannot carry saturates instead of wrapping.
        {"window period too large", {{PD::WindowPeriod, 70000}}, "00 FF FF 02 00 01 00 10 27 00 00"},
        {"window period negative", {{PD::WindowPeriod, -1}}, "00 00 00 02 00 01 00 10 27 00 00"},
        {"window period NaN", {{PD::WindowPeriod, std::numeric_limits<double>::quiet_NaN()}},
         "00 00 00 02 00 01 00 10 27 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh default object is made for each row, so overrides from one row cannot leak into
        // the next; each row lists only what differs from the default encoding.
        PD settings;
        for (const auto& o : row.overrides)
            settings.setProperty(o.first, o.second);
        EXPECT_EQ(toHex(settings.toRawData()), row.hex);
    }
}

TEST(OrvelPDDriverProcessSettingsTest, Decodes)
{
    const struct {
        const char* hex;
        const char* reencoded;
        bool enable;
    } rows[] = {
        {"01 0A 00 02 00 01 00 40 42 0F 00", "01 0A 00 02 00 01 00 40 42 0F 00", true},
        {"01 FF FF 03 03 03 03 FF FF FF FF", "01 FF FF 03 03 03 03 FF FF FF FF", true},
        // Only 1 enables; bits 2 to 7 of the flag bytes are not kept.
        {"02 14 00 02 FD FE FF 10 27 00 00", "00 14 00 02 01 02 03 10 27 00 00", false},
    };
    // The third row traces the masking. FD keeps only bit 0 and re-encodes as 01, FE becomes 02
    // and FF becomes 03. An Enable byte of 02 reads as false.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hex);
        const PD decoded(hexBytes(row.hex));
        EXPECT_EQ(decoded.getProperty(PD::Enable), QVariant(row.enable));
        EXPECT_EQ(toHex(decoded.toRawData()), row.reencoded);
    }
    // The all-ones record reads back as numbers: 0xFFFF as 65535 rather than -1, and Count
    // compared through toUInt as the full unsigned value.
    const PD decoded(hexBytes("01 FF FF 03 03 03 03 FF FF FF FF"));
    EXPECT_EQ(decoded.getProperty(PD::WindowPeriod), QVariant(65535));
    EXPECT_EQ(decoded.getProperty(PD::Count).toUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(decoded.getProperty(PD::Option2), QVariant(true));

    // A ten-byte record is refused with an invalid result and leaves the target at its defaults,
    // whereas the constructor asserts on the size.
    PD target;
    EXPECT_FALSE(PD::fromRawData(hexBytes("01 0A 00 02 00 01 00 40 42 0F"), &target).isValid());
    EXPECT_EQ(toHex(target.toRawData()), "00 14 00 02 00 01 00 10 27 00 00");
    EXPECT_DEATH(PD(hexBytes("01")), "data.size\\(\\) == 11");
}

TEST(OrvelPDDriverProcessSettingsTest, ScaleFactorByRange)
{
    const std::pair<int, double> rows[] = {{1, 4.0}, {2, 2.0}, {3, 1.0}, {0, 1.0}, {4, 1.0}, {-1, 1.0}};
    for (const auto& row : rows) {
        PD settings;
        settings.setProperty(PD::RangeSelect, row.first);
        EXPECT_DOUBLE_EQ(settings.getScaleFactor(), row.second) << row.first;
    }
}

TEST(OrvelPDDriverProcessSettingsTest, WindowPeriodCheck)
{
    EXPECT_TRUE(PD::isValidWindowPeriod(0));
    EXPECT_TRUE(PD::isValidWindowPeriod(65535));
    EXPECT_FALSE(PD::isValidWindowPeriod(65536));
    EXPECT_FALSE(PD::isValidWindowPeriod(-1));
}

} // namespace
