/*
 * Checks how OrvelDriverSensorConfiguration turns a device's sensor record into properties and
 * back. Decoding is table-driven over raw records per device descriptor: (18,1) and (18,2) answer
 * with eight bytes, and the other models here answer with seven, which lack the sensor delay.
 * Records of the wrong length must fail without touching the target. Further tests pin the
 * defaults and the rule that the sensor name follows the type through setProperty, assignment and
 * streaming. The encoder is also checked: its output depends on type, model and firmware, and it
 * must decode back to the same type.
 */
#include "OrvelDriverSensorConfiguration.h"
#include "OrvelTraits.h"

#include <gtest/gtest.h>

#include <QDataStream>

namespace {

using Bytes = CT<unsigned char>::Vector;
using SC = OrvelDriverSensorConfiguration;

// One decode row: a record as the given model sends it, and the value each property must read
// after decoding.
struct DecodeCase
{
    USBDeviceDescriptor descriptor;
    Bytes raw;
    int sensorType;
    int pixelCount;
    int minimumCycles;
    int postIntegrationCycles;
    int gainFlags;
    int sensorDelay; // -1: not carried by the record
    // Expected name, which the tests show is fixed by the type alone.
    const char* name;
};

// GoogleTest finds this overload by argument lookup and uses it to label a failing row, so the row
// shows model and type instead of a dump of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out)
{
    *out << "(" << c.descriptor.deviceID << "," << c.descriptor.version << ") type " << c.sensorType;
}

class SensorConfigurationDecode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(SensorConfigurationDecode, ReadsEveryField)
{
    const DecodeCase c = GetParam();
    // The expected length depends on the model, eight bytes for the (18,1) and (18,2) rows and
    // seven for the rest, so each row's raw size doubles as the length check.
    EXPECT_EQ(SC::getExpectedReturnDataCount(c.descriptor, USBFirmwareVersion(6, 0)), c.raw.size());

    SC config;
    // ASSERT stops the row when decoding fails, because the checks below would otherwise only read
    // leftover defaults.
    ASSERT_TRUE(SC::fromRawData(c.raw, c.descriptor, USBFirmwareVersion(6, 0), &config).isValid());
    EXPECT_EQ(config.getProperty(SC::SensorType).toInt(), c.sensorType);
    EXPECT_EQ(config.getProperty(SC::PixelCount).toInt(), c.pixelCount);
    EXPECT_EQ(config.getProperty(SC::MinimumCycles).toInt(), c.minimumCycles);
    EXPECT_EQ(config.getProperty(SC::PostIntegrationCycles).toInt(), c.postIntegrationCycles);
    EXPECT_EQ(config.getProperty(SC::GainFlags).toInt(), c.gainFlags);
    // A negative delay marks a seven-byte record: the property stays absent, yet getProperty still
    // answers the default 0.
    if (c.sensorDelay < 0) {
        EXPECT_FALSE(config.hasProperty(SC::SensorDelay));
        EXPECT_EQ(config.getProperty(SC::SensorDelay).toInt(), 0);
    } else {
        EXPECT_EQ(config.getProperty(SC::SensorDelay).toInt(), c.sensorDelay);
    }
    EXPECT_EQ(config.getProperty(SC::SensorName).toString(), QString::fromLatin1(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Records, SensorConfigurationDecode,
    ::testing::Values(
        DecodeCase{OrvelTraits::Device_18_1, {0x01, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x00, 0x01}, 1, 2048, 2150, 94, 0, 1, "S11639"},
        DecodeCase{OrvelTraits::Device_18_2, {0x02, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x03, 0x07}, 2, 2048, 2150, 94, 3, 7, "S11639-01"},
        DecodeCase{OrvelTraits::Device_18_1, {0x03, 0x00, 0x04, 0x14, 0x04, 0x15, 0x00, 0x01}, 3, 1024, 1044, 21, 0, 1, "S10453-1024Q"},
        DecodeCase{OrvelTraits::Device_18_1, {0x04, 0x00, 0x10, 0x66, 0x10, 0x5E, 0x00, 0x01}, 4, 4096, 4198, 94, 0, 1, "S13496"},
        DecodeCase{OrvelTraits::Device_20_1, {0x03, 0x00, 0x04, 0x14, 0x04, 0x15, 0x00}, 3, 1024, 1044, 21, 0, -1, "S10453-1024Q"},
        DecodeCase{OrvelTraits::Device_24_1, {0x01, 0x00, 0x08, 0xCC, 0x10, 0x58, 0x00}, 1, 2048, 4300, 88, 0, -1, "S11639"},
        DecodeCase{OrvelTraits::Device_20_1, {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 7, 65535, 65535, 255, 255, -1, "Undefined sensor"},
        // (18,3) is no (18,x) model: it answers with the short record.
        DecodeCase{USBDeviceDescriptor(18, 3), {0x01, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x00}, 1, 2048, 2150, 94, 0, -1, "S11639"}));

TEST(SensorConfigurationDecodeErrors, RecordsOfTheWrongLengthAreErrorsAndChangeNothing)
{
    SC config;
    // The target holds type 4 before the bad calls, so the last check can tell whether any failed
    // call wrote into it.
    config.setProperty(SC::SensorType, 4);
    const Bytes eight{0x01, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x00, 0x01};
    // Eight bytes for a model that expects seven, seven for one that expects eight, and an empty
    // record must each report an error.
    EXPECT_FALSE(SC::fromRawData(eight, OrvelTraits::Device_20_1, USBFirmwareVersion(1, 0), &config).isValid());
    EXPECT_FALSE(SC::fromRawData(eight.mid(0, 7), OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0), &config).isValid());
    EXPECT_FALSE(SC::fromRawData(Bytes(), OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0), &config).isValid());
    EXPECT_EQ(config.getProperty(SC::SensorType).toInt(), 4);
}

TEST(SensorConfigurationDecodeDeathTest, TheDecodingConstructorRequiresTheExactLength)
{
    // Unlike fromRawData, the constructor asserts instead of returning an error; the message is
    // matched as a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(SC(Bytes(7, 0), OrvelTraits::Device_18_1, USBFirmwareVersion()), "data.count\\(\\) == 8");
    EXPECT_DEATH(SC(Bytes(8, 0), OrvelTraits::Device_24_1, USBFirmwareVersion()), "data.count\\(\\) == 7");
}

TEST(SensorConfigurationDefaults, DefaultRecord)
{
    const SC config;
    EXPECT_EQ(config.getProperty(SC::SensorType).toInt(), 0);
    // The counts default to 1, not 0, while type, gain and delay start at 0.
    EXPECT_EQ(config.getProperty(SC::PixelCount).toInt(), 1);
    EXPECT_EQ(config.getProperty(SC::MinimumCycles).toInt(), 1);
    EXPECT_EQ(config.getProperty(SC::PostIntegrationCycles).toInt(), 1);
    EXPECT_EQ(config.getProperty(SC::GainFlags).toInt(), 0);
    EXPECT_EQ(config.getProperty(SC::SensorDelay).toInt(), 0);
    EXPECT_EQ(config.getProperty(SC::SensorName).toString(), QStringLiteral("Undefined sensor"));
}

TEST(SensorConfigurationName, FollowsTheTypeWhateverRouteTheTypeTakes)
{
    SC config;
    // Type 7 has no name of its own, so setting it yields the undefined name rather than keeping
    // an earlier one.
    config.setProperty(SC::SensorType, 7);
    EXPECT_EQ(config.getProperty(SC::SensorName).toString(), QStringLiteral("Undefined sensor"));
    config.setProperty(SC::SensorType, 1);
    EXPECT_EQ(config.getProperty(SC::SensorName).toString(), QStringLiteral("S11639"));

    // Assignment: the name comes with the new type.
    SC other;
    other.setProperty(SC::SensorType, 3);
    config = other;
    EXPECT_EQ(config.getProperty(SC::SensorName).toString(), QStringLiteral("S10453-1024Q"));

    // Stream: a stream carrying a stale name still yields the type's name.
    SC source;
    source.setProperty(SC::SensorType, 4);
    source.setProperty(SC::SensorName, QStringLiteral("stale"));
    QByteArray buffer;
    {
        QDataStream out(&buffer, QIODevice::WriteOnly);
        source.streamWrite(out);
    }
    QDataStream in(buffer);
    SC read;
    read.streamRead(in);
    EXPECT_EQ(read.getProperty(SC::SensorName).toString(), QStringLiteral("S13496"));
}

// One encode row: the type to set, the model and firmware, and the exact record the encoder must
// build.
struct EncodeCase
{
    int sensorType;
    USBDeviceDescriptor descriptor;
    USBFirmwareVersion firmware;
    Bytes expected; // empty: the type is not built for the model
};

// Labels a failing encode row by type, model and firmware.
void PrintTo(const EncodeCase& c, std::ostream* out)
{
    *out << "type " << c.sensorType << " on (" << c.descriptor.deviceID << "," << c.descriptor.version << ") fw "
         << c.firmware.majorVersion << "." << c.firmware.minorVersion;
}

class SensorConfigurationEncode : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(SensorConfigurationEncode, BuildsTheModelsRecordForTheType)
{
    const EncodeCase c = GetParam();
    SC config;
    config.setProperty(SC::SensorType, c.sensorType);
    // Only the type reaches the record.
    config.setProperty(SC::PixelCount, 12345);
    // GainFlags 9 is ignored as well: every expected record here carries gain byte 0x00 whatever
    // was set.
    config.setProperty(SC::GainFlags, 9);
    const Bytes raw = config.toRawData(c.descriptor, c.firmware);
    EXPECT_EQ(raw, c.expected);

    // An empty record means the type is not built for the model, so there is nothing to decode
    // back.
    if (!raw.isEmpty()) {
        SC decoded;
        // Decoding with the same model and firmware must give back the type that was set.
        ASSERT_TRUE(SC::fromRawData(raw, c.descriptor, c.firmware, &decoded).isValid());
        EXPECT_EQ(decoded.getProperty(SC::SensorType).toInt(), c.sensorType);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, SensorConfigurationEncode,
    ::testing::Values(
        EncodeCase{1, OrvelTraits::Device_18_1, USBFirmwareVersion(2, 5), {0x01, 0x00, 0x08, 0xCC, 0x10, 0x5E, 0x00, 0x01}},
        EncodeCase{1, OrvelTraits::Device_18_1, USBFirmwareVersion(2, 9), {0x01, 0x00, 0x08, 0xCC, 0x10, 0x5E, 0x00, 0x01}},
        EncodeCase{1, OrvelTraits::Device_18_1, USBFirmwareVersion(3, 0), {0x01, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x00, 0x01}},
        // The doubling is a rule of (18,1) only.
        EncodeCase{1, OrvelTraits::Device_18_2, USBFirmwareVersion(2, 9), {0x01, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x00, 0x01}},
        EncodeCase{2, OrvelTraits::Device_18_2, USBFirmwareVersion(6, 0), {0x02, 0x00, 0x08, 0x66, 0x08, 0x5E, 0x00, 0x01}},
        EncodeCase{3, OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0), {0x03, 0x00, 0x04, 0x14, 0x04, 0x15, 0x00, 0x01}},
        EncodeCase{3, OrvelTraits::Device_18_1, USBFirmwareVersion(2, 0), {0x03, 0x00, 0x04, 0x28, 0x08, 0x15, 0x00, 0x01}},
        EncodeCase{4, OrvelTraits::Device_18_1, USBFirmwareVersion(5, 0), {0x04, 0x00, 0x10, 0x66, 0x10, 0x5E, 0x00, 0x01}},
        EncodeCase{1, OrvelTraits::Device_20_1, USBFirmwareVersion(1, 0), {0x01, 0x00, 0x08, 0xCC, 0x10, 0x58, 0x00}},
        EncodeCase{2, OrvelTraits::Device_24_1, USBFirmwareVersion(1, 0), {0x02, 0x00, 0x08, 0xCC, 0x10, 0x58, 0x00}},
        EncodeCase{0, OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0), {}},
        EncodeCase{7, OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0), {}},
        EncodeCase{3, OrvelTraits::Device_20_1, USBFirmwareVersion(1, 0), {}},
        EncodeCase{1, OrvelTraits::Device_5_1, USBFirmwareVersion(2, 0), {}}));

} // namespace
