/*
 * Checks the static capability lookups of camera information against tables of models and firmware
 * versions, then the getters of one camera built from a serial number, firmware and sensor
 * configuration. Capability answers come back as sets and predicates; sorted and featuresOf turn
 * them into ordered vectors and name sets, so a whole answer compares in one expectation. Further
 * tests cover lookups by descriptor alone (averaging, baud rate), serial validity, software
 * binning, unknown models, copying, and checkUsable's check of the pixel count a device reports.
 * Death tests pin the assertions on unknown models, invalid information and binning values out of
 * range.
 */
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverSensorConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Info = OrvelDriverCameraInfo;
using OT = OrvelTraits;
using Ints = std::vector<int>;

// A QSet has no order, so its values are cast to int and sorted before they are compared with the
// expected lists.
template <typename Enum>
Ints sorted(const QSet<Enum>& set)
{
    Ints values;
    for (const Enum value : set)
        values.push_back(static_cast<int>(value));
    std::sort(values.begin(), values.end());
    return values;
}

// Only the sensor type and pixel count are set, with 2048 pixels unless a count is given.
OrvelDriverSensorConfiguration sensor(int type, int pixelCount = 2048)
{
    OrvelDriverSensorConfiguration config;
    config.setProperty(OrvelDriverSensorConfiguration::SensorType, type);
    config.setProperty(OrvelDriverSensorConfiguration::PixelCount, pixelCount);
    return config;
}

// The mode, flow control and last field stay fixed, so only the device ID and version vary between
// cases.
USBSerialNumber serialFor(int deviceID, int version = 1)
{
    return USBSerialNumber(USBSerialNumber::ModeP, USBSerialNumber::RtsCtsFlowControl, deviceID, version, 1);
}

// --- capability lookups by descriptor and firmware ----------------------------------

struct Interval
{
    double min;
    double max;
    // False where the model has no such range; min and max are then still expected as 0, as in
    // None.
    bool valid;
};
const Interval None{0, 0, false};

struct CapabilityCase
{
    USBDeviceDescriptor descriptor;
    USBFirmwareVersion firmware;
    // Only the trigger-frequency lookup takes the sensor, and on the 18 models this type changes
    // the range's upper bound.
    int sensorType;
    Interval integrationTime;
    Interval triggerFrequency;
    // These lists are the expected sorted enum values of each supported set; an empty list means
    // none are supported.
    Ints integrationModes;
    Ints triggerSources;
    Ints syncOutModes;
    Ints auxOutModes;
    Ints adcGains;
    Ints resolutions;
    // Names from featuresOf that must be true; every name not listed must be false.
    std::set<std::string> features;
};

std::ostream& operator<<(std::ostream& out, const CapabilityCase& c)
{
    return out << "(" << c.descriptor.deviceID << "," << c.descriptor.version << ") fw " << c.firmware.majorVersion << "."
               << c.firmware.minorVersion << " sensor " << c.sensorType;
}

// Each predicate is paired with its name and only the true ones are kept, so a missing or an extra
// feature fails the comparison. SectorErase comes from requiresSectorErase rather than a supports
// predicate.
std::set<std::string> featuresOf(const USBDeviceDescriptor& d, const USBFirmwareVersion& f)
{
    const std::pair<const char*, bool> all[] = {
        {"TriggerFrequency", Info::supportsTriggerFrequency(d, f)},
        {"ClockInfo", Info::supportsClockInfo(d, f)},
        {"Calibration", Info::supportsCalibration(d, f)},
        {"ClockSpeed", Info::supportsClockSpeed(d, f)},
        {"MeasurementTestMode", Info::supportsMeasurementTestMode(d, f)},
        {"MemoryTest", Info::supportsMemoryTest(d, f)},
        {"DACTest", Info::supportsDACTest(d, f)},
        {"StatInfo", Info::supportsStatInfo(d, f)},
        {"PortInversion", Info::supportsPortInversion(d, f)},
        {"LEDModes", Info::supportsLEDModes(d, f)},
        {"SectorErase", Info::requiresSectorErase(d, f)},
        {"USBCommsTest", Info::supportsUSBCommsTest(d, f)},
        {"Resolution", Info::supportsResolution(d, f)},
        {"SensorConfiguration", Info::supportsSensorConfiguration(d, f)},
        {"ADCGain", Info::supportsADCGain(d, f)},
        {"CycleOutModes", Info::supportsCycleOutModes(d, f)},
        {"ResetOnStart", Info::supportsResetOnStart(d, f)},
    };
    std::set<std::string> names;
    for (const auto& feature : all) {
        if (feature.second)
            names.insert(feature.first);
    }
    return names;
}

class CapabilityLookup : public ::testing::TestWithParam<CapabilityCase>
{
};

// Bounds are compared even when a range is invalid, so an invalid range must still report 0 and 0.
TEST_P(CapabilityLookup, AnswersEveryRangeSetAndRule)
{
    const CapabilityCase c = GetParam();
    const Range<int> integration = Info::getIntegrationTimeRange(c.descriptor, c.firmware);
    EXPECT_EQ(integration.isValid(), c.integrationTime.valid);
    EXPECT_EQ(integration.getMin(), c.integrationTime.min);
    EXPECT_EQ(integration.getMax(), c.integrationTime.max);

    const Range<double> frequency = Info::getTriggerFrequencyRange(c.descriptor, c.firmware, sensor(c.sensorType));
    EXPECT_EQ(frequency.isValid(), c.triggerFrequency.valid);
    EXPECT_DOUBLE_EQ(frequency.getMin(), c.triggerFrequency.min);
    EXPECT_DOUBLE_EQ(frequency.getMax(), c.triggerFrequency.max);

    EXPECT_EQ(sorted(Info::getSupportedIntegrationModes(c.descriptor, c.firmware)), c.integrationModes);
    EXPECT_EQ(sorted(Info::getSupportedTriggerSources(c.descriptor, c.firmware)), c.triggerSources);
    EXPECT_EQ(sorted(Info::getSupportedSyncOutModes(c.descriptor, c.firmware)), c.syncOutModes);
    EXPECT_EQ(sorted(Info::getSupportedAuxOutModes(c.descriptor, c.firmware)), c.auxOutModes);
    EXPECT_EQ(sorted(Info::getSupportedADCGains(c.descriptor, c.firmware)), c.adcGains);
    EXPECT_EQ(sorted(Info::getSupportedResolutions(c.descriptor, c.firmware)), c.resolutions);
    EXPECT_EQ(featuresOf(c.descriptor, c.firmware), c.features);
}

// Each of the older models' feature sets adds one feature to the one before it.
const std::set<std::string> Older{"Calibration", "ClockSpeed", "MeasurementTestMode"};
const std::set<std::string> OlderWithClockInfo{"Calibration", "ClockSpeed", "MeasurementTestMode", "ClockInfo"};
const std::set<std::string> OlderWithFrequency{"Calibration", "ClockSpeed", "MeasurementTestMode", "ClockInfo",
                                               "TriggerFrequency"};
// Unlike the older sets, this one lacks Calibration and ClockSpeed.
const std::set<std::string> Model18{"TriggerFrequency", "ClockInfo", "MeasurementTestMode", "MemoryTest", "DACTest",
                                    "StatInfo", "PortInversion", "LEDModes", "SectorErase", "SensorConfiguration",
                                    "CycleOutModes"};
// The set is taken by value, so the shared constants it starts from stay unchanged.
std::set<std::string> with(std::set<std::string> set, const std::set<std::string>& more)
{
    set.insert(more.begin(), more.end());
    return set;
}
const std::set<std::string> Model18Fw5 = with(Model18, {"USBCommsTest", "Resolution"});

const Interval Int2to5000{2, 5000, true};
const Interval Int2to400000{2, 400000, true};

// Reading down a model's rows shows where firmware changes the answers. On (5,1), ClockInfo
// appears at 2.3. On (11,1), 2.0 raises the integration maximum from 5000 to 400000 and adds
// trigger frequency, 2.2 adds ClockInfo and 3.0 sync-out modes {0, 1}. On (13,1), 2.0 doubles the
// maximum to 100000. On (18,1), 5.0 adds resolutions and 6.0 a third trigger source. Unknown
// descriptors get 2 to 5000, trigger sources {0, 1}, no modes and Older.
INSTANTIATE_TEST_SUITE_P(
    Models, CapabilityLookup,
    ::testing::Values(
        CapabilityCase{OT::Device_5_1, {2, 2}, 0, Int2to5000, None, {1}, {0, 1}, {2}, {}, {}, {}, Older},
        CapabilityCase{OT::Device_5_1, {2, 3}, 0, Int2to5000, None, {1}, {0, 1}, {2}, {}, {}, {}, OlderWithClockInfo},
        CapabilityCase{OT::Device_11_1, {1, 9}, 0, Int2to5000, None, {0}, {0, 1}, {2}, {}, {}, {}, Older},
        CapabilityCase{OT::Device_11_1, {2, 0}, 0, Int2to400000, {2.4, 4000, true}, {0}, {0, 1}, {2}, {}, {}, {},
                       with(Older, {"TriggerFrequency"})},
        CapabilityCase{OT::Device_11_1, {2, 1}, 0, Int2to400000, {2.4, 4000, true}, {0}, {0, 1}, {2}, {}, {}, {},
                       with(Older, {"TriggerFrequency"})},
        CapabilityCase{OT::Device_11_1, {2, 2}, 0, Int2to400000, {2.4, 4000, true}, {0}, {0, 1}, {2}, {}, {}, {},
                       OlderWithFrequency},
        CapabilityCase{OT::Device_11_1, {2, 9}, 0, Int2to400000, {2.4, 4000, true}, {0}, {0, 1}, {2}, {}, {}, {},
                       OlderWithFrequency},
        CapabilityCase{OT::Device_11_1, {3, 0}, 0, Int2to400000, {2.4, 4000, true}, {0}, {0, 1}, {0, 1}, {}, {}, {},
                       OlderWithFrequency},
        CapabilityCase{OT::Device_12_1, {1, 0}, 0, Int2to5000, None, {1}, {0, 1}, {2}, {}, {}, {}, OlderWithClockInfo},
        CapabilityCase{OT::Device_13_1, {1, 9}, 0, {2, 50000, true}, {2.4, 4000, true}, {0}, {0, 1, 2}, {0, 2}, {}, {},
                       {}, OlderWithFrequency},
        CapabilityCase{OT::Device_13_1, {2, 0}, 0, {2, 100000, true}, {2.4, 4000, true}, {0}, {0, 1, 2}, {0, 2}, {}, {},
                       {}, OlderWithFrequency},
        // Before firmware 4 the (18,1) record carries the frequency in 16 bits
        // of tenths, so the range of sensor type 3 stops at 6553.5.
        CapabilityCase{OT::Device_18_1, {2, 0}, 3, Int2to400000, {2.4, 6553.5, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {}, Model18},
        CapabilityCase{OT::Device_18_1, {3, 9}, 3, Int2to400000, {2.4, 6553.5, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {}, Model18},
        CapabilityCase{OT::Device_18_1, {3, 9}, 1, Int2to400000, {2.4, 4600, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {}, Model18},
        CapabilityCase{OT::Device_18_1, {4, 0}, 3, Int2to400000, {2.4, 9000, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {}, Model18},
        CapabilityCase{OT::Device_18_1, {4, 9}, 4, Int2to400000, {2.4, 2300, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {}, Model18},
        CapabilityCase{OT::Device_18_1, {5, 0}, 2, Int2to400000, {2.4, 4600, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {0, 1, 2, 3}, Model18Fw5},
        CapabilityCase{OT::Device_18_1, {5, 9}, 0, Int2to400000, {2.4, 4600, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {0, 1, 2, 3}, Model18Fw5},
        CapabilityCase{OT::Device_18_1, {6, 0}, 3, Int2to400000, {2.4, 9000, true}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {0, 1, 2, 3}, Model18Fw5},
        CapabilityCase{OT::Device_18_2, {6, 0}, 4, Int2to400000, {2.4, 2300, true}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {0, 1, 2, 3}, Model18Fw5},
        // (18,2) always carries the frequency in 32 bits.
        CapabilityCase{OT::Device_18_2, {3, 0}, 3, Int2to400000, {2.4, 9000, true}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4},
                       {0, 1, 2, 3, 4, 5}, {}, {}, Model18},
        CapabilityCase{OT::Device_20_1, {1, 0}, 1, {40, 250000, true}, {0.5, 50, true}, {0}, {0, 1}, {0, 2}, {},
                       {0, 1, 2}, {}, {"TriggerFrequency", "SensorConfiguration", "ADCGain"}},
        CapabilityCase{OT::Device_24_1, {1, 0}, 1, {20, 100000, true}, {0.5, 100, true}, {0}, {0, 1}, {0, 2}, {}, {},
                       {}, {"TriggerFrequency", "SensorConfiguration"}},
        CapabilityCase{USBDeviceDescriptor(18, 3), {6, 0}, 3, Int2to5000, None, {}, {0, 1}, {}, {}, {}, {}, Older},
        CapabilityCase{USBDeviceDescriptor(7, 1), {1, 0}, 0, Int2to5000, None, {}, {0, 1}, {}, {}, {}, {}, Older}));

// --- lookups by device ID -------------------------------------------------------------

struct DeviceIDCase
{
    USBDeviceDescriptor descriptor;
    int maximumAveraging; // -1: no camera model
    int baudRate;
};

void PrintTo(const DeviceIDCase& c, std::ostream* out)
{
    *out << "(" << c.descriptor.deviceID << "," << c.descriptor.version << ")";
}

class DeviceIDLookup : public ::testing::TestWithParam<DeviceIDCase>
{
};

// The baud rate is checked for every descriptor, but averaging only for known models. The
// supported set must be every level from 0 to the maximum, so 8 gives the nine values 0 to 8 and 0
// gives just {0}.
TEST_P(DeviceIDLookup, AveragingAndBaudRate)
{
    const DeviceIDCase c = GetParam();
    EXPECT_EQ(Info::getBaudRate(c.descriptor), c.baudRate);
    if (c.maximumAveraging < 0)
        return;
    EXPECT_EQ(Info::getMaximumHWAveraging(c.descriptor), c.maximumAveraging);
    Ints expected;
    for (int i = 0; i <= c.maximumAveraging; ++i)
        expected.push_back(i);
    EXPECT_EQ(sorted(Info::getSupportedHWAveraging(c.descriptor)), expected);
}

// Averaging reaches 15 on (5,1), 8 on IDs 11, 12, 13 and 18 (including (18,3)), and 0 on IDs 20
// and 24. The baud rate is 2000000 up to ID 13 and 500000 from ID 18, and the unknown IDs also get
// 500000.
INSTANTIATE_TEST_SUITE_P(
    Models, DeviceIDLookup,
    ::testing::Values(DeviceIDCase{OT::Device_5_1, 15, 2000000}, DeviceIDCase{OT::Device_11_1, 8, 2000000},
                      DeviceIDCase{OT::Device_12_1, 8, 2000000}, DeviceIDCase{OT::Device_13_1, 8, 2000000},
                      DeviceIDCase{OT::Device_18_1, 8, 500000}, DeviceIDCase{OT::Device_18_2, 8, 500000},
                      DeviceIDCase{USBDeviceDescriptor(18, 3), 8, 500000}, DeviceIDCase{OT::Device_20_1, 0, 500000},
                      DeviceIDCase{OT::Device_24_1, 0, 500000}, DeviceIDCase{USBDeviceDescriptor(7, 1), -1, 500000},
                      DeviceIDCase{USBDeviceDescriptor(4, 1), -1, 500000},
                      DeviceIDCase{USBDeviceDescriptor(25, 1), -1, 500000}));

// Unlike the baud rate, averaging asserts on an unknown model, here IDs 7 and 19.
TEST(DeviceIDLookupDeathTest, AveragingOfAnUnknownModelIsABrokenInvariant)
{
    EXPECT_DEATH(Info::getMaximumHWAveraging(USBDeviceDescriptor(7, 1)), "model");
    EXPECT_DEATH(Info::getSupportedHWAveraging(USBDeviceDescriptor(19, 1)), "model");
}

// The accepted texts include one longer than the rest. The refused ones include a shortened text
// and the empty string.
TEST(SerialNumberValidity, NamesASupportedCameraModel)
{
    for (const char* text : {"KVBP00501", "KVAH01101", "KVBP01201", "KVBP01301", "KVBP01801", "KVBP01802",
                             "KVBP01899", "KVBP02001", "KVBP024010003"})
        EXPECT_TRUE(Info::isValidSerialNumber(USBSerialNumber(QString::fromLatin1(text)))) << text;
    for (const char* text : {"KVBP00701", "KVBP01901", "KVBX00501", "KVBP0050", ""})
        EXPECT_FALSE(Info::isValidSerialNumber(USBSerialNumber(QString::fromLatin1(text)))) << text;
}

// When the second argument is true, the sizes halve: 4 becomes 2 and 2 becomes 1, while no binning
// stays 1. A binning value of 3 asserts.
TEST(SoftwareBinningSize, WhatSoftwareStillBins)
{
    EXPECT_EQ(Info::getSoftwareBinningSize(OT::Binning_none, false), 1);
    EXPECT_EQ(Info::getSoftwareBinningSize(OT::Binning_none, true), 1);
    EXPECT_EQ(Info::getSoftwareBinningSize(OT::Binning_2, false), 2);
    EXPECT_EQ(Info::getSoftwareBinningSize(OT::Binning_2, true), 1);
    EXPECT_EQ(Info::getSoftwareBinningSize(OT::Binning_4, false), 4);
    EXPECT_EQ(Info::getSoftwareBinningSize(OT::Binning_4, true), 2);
    EXPECT_DEATH(Info::getSoftwareBinningSize(static_cast<OT::Binning>(3), false), "binning");
}

// --- the information of one camera ------------------------------------------------------

struct InfoCase
{
    int deviceID;
    USBFirmwareVersion firmware;
    int sensorPixels;
    int pixelCount;
    // The expected size is 2 bytes per pixel plus 4, or plus 8 on ID 18, so 2048 pixels give 4100
    // or 4104 and one pixel on ID 18 gives 10.
    int dataSize;
    double maxOffsetVoltage;
    double correction;
    double factorSlow;
    double factorFast;
    int sensorMin;
    int sensorMax;
    bool statInfo;
    bool compression;
    bool hardwareBinning;
    Ints streamed; // per binning 0, 1, 2
};

std::ostream& operator<<(std::ostream& out, const InfoCase& c)
{
    return out << "ID " << c.deviceID << " fw " << c.firmware.majorVersion << " pixels " << c.sensorPixels;
}

class CameraInformation : public ::testing::TestWithParam<InfoCase>
{
};

TEST_P(CameraInformation, EveryGetter)
{
    const InfoCase c = GetParam();
    const Info info(serialFor(c.deviceID), c.firmware, sensor(1, c.sensorPixels));
    ASSERT_TRUE(info.isValid());
    EXPECT_EQ(info.getPixelCount(OT::Binning_none), c.pixelCount);
    // Binned counts are the unbinned count shifted right, so 2048 gives 1024 and 512, and 1 gives
    // 0 and 0.
    EXPECT_EQ(info.getPixelCount(OT::Binning_2), c.pixelCount >> 1);
    EXPECT_EQ(info.getPixelCount(OT::Binning_4), c.pixelCount >> 2);
    EXPECT_EQ((Ints{info.getStreamedPixelCount(OT::Binning_none), info.getStreamedPixelCount(OT::Binning_2),
                    info.getStreamedPixelCount(OT::Binning_4)}),
              c.streamed);
    EXPECT_EQ(info.getDataSize(), c.dataSize);
    // Each of the four frames takes its data size plus 8 bytes, so 4100 gives 4 * 4108 = 16432.
    EXPECT_EQ(info.getBufferedSocketRxByteCount(4), 4 * (c.dataSize + 8));
    EXPECT_DOUBLE_EQ(info.getMaxOffsetVoltage(), c.maxOffsetVoltage);
    EXPECT_DOUBLE_EQ(info.getTimestampCorrection(), c.correction);
    EXPECT_DOUBLE_EQ(info.getTimestampFactor(OT::ProcessSpeed_slow), c.factorSlow);
    EXPECT_DOUBLE_EQ(info.getTimestampFactor(OT::ProcessSpeed_fast), c.factorFast);
    EXPECT_EQ(info.getSensorMinValue(), c.sensorMin);
    EXPECT_EQ(info.getSensorMaxValue(), c.sensorMax);
    EXPECT_EQ(info.supportsStatInfo(), c.statInfo);
    EXPECT_EQ(info.supportsDataCompression(), c.compression);
    EXPECT_EQ(info.supportsHardwareBinning(), c.hardwareBinning);

    // Copies carry every value.
    Info assigned;
    assigned = info;
    for (const Info& copy : {Info(info), assigned}) {
        EXPECT_EQ(copy.getSensorMinValue(), c.sensorMin);
        EXPECT_EQ(copy.getDataSize(), c.dataSize);
        EXPECT_DOUBLE_EQ(copy.getTimestampFactor(OT::ProcessSpeed_fast), c.factorFast);
        EXPECT_EQ(copy.supportsHardwareBinning(), c.hardwareBinning);
    }
}

// On ID 18, compression arrives with firmware 5 and hardware binning with firmware 6. From
// firmware 6, streaming at binning 2 and 4 keeps only half the pixels (2048 streams 1024). IDs 20
// and 24 use a 2000 offset voltage, and IDs 11 to 13 a timestamp correction of 9.3.
INSTANTIATE_TEST_SUITE_P(
    Models, CameraInformation,
    ::testing::Values(
        // The sensor's pixel count matters on device ID 18 only.
        InfoCase{5, {2, 0}, 4096, 1024, 2052, 2500.0, 0.0, 0.1, 0.05, 1000, 65535, false, false, false, {1024, 1024, 1024}},
        InfoCase{11, {3, 0}, 4096, 2048, 4100, 2500.0, 9.3, 0.1, 0.05, 1000, 65535, false, false, false, {2048, 2048, 2048}},
        InfoCase{12, {1, 0}, 4096, 2048, 4100, 2500.0, 9.3, 0.1, 0.05, 1000, 65535, false, false, false, {2048, 2048, 2048}},
        InfoCase{13, {2, 0}, 4096, 2048, 4100, 2500.0, 9.3, 0.1, 0.05, 1000, 65535, false, false, false, {2048, 2048, 2048}},
        InfoCase{18, {4, 9}, 2048, 2048, 4104, 2500.0, 0.0, 0.2, 0.2, 1300, 65535, true, false, false, {2048, 2048, 2048}},
        InfoCase{18, {5, 0}, 4096, 4096, 8200, 2500.0, 0.0, 0.2, 0.2, 1300, 65535, true, true, false, {4096, 4096, 4096}},
        InfoCase{18, {5, 9}, 1024, 1024, 2056, 2500.0, 0.0, 0.2, 0.2, 1300, 65535, true, true, false, {1024, 1024, 1024}},
        InfoCase{18, {6, 0}, 2048, 2048, 4104, 2500.0, 0.0, 0.2, 0.2, 1300, 65535, true, true, true, {2048, 1024, 1024}},
        InfoCase{18, {6, 0}, 1, 1, 10, 2500.0, 0.0, 0.2, 0.2, 1300, 65535, true, true, true, {1, 0, 0}},
        InfoCase{20, {1, 0}, 4096, 2048, 4100, 2000.0, 0.0, 0.1, 0.05, 50, 4095, false, false, false, {2048, 2048, 2048}},
        InfoCase{24, {1, 0}, 4096, 2048, 4100, 2000.0, 0.0, 0.1, 0.05, 800, 65535, false, false, false, {2048, 2048, 2048}}));

// ID 7 has no model, so the information is invalid, yet its factors and sensor limits keep their
// defaults. Default-constructed information instead reports a fast factor of 0.
TEST(CameraInformationUnknown, AnUnknownModelIsInvalidWithDefaults)
{
    const Info info(serialFor(7), USBFirmwareVersion(6, 0), sensor(1, 2048));
    EXPECT_FALSE(info.isValid());
    EXPECT_DOUBLE_EQ(info.getTimestampFactor(OT::ProcessSpeed_slow), 0.1);
    EXPECT_DOUBLE_EQ(info.getTimestampFactor(OT::ProcessSpeed_fast), 0.05);
    EXPECT_DOUBLE_EQ(info.getTimestampCorrection(), 0.0);
    EXPECT_EQ(info.getSensorMinValue(), 1000);
    EXPECT_EQ(info.getSensorMaxValue(), 65535);
    EXPECT_FALSE(info.supportsStatInfo() || info.supportsDataCompression() || info.supportsHardwareBinning());

    const Info none;
    EXPECT_FALSE(none.isValid());
    EXPECT_DOUBLE_EQ(none.getTimestampFactor(OT::ProcessSpeed_fast), 0.0);
    EXPECT_EQ(none.getSensorMaxValue(), 65535);
    EXPECT_FALSE(none.supportsStatInfo() || none.supportsDataCompression() || none.supportsHardwareBinning());
}

// Geometry getters assert validity first. On valid ID 18 information, a binning value out of range
// asserts instead.
TEST(CameraInformationDeathTest, GeometryOfAnInvalidInformationIsABrokenInvariant)
{
    const Info none;
    EXPECT_DEATH(none.getPixelCount(OT::Binning_none), "m_isValid");
    EXPECT_DEATH(none.getStreamedPixelCount(OT::Binning_none), "m_isValid");
    EXPECT_DEATH(none.getDataSize(), "m_isValid");
    EXPECT_DEATH(none.getMaxOffsetVoltage(), "m_isValid");
    const Info binning(serialFor(18), USBFirmwareVersion(6, 0), sensor(1, 2048));
    EXPECT_DEATH(binning.getPixelCount(static_cast<OT::Binning>(3)), "binning");
    EXPECT_DEATH(binning.getStreamedPixelCount(static_cast<OT::Binning>(3)), "binning");
}

// A pixel count from a device must tile binning by four and, where the camera
// halves the stream itself, the compressed stream's groups of four.
struct UsableCase
{
    int deviceID;
    USBFirmwareVersion firmware;
    int sensorPixels;
    bool usable;
};

void PrintTo(const UsableCase& c, std::ostream* out)
{
    *out << "ID " << c.deviceID << " fw " << c.firmware.majorVersion << " pixels " << c.sensorPixels;
}

class CameraInformationUsable : public ::testing::TestWithParam<UsableCase>
{
};

// A refusal must be an Error with a description, not just an invalid result.
TEST_P(CameraInformationUsable, ChecksTheReportedGeometry)
{
    const UsableCase c = GetParam();
    const USBResult result = Info(serialFor(c.deviceID), c.firmware, sensor(1, c.sensorPixels)).checkUsable();
    EXPECT_EQ(result.isValid(), c.usable) << c.deviceID << " " << c.sensorPixels;
    if (!c.usable) {
        EXPECT_EQ(result.getValidity(), USBResult::Error);
        EXPECT_FALSE(result.getDescription().isEmpty());
    }
}

// On ID 18 firmware 6, the count must split into fours after halving: 2048 gives 1024 and 8 gives
// 4, but 1020 gives 510, which does not. Before firmware 6 a multiple of four is enough, so 1020
// passes and 1022 fails. 0 and 1 fail, ID 5 passes with 0 because its count does not follow the
// sensor, and the unknown ID 7 fails.
INSTANTIATE_TEST_SUITE_P(
    Counts, CameraInformationUsable,
    ::testing::Values(UsableCase{18, {6, 0}, 2048, true}, UsableCase{18, {6, 0}, 8, true},
                      UsableCase{18, {6, 0}, 0, false}, UsableCase{18, {6, 0}, 1, false},
                      UsableCase{18, {6, 0}, 1020, false}, UsableCase{18, {5, 0}, 1020, true},
                      UsableCase{18, {4, 0}, 1020, true}, UsableCase{18, {4, 0}, 1022, false},
                      UsableCase{18, {4, 0}, 65535, false}, UsableCase{5, {2, 0}, 0, true},
                      UsableCase{7, {1, 0}, 2048, false}));

} // namespace
