/*
 * Checks the trigger delay setting. The int constructor clamps to 0 to 100000 and stores the
 * result as TriggerDelay, and the record is four bytes, low byte first. Decoding needs exactly
 * four bytes, matching into a range clamps, and QSettings load and save use the key delay/us.
 */
#include "OrvelDriverDelaySettings.h"

#include "SettingsTestUtil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <limits>

namespace {

using DS = OrvelDriverDelaySettings;

TEST(OrvelDriverDelaySettingsTest, ConstructionClampsAndEncodes)
{
    // 100000 is 0x186A0, sent as A0 86 01 00. 100001 and 250000 clamp down to it, and -5 clamps up
    // to 0.
    const struct {
        int argument;
        int stored;
        const char* hex;
    } rows[] = {
        {0, 0, "00 00 00 00"},
        {250, 250, "FA 00 00 00"},
        {100000, 100000, "A0 86 01 00"},
        {100001, 100000, "A0 86 01 00"},
        {250000, 100000, "A0 86 01 00"},
        {-5, 0, "00 00 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        const DS delay(row.argument);
        EXPECT_EQ(delay.getProperty(DS::TriggerDelay).toInt(), row.stored);
        EXPECT_EQ(toHex(delay.toRawData()), row.hex);
    }
    EXPECT_EQ(DS().getProperty(DS::TriggerDelay), QVariant(0));
}

TEST(OrvelDriverDelaySettingsTest, EncoderSendsTheThirtyTwoBitPattern)
{
    DS delay;
    // setProperty skips the constructor's clamp, so -1 goes out as its 32-bit pattern and NaN,
    // having no integer, goes out as 0.
    delay.setProperty(DS::TriggerDelay, -1);
    EXPECT_EQ(toHex(delay.toRawData()), "FF FF FF FF");
    delay.setProperty(DS::TriggerDelay, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(toHex(delay.toRawData()), "00 00 00 00");
}

TEST(OrvelDriverDelaySettingsTest, DecodesFourBytesOnly)
{
    const DS decoded(hexBytes("A0 86 01 00"));
    EXPECT_EQ(decoded.getProperty(DS::TriggerDelay).toInt(), 100000);

    DS target(7);
    // Three bytes are refused and the target keeps 7. Four 0xFF bytes are accepted, even though
    // they exceed the constructor's maximum.
    EXPECT_FALSE(DS::fromRawData(hexBytes("A0 86 01"), &target).isValid());
    EXPECT_EQ(target.getProperty(DS::TriggerDelay).toInt(), 7);
    ASSERT_TRUE(DS::fromRawData(hexBytes("FF FF FF FF"), &target).isValid());
    EXPECT_EQ(toHex(target.toRawData()), "FF FF FF FF");
    // The byte constructor asserts the size instead of returning an error.
    EXPECT_DEATH(DS(hexBytes("00 00")), "data.size\\(\\) == 4");
}

TEST(OrvelDriverDelaySettingsTest, MatchIntoRange)
{
    // The int range lowers 500 to 400. The double range raises the value to 450.5 and stores it as
    // a double. An empty range acts as [0, 0].
    DS delay(500);
    delay.matchPropertyValue(DS::TriggerDelay, Range<int>(0, 400));
    EXPECT_EQ(delay.getProperty(DS::TriggerDelay).toInt(), 400);
    delay.matchPropertyValue(DS::TriggerDelay, Range<double>(450.5, 1000.0));
    EXPECT_EQ(delay.getProperty(DS::TriggerDelay), QVariant(450.5));
    delay.matchPropertyValue(DS::TriggerDelay, Range<int>());
    EXPECT_EQ(delay.getProperty(DS::TriggerDelay), QVariant(0));
}

TEST(OrvelDriverDelaySettingsTest, SavesAndLoadsTheDelayGroup)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("delay.ini"));
    {
        QSettings file(path, QSettings::IniFormat);
        DS(1234).saveToGlobalSettings(file);
        EXPECT_EQ(file.value(QStringLiteral("delay/us")).toInt(), 1234);

        DS loaded(99);
        QSettings empty(dir.filePath(QStringLiteral("empty.ini")), QSettings::IniFormat);
        // A file without delay/us stores 0 rather than keeping the earlier 99.
        loaded.loadFromGlobalSettings(empty);
        EXPECT_EQ(loaded.getProperty(DS::TriggerDelay), QVariant(0));
    }
    // The inner QSettings objects are destroyed first, so the written value is on disk before the
    // file is opened again.
    DS loaded;
    QSettings file(path, QSettings::IniFormat);
    loaded.loadFromGlobalSettings(file);
    EXPECT_EQ(loaded.getProperty(DS::TriggerDelay), QVariant(1234));
}

} // namespace
