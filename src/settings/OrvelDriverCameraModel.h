#pragma once

#include "OrvelDriverProcessSettings.h"
#include "OrvelFirmwareSteps.h"
#include "OrvelTraits.h"
#include "Range.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"

#include <QMap>
#include <QVector>

#include <climits>

// Everything the library knows about one camera model, in one record: the
// camera information and capabilities, the layouts of the raw records it
// exchanges, its USB block-size rules and its command tables. Every per-model
// decision of the settings records, the capability lookups, the USB settings
// and the command requests reads one of these records; a new model is one new
// record in OrvelDriverCameraModel.cpp.
//
// Values that change with the firmware are OrvelFirmwareSteps. A descriptor of
// no known model (another device ID, or a known ID with another version) gets
// the record `other()` where a lookup has a default, and nothing where it has
// none.
//
// The records are built on first use (the descriptor constants they name are
// set while the library loads) and never change afterwards, so any thread may
// read them.
class OrvelDriverCameraModel
{
public:
    using Values = QVector<int>;
    // Whether a model has a feature, by firmware.
    using Feature = OrvelFirmwareSteps<bool>;

    // The pixel count of a model whose sensor configuration reports it.
    static constexpr int SensorPixelCount = -1;

    // One field of the raw process record.
    struct ProcessField
    {
        enum Kind
        {
            Byte,        // low 8 bits
            U16,         // low 16 bits, little-endian
            U32,         // low 32 bits, little-endian
            Frequency16, // tenths, saturated to 16 bits
            Frequency32, // tenths, saturated to 32 bits
            Flag,        // 1 or 0
            BinningFlag, // 1 when any binning is set; not read back
            Zero         // reserved byte
        };

        Kind kind;
        OrvelDriverProcessSettingsTraits::Property property;
    };
    using ProcessLayout = QVector<ProcessField>;

    // What the one-byte test-mode record carries.
    struct TestModeByte
    {
        int highestDACMode; // DAC modes 1..highest are sent as they are, others as 0
        unsigned char testFlagBit;
        unsigned char usbCommsTestBit;
    };

    // Sensor timing that the model's sensor configuration record carries.
    struct SensorCycles
    {
        int minimumCycles;
        int postIntegrationCycles;
    };

    // Camera action (OrvelDriverCommRequestTraits::Action) to command byte.
    using CommandTable = QMap<int, unsigned char>;

    USBDeviceDescriptor descriptor;

    // --- By device ID: the camera information and the lookups that go by the
    // device ID alone read the first record of an ID, so records that share
    // an ID keep these fields equal.
    int pixelCount = 0; // or SensorPixelCount
    int scanHeaderSize = 0;
    double maxOffsetVoltage = 0.0;
    double timestampCorrection = 0.0;
    double timestampFactorSlow = 0.0;
    double timestampFactorFast = 0.0;
    int sensorMinValue = 0;
    int sensorMaxValue = 0;
    bool statInfo = false;
    OrvelFirmwareSteps<bool> dataCompression = false;
    OrvelFirmwareSteps<bool> hardwareBinning = false;
    OrvelTraits::Averaging maximumHWAveraging = OrvelTraits::Averaging_1;
    int baudRate = 0;

    // --- Capabilities by descriptor and firmware.
    OrvelFirmwareSteps<Range<int>> integrationTime;
    // Where the trigger frequency is supported; the process record's field
    // width bounds it further.
    Range<double> triggerFrequency;
    // Maximum trigger frequency by the sensor type the camera reports.
    QMap<int, double> triggerFrequencyMaximumBySensorType;
    Values integrationModes;
    OrvelFirmwareSteps<Values> triggerSources;
    OrvelFirmwareSteps<Values> syncOutModes;
    Values auxOutModes;
    Values adcGains;
    OrvelFirmwareSteps<Values> resolutions;
    Feature supportsTriggerFrequency = false;
    Feature supportsClockInfo = false;
    Feature supportsCalibration = false;
    Feature supportsMeasurementTestMode = false;
    Feature supportsMemoryTest = false;
    Feature supportsUSBCommsTest = false;
    Feature supportsSensorConfiguration = false;
    Feature supportsADCGain = false;

    // --- Raw records.
    // The process record, chosen by firmware major; empty on `other()`.
    OrvelFirmwareSteps<ProcessLayout> processLayout;
    // Lowest firmware major the process record exists for.
    int processRecordMinimumMajor = INT_MIN;
    // Integration mode 1 drives the sync-out port: the encoder stores sync-out
    // mode 2, active low, and the integration-mode code 3 before encoding.
    bool processIntegrationModeRule = false;
    // Values the decoder stores for properties its layout does not carry.
    QMap<OrvelDriverProcessSettingsTraits::Property, int> processDecodeDefaults;
    // The offset record ends with the ADC gain byte.
    bool offsetRecordCarriesADCGain = false;
    OrvelFirmwareSteps<TestModeByte> testModeByte = TestModeByte{1, 0x00, 0x00};
    // The sensor configuration record ends with the sensor delay byte.
    bool sensorRecordCarriesDelay = false;
    // By sensor type; a type without an entry has no record on this model.
    QMap<int, SensorCycles> sensorCycles;
    // The firmware expects this multiple of the minimum cycles.
    OrvelFirmwareSteps<int> sensorMinimumCyclesFactor = 1;

    // --- USB block size of the stream.
    bool supportsUSBBlockSize = false;
    // The camera can be told its block size.
    OrvelFirmwareSteps<bool> supportsVariableUSBBlockSize = false;
    // The configured block size applies; otherwise the firmware's fixed one.
    OrvelFirmwareSteps<bool> usesConfiguredUSBBlockSize = false;

    // --- Connection: the firmware majors a camera driver accepts for this
    // model; empty for a model the library does not drive.
    Values acceptedFirmwareMajors;
    // The bulk reset of the connected cameras resets cameras of this model.
    bool bulkReset = false;

    // --- Command tables, by the firmware major they serve exactly; the entry
    // 0 serves every major without an entry of its own.
    QMap<int, CommandTable> commandTables;

    // The record of a known model, nullptr for any other descriptor.
    static const OrvelDriverCameraModel* find(const USBDeviceDescriptor& descriptor);
    // The record of a known model, `other()` for any other descriptor.
    static const OrvelDriverCameraModel& lookup(const USBDeviceDescriptor& descriptor);
    // The first record of a device ID, nullptr when no model has it.
    static const OrvelDriverCameraModel* findByDeviceID(int deviceID);
    // What a lookup with a default answers for a descriptor of no known model.
    static const OrvelDriverCameraModel& other();

    // The command table a model and firmware use: the firmware major's own
    // entry, else the entry 0; nullptr when the model has neither.
    static const CommandTable* findCommandTable(const USBDeviceDescriptor& descriptor,
                                                const USBFirmwareVersion& firmwareVersion);
};
