/*
 * Exercises the process settings record. It checks how defaults plus property overrides encode for
 * each device model and firmware major version, and that decoding a record and encoding it again
 * gives the same bytes. It also covers which properties a decoder stores, the length per layout,
 * the trigger frequency in tenths with its field width, and the integration-mode rule that
 * toRawData writes back into the settings. Constructors, range and set matching with change
 * notifications, and loading and saving the INI process group are tested too. Death tests cover
 * unknown models, firmware that is too old, short input and oversized averaging exponents.
 */
#include "OrvelDriverProcessSettings.h"

#include "SettingsTestUtil.h"
#include "USBUtils.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

namespace {

using PS = OrvelDriverProcessSettings;
using Override = std::pair<PS::Property, QVariant>;

// Each constant is named D<deviceID>_<version>. Descriptor (18, 3) is used inline as a model that
// no layout knows.
const USBDeviceDescriptor D5_1 = USBDeviceDescriptor(5, 1);
const USBDeviceDescriptor D11_1 = USBDeviceDescriptor(11, 1);
const USBDeviceDescriptor D12_1 = USBDeviceDescriptor(12, 1);
const USBDeviceDescriptor D13_1 = USBDeviceDescriptor(13, 1);
const USBDeviceDescriptor D18_1 = USBDeviceDescriptor(18, 1);
const USBDeviceDescriptor D18_2 = USBDeviceDescriptor(18, 2);
const USBDeviceDescriptor D20_1 = USBDeviceDescriptor(20, 1);
const USBDeviceDescriptor D24_1 = USBDeviceDescriptor(24, 1);

// Each row applies its overrides to a default record and encodes it for firmware major.0.
struct EncodingRow
{
    const char* name;
    USBDeviceDescriptor descriptor;
    int major;
    std::vector<Override> overrides;
    const char* hex;
};

PS settingsWith(const std::vector<Override>& overrides)
{
    // The overrides are applied in order, so a later entry for the same property replaces an
    // earlier one.
    PS settings;
    for (const Override& o : overrides)
        settings.setProperty(o.first, o.second);
    return settings;
}

// Used to check that values without an integer go out as 0.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Every row starts from the default record.
const std::vector<EncodingRow>& encodingRows()
{
    // The default 1000 Hz travels as 10000 tenths, 10 27. In "5_1 values", the bytes read 15, 1000
    // (E8 03), 1, 5000 (88 13) and 0. 9000 Hz is 90000 tenths: that is 90 5F 01 00 in the 32-bit
    // field from firmware 4, but saturates to FF FF in the 16-bit field. 2.45 Hz gives 24 tenths
    // (0x18). Binning 1 and 2 both set the last flag byte to 01.
    static const std::vector<EncodingRow> rows = {
        {"5_1 default", D5_1, 1, {}, "00 01 00 00 0A 00 01"},
        {"5_1 values", D5_1, 1,
         {{PS::Averaging, 15}, {PS::ScanCount, 1000}, {PS::TriggerSource, 1}, {PS::IntegrationTime, 5000},
          {PS::ProcessSpeed, 0}},
         "0F E8 03 01 88 13 00"},
        {"12_1 default", D12_1, 3, {}, "00 01 00 00 0A 00 01"},
        {"11_1 f1", D11_1, 1, {}, "00 01 00 00 0A 00 01"},
        {"11_1 f2", D11_1, 2, {{PS::SyncOutMode, 1}}, "00 01 00 00 0A 00 00 00 01 10 27"},
        {"11_1 f3", D11_1, 3, {{PS::SyncOutMode, 1}}, "00 01 00 00 0A 00 00 00 01 10 27 01"},
        {"13_1 f1", D13_1, 1, {}, "00 01 00 00 0A 00 01 10 27 00"},
        {"13_1 f2", D13_1, 2, {{PS::IntegrationTime, 100000}}, "00 01 00 00 A0 86 01 00 01 10 27 00"},
        {"13_1 f2 2.45 Hz", D13_1, 2, {{PS::TriggerFrequency, 2.45}}, "00 01 00 00 0A 00 00 00 01 18 00 00"},
        // 70000 tenths do not fit the 16-bit field: saturated, not wrapped to 0x1170.
        {"13_1 f2 7000 Hz", D13_1, 2, {{PS::TriggerFrequency, 7000.0}}, "00 01 00 00 0A 00 00 00 01 FF FF 00"},
        {"13_1 f2 negative Hz", D13_1, 2, {{PS::TriggerFrequency, -5.0}}, "00 01 00 00 0A 00 00 00 01 00 00 00"},
        {"18_1 f2", D18_1, 2, {}, "00 01 00 00 0A 00 00 00 10 27 00 01 00 00 02 00 01"},
        {"18_1 f3 9000 Hz", D18_1, 3, {{PS::TriggerFrequency, 9000}},
         "00 01 00 00 0A 00 00 00 FF FF 00 01 00 00 02 00 01"},
        {"18_1 f3 intmode 1", D18_1, 3, {{PS::IntegrationMode, 1}},
         "00 01 00 00 0A 00 00 00 10 27 02 01 00 00 02 01 03"},
        {"18_1 f4", D18_1, 4, {}, "00 01 00 00 0A 00 00 00 10 27 00 00 00 01 00 00 02 00 01"},
        {"18_1 f4 9000 Hz", D18_1, 4, {{PS::TriggerFrequency, 9000}},
         "00 01 00 00 0A 00 00 00 90 5F 01 00 00 01 00 00 02 00 01"},
        {"18_1 f5", D18_1, 5, {}, "00 01 00 00 0A 00 00 00 10 27 00 00 00 01 00 00 02 00 01 03"},
        {"18_1 f6 default", D18_1, 6, {}, "00 01 00 00 0A 00 00 00 10 27 00 00 00 01 00 00 02 00 01 03 00"},
        {"18_1 f6 every field", D18_1, 6,
         {{PS::Averaging, 8}, {PS::ScanCount, 0x1234}, {PS::TriggerSource, 2}, {PS::IntegrationTime, 400000},
          {PS::TriggerFrequency, 9000.0}, {PS::SyncOutMode, 4}, {PS::SyncActiveLow, false}, {PS::AuxOutMode, 5},
          {PS::AuxActiveLow, true}, {PS::OutCycleCount, 7}, {PS::Property15, 1}},
         "08 34 12 02 80 1A 06 00 90 5F 01 00 04 00 05 01 07 00 01 01 00"},
        {"18_1 f6 intmode 1", D18_1, 6,
         {{PS::IntegrationMode, 1}, {PS::SyncOutMode, 0}, {PS::SyncActiveLow, false}},
         "00 01 00 00 0A 00 00 00 10 27 00 00 02 01 00 00 02 01 03 03 00"},
        {"18_1 f6 binning 1", D18_1, 6, {{PS::Binning, 1}},
         "00 01 00 00 0A 00 00 00 10 27 00 00 00 01 00 00 02 00 01 03 01"},
        {"18_1 f6 binning 2", D18_1, 6, {{PS::Binning, 2}},
         "00 01 00 00 0A 00 00 00 10 27 00 00 00 01 00 00 02 00 01 03 01"},
        {"18_1 f6 NaN Hz", D18_1, 6, {{PS::TriggerFrequency, NaN}},
         "00 01 00 00 0A 00 00 00 00 00 00 00 00 01 00 00 02 00 01 03 00"},
        {"18_1 f6 huge Hz", D18_1, 6, {{PS::TriggerFrequency, 1e300}},
         "00 01 00 00 0A 00 00 00 FF FF FF FF 00 01 00 00 02 00 01 03 00"},
        {"18_2 f6", D18_2, 6, {}, "00 01 00 00 0A 00 00 00 10 27 00 00 00 01 00 00 02 00 01 03 00"},
        {"18_2 f6 intmode 1 binning", D18_2, 6, {{PS::IntegrationMode, 1}, {PS::Binning, 2}},
         "00 01 00 00 0A 00 00 00 10 27 00 00 02 01 00 00 02 01 03 03 01"},
        {"20_1 default", D20_1, 1, {}, "01 00 00 0A 00 00 00 10 27 00 00 00"},
        {"20_1 values", D20_1, 1,
         {{PS::ScanCount, 500}, {PS::TriggerSource, 1}, {PS::IntegrationTime, 250000}, {PS::TriggerFrequency, 0.5},
          {PS::SyncOutMode, 1}, {PS::DACGain, 3}},
         "F4 01 01 90 D0 03 00 05 00 01 00 03"},
        // Values without an integer of their own are sent as 0.
        {"20_1 NaN and huge integers", D20_1, 1,
         {{PS::ScanCount, 1e300}, {PS::IntegrationTime, NaN}, {PS::SyncOutMode, -1}},
         "00 00 00 00 00 00 00 10 27 FF 00 00"},
        {"24_1 default", D24_1, 1, {}, "01 00 00 0A 00 00 00 10 27 00 00"},
        {"24_1 no DAC gain", D24_1, 1, {{PS::TriggerFrequency, 100}, {PS::DACGain, 3}},
         "01 00 00 0A 00 00 00 E8 03 00 00"},
    };
    return rows;
}

TEST(OrvelDriverProcessSettingsTest, EncodesEveryLayout)
{
    for (const EncodingRow& row : encodingRows()) {
        SCOPED_TRACE(row.name);
        PS settings = settingsWith(row.overrides);
        // Comparing hex strings shows exactly which byte differs when a layout breaks.
        EXPECT_EQ(toHex(settings.toRawData(row.descriptor, USBFirmwareVersion(row.major, 0))), row.hex);
    }
}

TEST(OrvelDriverProcessSettingsTest, DecodedRecordsEncodeToTheSameBytes)
{
    for (const EncodingRow& row : encodingRows()) {
        SCOPED_TRACE(row.name);
        const USBFirmwareVersion firmware(row.major, 0);
        // This is a copy, because its last byte may be cleared before the comparison.
        CT<unsigned char>::Vector bytes = hexBytes(row.hex);
        PS decoded;
        // Each row's bytes must decode, so this also shows which property each byte feeds.
        ASSERT_TRUE(PS::fromRawData(row.descriptor, firmware, bytes, &decoded).isValid());
        // The binning flag byte cannot tell which binning it was and is not read back.
        if (row.descriptor.deviceID == 18 && bytes.size() == 21)
            bytes.last() = 0;
        EXPECT_EQ(toHex(decoded.toRawData(row.descriptor, firmware)), toHex(bytes));
    }
}

TEST(OrvelDriverProcessSettingsTest, DecodersStoreWhatTheLayoutLeavesOut)
{
    // The 5_1 layout has no frequency field, yet the decoder stores 1000. SyncOutMode, which the
    // layout also lacks, stays absent.
    const PS early(D5_1, USBFirmwareVersion(1, 0), hexBytes("03 05 00 01 0A 00 01"));
    EXPECT_EQ(early.getProperty(PS::TriggerFrequency), QVariant(1000));
    EXPECT_EQ(early.getProperty(PS::Averaging).toInt(), 3);
    EXPECT_EQ(early.getProperty(PS::ScanCount).toInt(), 5);
    EXPECT_FALSE(early.hasProperty(PS::SyncOutMode));

    // The frequency bytes 19 00 are 25 tenths, so 2.5 Hz.
    const PS f2(D11_1, USBFirmwareVersion(2, 0), hexBytes("00 01 00 00 0A 00 00 00 01 19 00"));
    EXPECT_DOUBLE_EQ(f2.getProperty(PS::TriggerFrequency).toDouble(), 2.5);

    // (18,1) below firmware 5 has no Property15 byte; flags are true only for 1.
    const PS f4(D18_1, USBFirmwareVersion(4, 0), hexBytes("00 01 00 00 0A 00 00 00 10 27 00 00 00 02 00 01 02 00 01"));
    // The missing byte is filled with the default 3. Flag byte 02 reads as false and 01 as true.
    EXPECT_EQ(f4.getProperty(PS::Property15).toInt(), 3);
    EXPECT_EQ(f4.getProperty(PS::SyncActiveLow), QVariant(false));
    EXPECT_EQ(f4.getProperty(PS::AuxActiveLow), QVariant(true));
    EXPECT_FALSE(f4.hasProperty(PS::Binning));

    // FF FF FF FF is read as unsigned 0xFFFFFFFF. The last byte feeds DACGain, and Averaging has
    // no place in this layout.
    const PS camera(D20_1, USBFirmwareVersion(1, 0), hexBytes("01 00 00 FF FF FF FF 10 27 00 00 07"));
    EXPECT_EQ(camera.getProperty(PS::IntegrationTime).toUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(camera.getProperty(PS::DACGain).toInt(), 7);
    EXPECT_FALSE(camera.hasProperty(PS::Averaging));
}

// Majors above the highest row shown, such as D11_1 at 7, D13_1 at 5, D18_1 at 9 and D18_2 at 7,
// keep the latest layout's length. D12_1 at firmware 2 shares the 7-byte layout of 5_1.
TEST(OrvelDriverProcessSettingsTest, RecordLengthMatchesEncodedSize)
{
    const struct {
        USBDeviceDescriptor descriptor;
        int major;
        int length;
    } rows[] = {
        {D5_1, 1, 7},   {D12_1, 2, 7},  {D11_1, 1, 7},  {D11_1, 2, 11}, {D11_1, 3, 12}, {D11_1, 7, 12},
        {D13_1, 1, 10}, {D13_1, 2, 12}, {D13_1, 5, 12}, {D18_1, 1, 17}, {D18_1, 3, 17}, {D18_1, 4, 19},
        {D18_1, 5, 20}, {D18_1, 6, 21}, {D18_1, 9, 21}, {D18_2, 6, 21}, {D18_2, 7, 21}, {D20_1, 1, 12},
        {D24_1, 1, 11},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.descriptor.deviceID << "," << row.descriptor.version << " f"
                                        << row.major);
        const USBFirmwareVersion firmware(row.major, 0);
        EXPECT_EQ(PS::getExpectedReturnDataCount(row.descriptor, firmware), row.length);
        PS settings;
        // The encoded default record must have the announced length, so that reply sizes and
        // writes agree.
        EXPECT_EQ(settings.toRawData(row.descriptor, firmware).size(), row.length);
    }
}

TEST(OrvelDriverProcessSettingsTest, FromRawDataRejectsWhatCannotBeDecoded)
{
    PS target;
    target.setProperty(PS::ScanCount, 77);
    // Three bytes are too short for 18_1 at firmware 6, (18, 3) is unknown, and 18_2 needs
    // firmware 6. ScanCount staying 77 shows that a refused decode writes nothing into the target.
    EXPECT_FALSE(PS::fromRawData(D18_1, USBFirmwareVersion(6, 0), hexBytes("00 01 00"), &target).isValid());
    EXPECT_FALSE(PS::fromRawData(USBDeviceDescriptor(18, 3), USBFirmwareVersion(6, 0),
                                 CT<unsigned char>::Vector(21, 0), &target)
                     .isValid());
    EXPECT_FALSE(
        PS::fromRawData(D18_2, USBFirmwareVersion(5, 0), CT<unsigned char>::Vector(21, 0), &target).isValid());
    EXPECT_EQ(target.getProperty(PS::ScanCount).toInt(), 77);
}

// The trigger frequency travels in tenths: 16 bits on (18,1) below firmware 4.
TEST(OrvelDriverProcessSettingsTest, TriggerFrequencyInTenths)
{
    // On firmware 3 the field is 16 bits: 4000 Hz gives 40000, 9000 Hz saturates at 65535, and
    // 6553.5 Hz is exactly 65535. On firmware 4, 9000 Hz fits as 90000. 2.45 Hz gives 24 tenths on
    // both.
    const struct {
        int major;
        QVariant frequency;
        unsigned int tenths;
    } rows[] = {
        {3, 2.45, 24}, {3, 0.5, 5}, {3, 4000, 40000}, {3, 9000, 65535}, {3, 6553.5, 65535},
        {4, 9000, 90000}, {4, 2.45, 24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "f" << row.major << " " << row.frequency.toString().toStdString());
        PS settings;
        settings.setProperty(PS::TriggerFrequency, row.frequency);
        const CT<unsigned char>::Vector raw = settings.toRawData(D18_1, USBFirmwareVersion(row.major, 0));
        // In both D18_1 layouts the frequency starts at byte 8, as the encoding rows show.
        const unsigned int sent = row.major < 4 ? USBUtils::toUINT16(raw, 8) : USBUtils::toUINT32(raw, 8);
        EXPECT_EQ(sent, row.tenths);
    }
}

TEST(OrvelDriverProcessSettingsTest, MaximumTriggerFrequencyFollowsTheFieldWidth)
{
    // 6553.5 Hz is 65535 tenths, the 16-bit limit. The 32-bit layout uses
    // s_maximumTriggerFrequency32, and layouts without a frequency field, or unknown models,
    // report 0.
    EXPECT_DOUBLE_EQ(PS::getMaximumTriggerFrequency(D18_1, USBFirmwareVersion(3, 9)), 6553.5);
    EXPECT_DOUBLE_EQ(PS::getMaximumTriggerFrequency(D18_1, USBFirmwareVersion(4, 0)),
                     PS::s_maximumTriggerFrequency32);
    EXPECT_DOUBLE_EQ(PS::getMaximumTriggerFrequency(D13_1, USBFirmwareVersion(1, 0)), 6553.5);
    EXPECT_DOUBLE_EQ(PS::getMaximumTriggerFrequency(D11_1, USBFirmwareVersion(1, 0)), 0.0);
    EXPECT_DOUBLE_EQ(PS::getMaximumTriggerFrequency(D5_1, USBFirmwareVersion(1, 0)), 0.0);
    EXPECT_DOUBLE_EQ(PS::getMaximumTriggerFrequency(USBDeviceDescriptor(18, 3), USBFirmwareVersion(6, 0)), 0.0);
    EXPECT_TRUE(PS::carriesTriggerFrequency(D20_1, USBFirmwareVersion(1, 0)));
    EXPECT_FALSE(PS::carriesTriggerFrequency(D12_1, USBFirmwareVersion(1, 0)));
}

TEST(OrvelDriverProcessSettingsTest, IntegrationModeRuleIsStoredInTheRecord)
{
    PS settings;
    settings.setProperty(PS::IntegrationMode, 1);
    settings.setProperty(PS::SyncActiveLow, false);
    // On model 18, toRawData rewrites the stored properties. IntegrationMode 1 forces SyncOutMode
    // 2, SyncActiveLow true and IntegrationModeCode 3.
    settings.toRawData(D18_2, USBFirmwareVersion(6, 0));
    EXPECT_EQ(settings.getProperty(PS::SyncOutMode), QVariant(2));
    EXPECT_EQ(settings.getProperty(PS::SyncActiveLow), QVariant(true));
    EXPECT_EQ(settings.getProperty(PS::IntegrationModeCode), QVariant(3));

    settings.setProperty(PS::IntegrationMode, 0);
    settings.setProperty(PS::SyncOutMode, 4);
    settings.toRawData(D18_1, USBFirmwareVersion(6, 0));
    EXPECT_EQ(settings.getProperty(PS::SyncOutMode), QVariant(4));
    // IntegrationMode 0 keeps the chosen SyncOutMode and sets the code to 1.
    EXPECT_EQ(settings.getProperty(PS::IntegrationModeCode), QVariant(1));

    // Other models leave the record alone.
    settings.setProperty(PS::IntegrationMode, 1);
    settings.toRawData(D13_1, USBFirmwareVersion(2, 0));
    EXPECT_EQ(settings.getProperty(PS::SyncOutMode), QVariant(4));
}

TEST(OrvelDriverProcessSettingsTest, ConstructorsStoreTheirProperties)
{
    const PS defaults;
    // These are the sixteen properties in enum order, reached by casting the index to
    // PS::Property.
    const QVariant expected[16] = {0, 1, 0, 10, 1, 1000, 0, true, 0, false, 2, 0, 0, 1, 0, 3};
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ(defaults.getProperty(PS::Property(p)), expected[p]) << "property " << p;

    // Enum arguments are stored as exponents or indexes: Averaging_256 becomes 8 and Binning_4
    // becomes 2. Port settings and Property15 are left unstored.
    const PS explicitValues(OrvelTraits::Averaging_256, 20, OrvelTraits::TriggerSource_external, 300,
                            OrvelTraits::ProcessSpeed_slow, OrvelTraits::Binning_4, 50);
    EXPECT_EQ(explicitValues.getProperty(PS::Averaging).toInt(), 8);
    EXPECT_EQ(explicitValues.getProperty(PS::Binning).toInt(), 2);
    EXPECT_EQ(explicitValues.getProperty(PS::TriggerFrequency).toInt(), 50);
    EXPECT_FALSE(explicitValues.hasProperty(PS::SyncOutMode));
    EXPECT_FALSE(explicitValues.hasProperty(PS::Property15));
}

TEST(OrvelDriverProcessSettingsTest, AverageCountIsTwoToTheExponent)
{
    PS settings;
    // Each count is 2 raised to the stored exponent, so 15 gives 32768. An exponent of 16 is left
    // to the death test.
    for (const auto& row : {std::make_pair(0, 1), std::make_pair(1, 2), std::make_pair(8, 256),
                            std::make_pair(15, 32768)}) {
        settings.setProperty(PS::Averaging, row.first);
        EXPECT_EQ(settings.getAverageCount(), row.second);
    }
}

// Counts only value-change notifications, so a test can tell whether a match actually wrote.
class CountingObserver : public PS::IChangeObserver
{
public:
    void onPropertyValueChanged(PS::Property, const QVariant&) override { ++changes; }
    void onPropertyValidated(PS::Property, const QString&) override {}
    void onPropertiesDestroyed(Properties<OrvelDriverProcessSettingsTraits>*) override {}
    int changes = 0;
};

TEST(OrvelDriverProcessSettingsTest, MatchIntoRange)
{
    PS settings;
    CountingObserver observer;
    settings.registerChangeObserver(&observer);

    // 10 is already inside the range, so nothing is written and the observer stays at 0.
    settings.matchPropertyValue(PS::IntegrationTime, Range<int>(2, 400000));
    EXPECT_EQ(settings.getProperty(PS::IntegrationTime).toInt(), 10);
    EXPECT_EQ(observer.changes, 0);

    settings.setProperty(PS::IntegrationTime, 1);
    settings.matchPropertyValue(PS::IntegrationTime, Range<int>(2, 400000));
    EXPECT_EQ(settings.getProperty(PS::IntegrationTime).toInt(), 2);

    settings.setProperty(PS::IntegrationTime, 500000);
    settings.matchPropertyValue(PS::IntegrationTime, Range<int>(2, 400000));
    EXPECT_EQ(settings.getProperty(PS::IntegrationTime).toInt(), 400000);

    // Double ranges clamp too, so 9000 becomes 4600.0, stored as a double.
    settings.setProperty(PS::TriggerFrequency, 9000.0);
    settings.matchPropertyValue(PS::TriggerFrequency, Range<double>(2.4, 4600));
    EXPECT_EQ(settings.getProperty(PS::TriggerFrequency), QVariant(4600.0));

    // An absent range reads as [0, 0].
    settings.matchPropertyValue(PS::TriggerFrequency, Range<double>());
    EXPECT_EQ(settings.getProperty(PS::TriggerFrequency), QVariant(0.0));
    // The observer was declared after settings and is destroyed first, so it is deregistered while
    // both are still alive.
    settings.deregisterChangeObserver(&observer);
}

TEST(OrvelDriverProcessSettingsTest, MatchIntoSetTakesTheSmallestMember)
{
    PS settings;
    settings.setProperty(PS::TriggerSource, 2);
    // 2 is not in the set, so the value becomes the set's smallest member, 0.
    settings.matchPropertyValue(PS::TriggerSource,
                                QSet<OrvelTraits::TriggerSource>{OrvelTraits::TriggerSource_external,
                                                                 OrvelTraits::TriggerSource_internal});
    EXPECT_EQ(settings.getProperty(PS::TriggerSource), QVariant(0));

    settings.setProperty(PS::SyncOutMode, 0);
    settings.matchPropertyValue(PS::SyncOutMode,
                                QSet<OrvelTraits::PortOutMode>{OrvelTraits::PortOutMode_5,
                                                               OrvelTraits::PortOutMode_cycleOut4,
                                                               OrvelTraits::PortOutMode_cycleOut3});
    // 0 is not among 5, cycleOut4 and cycleOut3, so the smallest member, 3, is taken.
    EXPECT_EQ(settings.getProperty(PS::SyncOutMode), QVariant(3));

    // A member stays; an empty set changes nothing.
    settings.matchPropertyValue(PS::SyncOutMode, QSet<OrvelTraits::PortOutMode>{OrvelTraits::PortOutMode_cycleOut3});
    EXPECT_EQ(settings.getProperty(PS::SyncOutMode), QVariant(3));
    settings.setProperty(PS::Averaging, 9);
    // An empty set offers no member to take, so 9 stays.
    settings.matchPropertyValue(PS::Averaging, QSet<OrvelTraits::Averaging>());
    EXPECT_EQ(settings.getProperty(PS::Averaging), QVariant(9));
    settings.matchPropertyValue(PS::IntegrationMode,
                                QSet<OrvelTraits::IntegrationtMode>{OrvelTraits::IntegrationMode_1});
    EXPECT_EQ(settings.getProperty(PS::IntegrationMode), QVariant(1));

    // Stored values outside the enumeration (records do not reject them) are
    // simply not members.
    const struct {
        PS::Property property;
        QVariant stored;
    } outside[] = {
        {PS::TriggerSource, 9}, {PS::TriggerSource, -1}, {PS::TriggerSource, 1e300}, {PS::TriggerSource, "abc"},
    };
    // 9, -1, 1e300 and "abc" are all non-members, and each is replaced by the smallest member, 1.
    for (const auto& row : outside) {
        SCOPED_TRACE(row.stored.toString().toStdString());
        settings.setProperty(row.property, row.stored);
        settings.matchPropertyValue(row.property,
                                    QSet<OrvelTraits::TriggerSource>{OrvelTraits::TriggerSource_external,
                                                                     OrvelTraits::TriggerSource_externalUntimed});
        EXPECT_EQ(settings.getProperty(row.property), QVariant(1));
    }
    settings.setProperty(PS::Averaging, 16);
    settings.matchPropertyValue(PS::Averaging, QSet<OrvelTraits::Averaging>{OrvelTraits::Averaging_8});
    // 16 is not in the set, and the stored replacement is Averaging_8's exponent, 3.
    EXPECT_EQ(settings.getProperty(PS::Averaging), QVariant(3));
}

// Each test gets a fresh temporary directory for its INI file.
class SettingsFile : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("settings.ini"));
    }
    // QLocale::setDefault is process-wide, so the German locale set by one test is reset to C here
    // and cannot leak into later tests.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    QTemporaryDir m_dir;
    QString m_path;
};

TEST_F(SettingsFile, SaveWritesTheThirteenKeys)
{
    PS saved;
    saved.setProperty(PS::TriggerFrequency, 2.45);
    QSettings file(m_path, QSettings::IniFormat);
    saved.saveToGlobalSettings(file);
    file.beginGroup(QStringLiteral("process"));
    const QStringList keys = file.childKeys();
    // Exactly these thirteen keys are written under process, and no others.
    EXPECT_EQ(keys.size(), 13);
    for (const char* key : {"averaging", "scancount", "trigsource", "inttime", "speed", "trigf", "syncoutmode",
                            "auxoutmode", "syncactlo", "auxactlo", "binning", "intmode", "dacgain"})
        EXPECT_TRUE(keys.contains(QLatin1String(key))) << key;
    EXPECT_EQ(file.value(QStringLiteral("trigf")).toDouble(), 2.45);
}

// A settings file hands every value back as text written in the C locale.
TEST_F(SettingsFile, LoadReadsAFileWrittenEarlierInAnyLocale)
{
    {
        QFile ini(m_path);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[process]\ntrigf=2.45\nsyncactlo=false\nauxactlo=true\ninttime=123456\nbinning=2\n"
                  "averaging=4\nintmode=0\n");
    }
    // German writes decimals with a comma, while the file holds 2.45 with a point. The load must
    // still read it.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QSettings file(m_path, QSettings::IniFormat);
    PS loaded;
    // The file has no key for OutCycleCount, so the 4 set here survives loading and reappears as
    // byte 04.
    loaded.setProperty(PS::OutCycleCount, 4);
    loaded.loadFromGlobalSettings(file);
    EXPECT_EQ(loaded.getProperty(PS::TriggerFrequency), QVariant(2.45));
    EXPECT_EQ(loaded.getProperty(PS::SyncActiveLow), QVariant(false));
    EXPECT_EQ(loaded.getProperty(PS::AuxActiveLow), QVariant(true));
    EXPECT_EQ(loaded.getProperty(PS::IntegrationTime), QVariant(123456));
    EXPECT_EQ(loaded.getProperty(PS::OutCycleCount), QVariant(4));
    // 123456 is 0x1E240, sent as 40 E2 01 00, and 2.45 Hz becomes 24 tenths, 0x18. Binning 2 sets
    // the last flag byte.
    EXPECT_EQ(toHex(loaded.toRawData(D18_1, USBFirmwareVersion(6, 0))),
              "04 01 00 00 40 E2 01 00 18 00 00 00 00 00 00 01 04 00 01 03 01");
}

TEST_F(SettingsFile, LoadingAnEmptyFileStoresTheDefaults)
{
    QSettings file(m_path, QSettings::IniFormat);
    PS loaded(OrvelTraits::Averaging_4, 3, OrvelTraits::TriggerSource_external, 20, OrvelTraits::ProcessSpeed_slow,
              OrvelTraits::Binning_2, 7);
    // Loading an empty file replaces the constructor's values with defaults: ScanCount 3 becomes
    // 1, Binning 2 becomes 0 and the frequency 7 becomes 1000.
    loaded.loadFromGlobalSettings(file);
    EXPECT_EQ(loaded.getProperty(PS::TriggerFrequency), QVariant(1000.0));
    EXPECT_EQ(loaded.getProperty(PS::SyncActiveLow), QVariant(true));
    EXPECT_EQ(loaded.getProperty(PS::ScanCount), QVariant(1));
    EXPECT_EQ(loaded.getProperty(PS::Binning), QVariant(0));
    EXPECT_FALSE(loaded.hasProperty(PS::OutCycleCount));
}

using OrvelDriverProcessSettingsDeathTest = testing::Test;

TEST_F(OrvelDriverProcessSettingsDeathTest, BrokenInvariantsStopTheProcess)
{
    PS settings;
    // Each pattern matches the failing assertion's text. The cases are an unknown model, 18_2
    // below firmware 6, a two-byte 5_1 record and an averaging exponent of 16.
    EXPECT_DEATH(settings.toRawData(USBDeviceDescriptor(18, 3), USBFirmwareVersion(6, 0)), "eight known models");
    EXPECT_DEATH(settings.toRawData(D18_2, USBFirmwareVersion(5, 0)), "firmwareVersion.majorVersion >= 6");
    EXPECT_DEATH(PS(D5_1, USBFirmwareVersion(1, 0), hexBytes("00 01")), "data.size()");
    settings.setProperty(PS::Averaging, 16);
    EXPECT_DEATH(settings.getAverageCount(), "exponent");
}

} // namespace
