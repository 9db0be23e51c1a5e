/*
 * Holds one fixed record per supported USB camera descriptor, plus one record for every other
 * descriptor, and answers lookups into them. Each record gives the camera's geometry, time-stamp
 * scaling, sensor value range and capabilities; some values change with firmware through
 * OrvelFirmwareSteps. Each record also gives the process-record layout and the command tables that
 * map actions to command bytes, keyed by firmware major. The records are built once, on the first
 * call to registry(), and never change afterwards, so the pointers and references that find,
 * lookup, findByDeviceID, other and findCommandTable return stay valid for the rest of the
 * program.
 */
#include "OrvelDriverCameraModel.h"

#include "OrvelDriverCommRequestTraits.h"

namespace {

using Model = OrvelDriverCameraModel;
using Kind = Model::ProcessField::Kind;
using Layout = Model::ProcessLayout;
using Values = Model::Values;
using Feature = Model::Feature;
using P = OrvelDriverProcessSettingsTraits;
using A = OrvelDriverCommRequestTraits;
using OT = OrvelTraits;

// Off by default and switched on from firmware 0.0, so every version from 0.0 upward reports the
// feature.
Feature yes()
{
    return Feature(false).from(USBFirmwareVersion(0, 0), true);
}

Feature no()
{
    // Off for every firmware; no step is added.
    return Feature(false);
}

Feature from(int major, int minor)
{
    // Off below major.minor and on from it. For example, from(2, 3) for the (5,1) clock info
    // answers false for firmware 2.2 and true for 2.3.
    return Feature(false).from(USBFirmwareVersion(major, minor), true);
}

// --- Process record layouts ------------------------------------------------------

// (5,1), (12,1), and (11,1) before firmware 2.
Layout earlyLayout()
{
    // Only this layout stores the integration time as U16 with no trigger-frequency field, so its
    // users decode TriggerFrequency from processDecodeDefaults.
    return {
        {Kind::Byte, P::Averaging},      {Kind::U16, P::ScanCount},     {Kind::Byte, P::TriggerSource},
        {Kind::U16, P::IntegrationTime}, {Kind::Byte, P::ProcessSpeed},
    };
}

Layout layout11(bool syncOutMode)
{
    // Compared with earlyLayout, the integration time widens to U32 and a 16-bit trigger frequency
    // follows the process speed.
    Layout layout{
        {Kind::Byte, P::Averaging},     {Kind::U16, P::ScanCount},
        {Kind::Byte, P::TriggerSource}, {Kind::U32, P::IntegrationTime},
        {Kind::Byte, P::ProcessSpeed},  {Kind::Frequency16, P::TriggerFrequency},
    };
    // model_11_1 passes true only from firmware major 3, so the sync-out byte is added at the end
    // of the record for those majors.
    if (syncOutMode)
        layout.append({Kind::Byte, P::SyncOutMode});
    return layout;
}

// The argument sets the integration-time width: model_13_1 uses U16 below major 2 and U32 from
// major 2.
Layout layout13(Kind integrationTime)
{
    return {
        {Kind::Byte, P::Averaging},     {Kind::U16, P::ScanCount},
        {Kind::Byte, P::TriggerSource}, {integrationTime, P::IntegrationTime},
        {Kind::Byte, P::ProcessSpeed},  {Kind::Frequency16, P::TriggerFrequency},
        {Kind::Byte, P::SyncOutMode},
    };
}

// There is no Averaging-to-ProcessSpeed pairing here: ProcessSpeed is absent. model_18_1 steps the
// arguments by major: Frequency16 below 4, Frequency32 from 4, Property15 from 5 and the binning
// flag from 6.
Layout layout18(Kind triggerFrequency, bool property15, bool binningFlag)
{
    Layout layout{
        {Kind::Byte, P::Averaging},
        {Kind::U16, P::ScanCount},
        {Kind::Byte, P::TriggerSource},
        {Kind::U32, P::IntegrationTime},
        {triggerFrequency, P::TriggerFrequency},
        {Kind::Byte, P::SyncOutMode},
        {Kind::Flag, P::SyncActiveLow},
        {Kind::Byte, P::AuxOutMode},
        {Kind::Flag, P::AuxActiveLow},
        {Kind::Byte, P::OutCycleCount},
        {Kind::Byte, P::IntegrationMode},
        {Kind::Byte, P::IntegrationModeCode},
    };
    // Property15 and the binning flag are only appended at the end, so older layouts are prefixes
    // of newer ones apart from the trigger-frequency width.
    if (property15)
        layout.append({Kind::Byte, P::Property15});
    if (binningFlag)
        layout.append({Kind::BinningFlag, P::Binning});
    return layout;
}

// Unlike every other layout, this one starts at ScanCount and carries neither Averaging nor
// ProcessSpeed. Its final Zero-kind entry reuses the ScanCount key.
Layout layout24()
{
    return {
        {Kind::U16, P::ScanCount},       {Kind::Byte, P::TriggerSource},
        {Kind::U32, P::IntegrationTime}, {Kind::Frequency16, P::TriggerFrequency},
        {Kind::Byte, P::SyncOutMode},    {Kind::Zero, P::ScanCount},
    };
}

Layout layout20()
{
    // layout20 is layout24 with a DACGain byte after the Zero entry, so a change to layout24 also
    // changes the (20,1) record.
    Layout layout = layout24();
    layout.append({Kind::Byte, P::DACGain});
    return layout;
}

// --- Command tables: camera action to command byte ----------------------------------

// (5,1), (11,1), (12,1), (13,1) and every descriptor without a table of its own.
Model::CommandTable commandsEarly()
{
    // Keys are action IDs: named ones from OrvelDriverCommRequestTraits, and bare numbers for
    // actions without a named constant here. There are no entries for LED, USB block-size or
    // sensor-configuration actions.
    return {
        {0, 0x20},
        {A::WriteProcessSettings, 0x21},
        {A::WriteDelaySettings, 0x22},
        {3, 0x23},
        {4, 0x24},
        {A::SetFlashPage, 0x25},
        {A::WriteTestMode, 0x26},
        {10, 0x27},
        {11, 0x28},
        {A::StartAcquisition, 0x29},
        {A::StopAcquisition, 0x2A},
        {14, 0x2B},
        {15, 0x40},
        {16, 0x41},
        {A::ReadFlashPage, 0x42},
        {A::ReadProcessSettings, 0x43},
        {19, 0x44},
        {A::ReadOffsetSettings, 0x45},
        {21, 0x46},
    };
}

// (18,1) before firmware 5 (and with a major that has no table of its own).
Model::CommandTable commands18()
{
    // Compared with commandsEarly, actions 7 and WriteLEDSettings take 0x27 and 0x28. That moves
    // actions 10 to 14 up by two bytes (StartAcquisition goes from 0x29 to 0x2B), and
    // ReadSensorConfiguration and action 23 are added at 0x47 and 0x48.
    return {
        {0, 0x20},
        {A::WriteProcessSettings, 0x21},
        {A::WriteDelaySettings, 0x22},
        {3, 0x23},
        {4, 0x24},
        {A::SetFlashPage, 0x25},
        {A::WriteTestMode, 0x26},
        {7, 0x27},
        {A::WriteLEDSettings, 0x28},
        {10, 0x29},
        {11, 0x2A},
        {A::StartAcquisition, 0x2B},
        {A::StopAcquisition, 0x2C},
        {14, 0x2D},
        {15, 0x40},
        {16, 0x41},
        {A::ReadFlashPage, 0x42},
        {A::ReadProcessSettings, 0x43},
        {19, 0x44},
        {A::ReadOffsetSettings, 0x45},
        {21, 0x46},
        {A::ReadSensorConfiguration, 0x47},
        {23, 0x48},
    };
}

// (18,x) firmware 5 and 6: every action, with the block-size command.
Model::CommandTable commands18BlockSize()
{
    // SetUSBBlockSize takes 0x29, which moves actions 10 to 14 up one byte more than in commands18
    // (StartAcquisition becomes 0x2C). The same action therefore needs a different byte across
    // firmware majors, and the table must match the firmware.
    return {
        {0, 0x20},
        {A::WriteProcessSettings, 0x21},
        {A::WriteDelaySettings, 0x22},
        {3, 0x23},
        {4, 0x24},
        {A::SetFlashPage, 0x25},
        {A::WriteTestMode, 0x26},
        {7, 0x27},
        {A::WriteLEDSettings, 0x28},
        {A::SetUSBBlockSize, 0x29},
        {10, 0x2A},
        {11, 0x2B},
        {A::StartAcquisition, 0x2C},
        {A::StopAcquisition, 0x2D},
        {14, 0x2E},
        {15, 0x40},
        {16, 0x41},
        {A::ReadFlashPage, 0x42},
        {A::ReadProcessSettings, 0x43},
        {19, 0x44},
        {A::ReadOffsetSettings, 0x45},
        {21, 0x46},
        {A::ReadSensorConfiguration, 0x47},
        {23, 0x48},
    };
}

// (20,1) and (24,1): no flash-page commands.
Model::CommandTable commands20()
{
    // The numbering restarts at 0x20 and 0x40 with fewer actions, so even shared actions such as
    // WriteProcessSettings use bytes that differ from the other tables.
    return {
        {A::WriteProcessSettings, 0x20},
        {A::WriteDelaySettings, 0x21},
        {3, 0x22},
        {7, 0x23},
        {A::StartAcquisition, 0x24},
        {A::StopAcquisition, 0x25},
        {A::ReadProcessSettings, 0x40},
        {19, 0x41},
        {A::ReadOffsetSettings, 0x42},
        {A::ReadSensorConfiguration, 0x43},
    };
}

// --- The records ------------------------------------------------------------------

Model model_5_1()
{
    Model m;
    m.descriptor = OT::Device_5_1;

    // If the data size is the scan header plus two bytes per pixel, as OrvelDriverCameraInfo
    // documents, one scan here takes 4 + 2 × 1024 = 2052 bytes.
    m.pixelCount = 1024;
    m.scanHeaderSize = 4;
    m.maxOffsetVoltage = 2500.0;
    m.timestampCorrection = 0.0;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 1000;
    m.sensorMaxValue = 65535;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_32768;
    m.baudRate = 2000000;

    m.integrationTime = Range<int>(2, 5000);
    // An empty range, in line with supportsTriggerFrequency being no() for this model.
    m.triggerFrequency = Range<double>();
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {1};
    m.triggerSources = Values{0, 1};
    m.syncOutModes = Values{2};
    m.auxOutModes = {};
    m.adcGains = {};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = no();
    m.supportsClockInfo = from(2, 3);
    m.supportsCalibration = yes();
    m.supportsMeasurementTestMode = yes();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = no();
    m.supportsADCGain = no();

    m.processLayout = earlyLayout();
    // INT_MIN puts no lower bound on the firmware major; only model_18_2 sets a real minimum.
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    // This pairs with earlyLayout, which has no TriggerFrequency field, so decoding still yields a
    // trigger frequency of 1000.
    m.processDecodeDefaults = {{P::TriggerFrequency, 1000}};
    m.offsetRecordCarriesADCGain = false;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    m.bulkReset = true;
    m.acceptedFirmwareMajors = {2};
    // Key 0 is the table findCommandTable falls back to when the firmware major has no key of its
    // own.
    m.commandTables = {{0, commandsEarly()}};
    return m;
}

Model model_11_1()
{
    Model m;
    m.descriptor = OT::Device_11_1;

    m.pixelCount = 2048;
    m.scanHeaderSize = 4;
    m.maxOffsetVoltage = 2500.0;
    m.timestampCorrection = 9.3;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 1000;
    m.sensorMaxValue = 65535;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_256;
    m.baudRate = 2000000;

    // Integration time is 2 to 5000 before firmware 2.0 and 2 to 400000 from 2.0 on.
    m.integrationTime =
        OrvelFirmwareSteps<Range<int>>(Range<int>(2, 5000)).from({2, 0}, Range<int>(2, 400000));
    m.triggerFrequency = Range<double>(2.4, 4000);
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {0};
    m.triggerSources = Values{0, 1};
    // Sync-out modes are {2} before firmware 3.0 and {0, 1} from 3.0, the same major at which the
    // layout gains its SyncOutMode byte.
    m.syncOutModes = OrvelFirmwareSteps<Values>(Values{2}).from({3, 0}, Values{0, 1});
    m.auxOutModes = {};
    m.adcGains = {};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = from(2, 0);
    m.supportsClockInfo = from(2, 2);
    m.supportsCalibration = yes();
    m.supportsMeasurementTestMode = yes();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = no();
    m.supportsADCGain = no();

    // A major of 0 or below reads as the first firmware's layout.
    m.processLayout =
        OrvelFirmwareSteps<Layout>(earlyLayout()).fromMajor(2, layout11(false)).fromMajor(3, layout11(true));
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    // This default is kept for majors 2 and 3 as well, although layout11 has a TriggerFrequency
    // field there.
    m.processDecodeDefaults = {{P::TriggerFrequency, 1000}};
    m.offsetRecordCarriesADCGain = false;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    m.bulkReset = true;
    // Major 1 reads as earlyLayout through the first step of processLayout.
    m.acceptedFirmwareMajors = {1, 2, 3};
    m.commandTables = {{0, commandsEarly()}};
    return m;
}

Model model_12_1()
{
    Model m;
    m.descriptor = OT::Device_12_1;

    m.pixelCount = 2048;
    m.scanHeaderSize = 4;
    m.maxOffsetVoltage = 2500.0;
    m.timestampCorrection = 9.3;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 1000;
    m.sensorMaxValue = 65535;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_256;
    m.baudRate = 2000000;

    m.integrationTime = Range<int>(2, 5000);
    m.triggerFrequency = Range<double>();
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {1};
    m.triggerSources = Values{0, 1};
    m.syncOutModes = Values{2};
    m.auxOutModes = {};
    m.adcGains = {};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = no();
    m.supportsClockInfo = yes();
    m.supportsCalibration = yes();
    m.supportsMeasurementTestMode = yes();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = no();
    m.supportsADCGain = no();

    m.processLayout = earlyLayout();
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    m.processDecodeDefaults = {{P::TriggerFrequency, 1000}};
    m.offsetRecordCarriesADCGain = false;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    m.bulkReset = true;
    m.acceptedFirmwareMajors = {1};
    m.commandTables = {{0, commandsEarly()}};
    return m;
}

Model model_13_1()
{
    Model m;
    m.descriptor = OT::Device_13_1;

    m.pixelCount = 2048;
    m.scanHeaderSize = 4;
    m.maxOffsetVoltage = 2500.0;
    m.timestampCorrection = 9.3;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 1000;
    m.sensorMaxValue = 65535;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_256;
    m.baudRate = 2000000;

    // Integration time is 2 to 50000 before firmware 2.0 and 2 to 100000 from 2.0.
    m.integrationTime =
        OrvelFirmwareSteps<Range<int>>(Range<int>(2, 50000)).from({2, 0}, Range<int>(2, 100000));
    m.triggerFrequency = Range<double>(2.4, 4000);
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {0};
    m.triggerSources = Values{0, 1, 2};
    m.syncOutModes = Values{0, 2};
    m.auxOutModes = {};
    m.adcGains = {};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = yes();
    m.supportsClockInfo = yes();
    m.supportsCalibration = yes();
    m.supportsMeasurementTestMode = yes();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = no();
    m.supportsADCGain = no();

    // The only layout change is the integration-time width at major 2; every other field stays in
    // place.
    m.processLayout = OrvelFirmwareSteps<Layout>(layout13(Kind::U16)).fromMajor(2, layout13(Kind::U32));
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    m.processDecodeDefaults = {};
    m.offsetRecordCarriesADCGain = false;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    m.bulkReset = true;
    m.acceptedFirmwareMajors = {1, 2};
    m.commandTables = {{0, commandsEarly()}};
    return m;
}

Model model_18_1()
{
    Model m;
    m.descriptor = OT::Device_18_1;

    // A marker rather than a count: for device ID 18, OrvelDriverCameraInfo takes the pixel count
    // from the sensor configuration.
    m.pixelCount = Model::SensorPixelCount;
    // Twice the header size of the other models, which changes the data size of each scan.
    m.scanHeaderSize = 8;
    m.maxOffsetVoltage = 2500.0;
    m.timestampCorrection = 0.0;
    // Both process speeds share one time-stamp factor on this model.
    m.timestampFactorSlow = 0.2;
    m.timestampFactorFast = 0.2;
    m.sensorMinValue = 1300;
    m.sensorMaxValue = 65535;
    m.statInfo = true;
    // Compression starts at major 5 and hardware binning at major 6. Hardware binning arrives with
    // the layout that carries the binning flag.
    m.dataCompression = OrvelFirmwareSteps<bool>(false).fromMajor(5, true);
    m.hardwareBinning = OrvelFirmwareSteps<bool>(false).fromMajor(6, true);
    m.maximumHWAveraging = OT::Averaging_256;
    m.baudRate = 500000;

    m.integrationTime = Range<int>(2, 400000);
    m.triggerFrequency = Range<double>(2.4, 4600);
    // getTriggerFrequencyRange takes a sensor configuration, and this map gives separate maxima
    // for sensor types 3 and 4. Other sensor types have no entry.
    m.triggerFrequencyMaximumBySensorType = {{3, 9000}, {4, 2300}};
    m.integrationModes = {0, 1};
    // Trigger source 2 is added from firmware 6.0.
    m.triggerSources = OrvelFirmwareSteps<Values>(Values{0, 1}).from({6, 0}, Values{0, 1, 2});
    m.syncOutModes = Values{0, 1, 2, 3, 4};
    m.auxOutModes = {0, 1, 2, 3, 4, 5};
    m.adcGains = {};
    // No resolution is offered before firmware 5.0 and four are offered from 5.0.
    m.resolutions = OrvelFirmwareSteps<Values>(Values{}).from({5, 0}, Values{0, 1, 2, 3});
    m.supportsTriggerFrequency = yes();
    m.supportsClockInfo = yes();
    m.supportsCalibration = no();
    m.supportsMeasurementTestMode = yes();
    m.supportsMemoryTest = yes();
    m.supportsUSBCommsTest = from(5, 0);
    m.supportsSensorConfiguration = yes();
    m.supportsADCGain = no();

    m.processLayout = OrvelFirmwareSteps<Layout>(layout18(Kind::Frequency16, false, false))
                          .fromMajor(4, layout18(Kind::Frequency32, false, false))
                          .fromMajor(5, layout18(Kind::Frequency32, true, false))
                          .fromMajor(6, layout18(Kind::Frequency32, true, true));
    m.processRecordMinimumMajor = INT_MIN;
    // Only the (18,x) records set this rule; model_18_2 inherits it through the copy.
    m.processIntegrationModeRule = true;
    // This pairs with layout18, which carries Property15 only from major 5, so older records
    // decode Property15 as 3.
    m.processDecodeDefaults = {{P::Property15, 3}};
    m.offsetRecordCarriesADCGain = false;
    // The test-mode byte values change at major 5, the same major that brings the block-size
    // command table.
    m.testModeByte = OrvelFirmwareSteps<Model::TestModeByte>(Model::TestModeByte{3, 0x04, 0x00})
                         .fromMajor(5, Model::TestModeByte{4, 0x08, 0x10});
    m.sensorRecordCarriesDelay = true;
    m.sensorCycles = {{1, {2150, 94}}, {2, {2150, 94}}, {3, {1044, 21}}, {4, {4198, 94}}};
    // Factor 2 before firmware 3.0 and 1 from 3.0; model_18_2 overrides it to 1 for all firmware.
    m.sensorMinimumCyclesFactor = OrvelFirmwareSteps<int>(2).from({3, 0}, 1);

    m.supportsUSBBlockSize = true;
    m.supportsVariableUSBBlockSize = OrvelFirmwareSteps<bool>(false).fromMajor(5, true);
    m.usesConfiguredUSBBlockSize = OrvelFirmwareSteps<bool>(false).fromMajor(5, true);

    m.bulkReset = true;
    m.acceptedFirmwareMajors = {2, 3, 4, 5, 6};
    // Majors 2 to 4 have no key and fall back to key 0, commands18. For example, StartAcquisition
    // is 0x2B on firmware 4 and 0x2C on firmware 5 or 6.
    m.commandTables = {{0, commands18()}, {5, commands18BlockSize()}, {6, commands18BlockSize()}};
    return m;
}

// The second version of device ID 18 exists with firmware 6 and above only.
Model model_18_2()
{
    // A copy of the (18,1) record, so every field not overridden below keeps its firmware steps,
    // including compression, binning and test-mode byte.
    Model m = model_18_1();
    m.descriptor = OT::Device_18_2;

    // One fixed layout, the same as (18,1) from major 6, because this descriptor has no older
    // firmware.
    m.processLayout = layout18(Kind::Frequency32, true, true);
    m.processRecordMinimumMajor = 6;
    m.sensorMinimumCyclesFactor = 1;

    m.supportsVariableUSBBlockSize = true;

    m.acceptedFirmwareMajors = {6};
    // There is no key 0, so findCommandTable returns nullptr for (18,2) with any major other than
    // 6.
    m.commandTables = {{6, commands18BlockSize()}};
    return m;
}

Model model_20_1()
{
    Model m;
    m.descriptor = OT::Device_20_1;

    m.pixelCount = 2048;
    m.scanHeaderSize = 4;
    m.maxOffsetVoltage = 2000.0;
    m.timestampCorrection = 0.0;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 50;
    m.sensorMaxValue = 4095;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_1;
    m.baudRate = 500000;

    m.integrationTime = Range<int>(40, 250000);
    m.triggerFrequency = Range<double>(0.5, 50);
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {0};
    m.triggerSources = Values{0, 1};
    m.syncOutModes = Values{0, 2};
    m.auxOutModes = {};
    // Only this model lists ADC gains and has supportsADCGain on, and only its offset record
    // carries the ADC gain.
    m.adcGains = {0, 1, 2};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = yes();
    m.supportsClockInfo = no();
    m.supportsCalibration = no();
    m.supportsMeasurementTestMode = no();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = yes();
    m.supportsADCGain = yes();

    m.processLayout = layout20();
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    m.processDecodeDefaults = {};
    m.offsetRecordCarriesADCGain = true;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {{1, {4300, 88}}, {2, {4300, 88}}};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    m.bulkReset = true;
    m.acceptedFirmwareMajors = {1};
    // (20,1) and (24,1) share one table, so a change to commands20 affects both.
    m.commandTables = {{0, commands20()}};
    return m;
}

Model model_24_1()
{
    Model m;
    m.descriptor = OT::Device_24_1;

    m.pixelCount = 2048;
    m.scanHeaderSize = 4;
    m.maxOffsetVoltage = 2000.0;
    m.timestampCorrection = 0.0;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 800;
    m.sensorMaxValue = 65535;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_1;
    m.baudRate = 500000;

    m.integrationTime = Range<int>(20, 100000);
    m.triggerFrequency = Range<double>(0.5, 100);
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {0};
    m.triggerSources = Values{0, 1};
    m.syncOutModes = Values{0, 2};
    m.auxOutModes = {};
    m.adcGains = {};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = yes();
    m.supportsClockInfo = no();
    m.supportsCalibration = no();
    m.supportsMeasurementTestMode = no();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = yes();
    m.supportsADCGain = no();

    // The ADC-gain byte of layout20 is absent, in line with adcGains being empty here.
    m.processLayout = layout24();
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    m.processDecodeDefaults = {};
    m.offsetRecordCarriesADCGain = false;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {{1, {4300, 88}}, {2, {4300, 88}}};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    m.acceptedFirmwareMajors = {};
    m.commandTables = {{0, commands20()}};
    return m;
}

// Any other descriptor: an invalid camera information, the default answers of
// the capability lookups, no raw records and the early command table.
Model otherModel()
{
    Model m;
    // Descriptor (0, 0) is never matched, because this record is kept outside Registry::models,
    // which find searches. Only lookup and other return it.
    m.descriptor = USBDeviceDescriptor(0, 0);

    // A pixel count of 0 leaves the camera information built from this record invalid.
    m.pixelCount = 0;
    m.scanHeaderSize = 0;
    m.maxOffsetVoltage = 2000.0;
    m.timestampCorrection = 0.0;
    m.timestampFactorSlow = 0.1;
    m.timestampFactorFast = 0.05;
    m.sensorMinValue = 1000;
    m.sensorMaxValue = 65535;
    m.statInfo = false;
    m.dataCompression = false;
    m.hardwareBinning = false;
    m.maximumHWAveraging = OT::Averaging_1;
    m.baudRate = 500000;

    m.integrationTime = Range<int>(2, 5000);
    m.triggerFrequency = Range<double>();
    m.triggerFrequencyMaximumBySensorType = {};
    m.integrationModes = {};
    m.triggerSources = Values{0, 1};
    m.syncOutModes = Values{};
    m.auxOutModes = {};
    m.adcGains = {};
    m.resolutions = Values{};
    m.supportsTriggerFrequency = no();
    m.supportsClockInfo = no();
    m.supportsCalibration = yes();
    m.supportsMeasurementTestMode = yes();
    m.supportsMemoryTest = no();
    m.supportsUSBCommsTest = no();
    m.supportsSensorConfiguration = no();
    m.supportsADCGain = no();

    // With an empty layout there are no fields to read or write for an unknown descriptor.
    m.processLayout = Layout();
    m.processRecordMinimumMajor = INT_MIN;
    m.processIntegrationModeRule = false;
    m.processDecodeDefaults = {};
    m.offsetRecordCarriesADCGain = false;
    m.testModeByte = Model::TestModeByte{1, 0x00, 0x00};
    m.sensorRecordCarriesDelay = false;
    m.sensorCycles = {};
    m.sensorMinimumCyclesFactor = 1;

    m.supportsUSBBlockSize = false;
    m.supportsVariableUSBBlockSize = false;
    m.usesConfiguredUSBBlockSize = false;

    // Any firmware major on an unknown descriptor falls back to this key-0 table in
    // findCommandTable.
    m.commandTables = {{0, commandsEarly()}};
    return m;
}

// Known models are searched in list order; the record for unknown descriptors is kept apart so
// searches cannot match it.
struct Registry
{
    QVector<Model> models;
    Model other;
};

const Registry& registry()
{
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe. The vector is const afterwards, so the addresses handed out stay stable.
    static const Registry s_registry{{model_5_1(), model_11_1(), model_12_1(), model_13_1(), model_18_1(),
                                      model_18_2(), model_20_1(), model_24_1()},
                                     otherModel()};
    return s_registry;
}

} // namespace

const OrvelDriverCameraModel* OrvelDriverCameraModel::find(const USBDeviceDescriptor& descriptor)
{
    // The first record whose full descriptor, including the version, equals the argument wins;
    // otherwise the result is null.
    for (const Model& model : registry().models) {
        if (model.descriptor == descriptor)
            return &model;
    }
    return nullptr;
}

const OrvelDriverCameraModel& OrvelDriverCameraModel::lookup(const USBDeviceDescriptor& descriptor)
{
    // Never null: an unknown descriptor gets the record for other descriptors.
    const Model* model = find(descriptor);
    return model ? *model : other();
}

const OrvelDriverCameraModel* OrvelDriverCameraModel::findByDeviceID(int deviceID)
{
    // Only the device ID is compared, so ID 18 returns model_18_1, which comes before model_18_2
    // in the registry.
    for (const Model& model : registry().models) {
        if (model.descriptor.deviceID == deviceID)
            return &model;
    }
    return nullptr;
}

const OrvelDriverCameraModel& OrvelDriverCameraModel::other()
{
    return registry().other;
}

const OrvelDriverCameraModel::CommandTable*
OrvelDriverCameraModel::findCommandTable(const USBDeviceDescriptor& descriptor,
                                         const USBFirmwareVersion& firmwareVersion)
{
    // Goes through lookup, so an unknown descriptor uses the other record's tables rather than
    // failing.
    const QMap<int, CommandTable>& tables = lookup(descriptor).commandTables;
    // An exact major comes first, then key 0, then nullptr. For example, (18,1) with firmware 6
    // gets commands18BlockSize, with firmware 3 gets commands18, and (18,2) with firmware 5 gets
    // nullptr.
    auto table = tables.constFind(firmwareVersion.majorVersion);
    if (table == tables.constEnd())
        table = tables.constFind(0);
    // The pointer refers into the static registry, so callers may keep it.
    return table == tables.constEnd() ? nullptr : &table.value();
}
