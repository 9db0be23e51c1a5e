#include "OrvelDriverCameraInfo.h"

#include "OrvelAssert.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverSensorConfiguration.h"

#include <QVector>

#include <climits>

namespace {

using OT = OrvelTraits;

// --- per model, by device ID ------------------------------------------------------

constexpr int Never = INT_MAX;
// Pixel count taken from the sensor configuration.
constexpr int SensorPixelCount = -1;

struct ModelRow
{
    int deviceID;
    int pixelCount;
    int scanHeaderSize;
    double maxOffsetVoltage;
    double timestampCorrection;
    double timestampFactorSlow;
    double timestampFactorFast;
    int sensorMinValue;
    int sensorMaxValue;
    bool statInfo;
    int compressionFromMajor;
    int hardwareBinningFromMajor;
    OT::Averaging maximumHWAveraging;
    int baudRate;
};

const ModelRow s_models[] = {
    {5, 1024, 4, 2500.0, 0.0, 0.1, 0.05, 1000, 65535, false, Never, Never, OT::Averaging_32768, 2000000},
    {11, 2048, 4, 2500.0, 9.3, 0.1, 0.05, 1000, 65535, false, Never, Never, OT::Averaging_256, 2000000},
    {12, 2048, 4, 2500.0, 9.3, 0.1, 0.05, 1000, 65535, false, Never, Never, OT::Averaging_256, 2000000},
    {13, 2048, 4, 2500.0, 9.3, 0.1, 0.05, 1000, 65535, false, Never, Never, OT::Averaging_256, 2000000},
    {18, SensorPixelCount, 8, 2500.0, 0.0, 0.2, 0.2, 1300, 65535, true, 5, 6, OT::Averaging_256, 500000},
    {20, 2048, 4, 2000.0, 0.0, 0.1, 0.05, 50, 4095, false, Never, Never, OT::Averaging_1, 500000},
    {24, 2048, 4, 2000.0, 0.0, 0.1, 0.05, 800, 65535, false, Never, Never, OT::Averaging_1, 500000},
};

// Values of an information for a device ID that is no camera model.
const ModelRow s_unknownModel = {0, 0, 0, 2000.0, 0.0, 0.1, 0.05, 1000, 65535, false, Never, Never, OT::Averaging_1, 500000};

const ModelRow* findModel(int deviceID)
{
    for (const ModelRow& row : s_models) {
        if (row.deviceID == deviceID)
            return &row;
    }
    return nullptr;
}

// --- per model, by descriptor and firmware -----------------------------------------

// A value that changes with the firmware: each step holds from its version on.
template <typename T>
struct Step
{
    USBFirmwareVersion from;
    T value;
};

template <typename T>
using Stepped = QVector<Step<T>>;

template <typename T>
T valueFor(const Stepped<T>& steps, const USBFirmwareVersion& firmwareVersion)
{
    ORVEL_ASSERT(!steps.isEmpty());
    T value = steps.first().value;
    for (const Step<T>& step : steps) {
        if (step.from <= firmwareVersion)
            value = step.value;
    }
    return value;
}

template <typename T>
Stepped<T> always(const T& value)
{
    return {{USBFirmwareVersion(0, 0), value}};
}

enum Feature {
    TriggerFrequency,
    ClockInfo,
    Calibration,
    MeasurementTestMode,
    MemoryTest,
    USBCommsTest,
    SensorConfiguration,
    ADCGain
};

using Values = QVector<int>;

struct CapabilityRow
{
    QVector<USBDeviceDescriptor> descriptors;
    Stepped<Range<int>> integrationTime;
    // The trigger-frequency range where the feature is supported; on the
    // models that report their sensor, the maximum goes by sensor type.
    Range<double> triggerFrequency;
    QMap<int, double> triggerFrequencyMaximumBySensorType;
    // Largest frequency the process record's field carries.
    Stepped<double> triggerFrequencyFieldMaximum;
    Values integrationModes;
    Stepped<Values> triggerSources;
    Stepped<Values> syncOutModes;
    Values auxOutModes;
    Values adcGains;
    Stepped<Values> resolutions;
    // The version from which each feature is there; a feature not listed is not.
    QMap<Feature, USBFirmwareVersion> features;
};

const double Field16 = OrvelDriverProcessSettings::s_maximumTriggerFrequency16;
const double Field32 = OrvelDriverProcessSettings::s_maximumTriggerFrequency32;

CapabilityRow model18(const USBDeviceDescriptor& descriptor, const Stepped<double>& fieldMaximum)
{
    const USBFirmwareVersion any(0, 0);
    return CapabilityRow{
        {descriptor},
        always(Range<int>(2, 400000)),
        Range<double>(2.4, 4600),
        {{3, 9000}, {4, 2300}},
        fieldMaximum,
        {0, 1},
        {{any, {0, 1}}, {USBFirmwareVersion(6, 0), {0, 1, 2}}},
        always(Values{0, 1, 2, 3, 4}),
        {0, 1, 2, 3, 4, 5},
        {},
        {{any, {}}, {USBFirmwareVersion(5, 0), {0, 1, 2, 3}}},
        {{TriggerFrequency, any}, {ClockInfo, any}, {MeasurementTestMode, any}, {MemoryTest, any},
         {USBCommsTest, USBFirmwareVersion(5, 0)}, {SensorConfiguration, any}}};
}

struct CapabilityTable
{
    QVector<CapabilityRow> models;
    CapabilityRow other;
};

// Built on first use: the descriptor constants are set while the library loads.
const CapabilityTable& capabilityTable()
{
    static const CapabilityTable table = [] {
        const USBFirmwareVersion any(0, 0);
        const Values noValues;
        const Values internalAndExternal{0, 1};
        CapabilityTable t;
        // Columns in CapabilityRow order: descriptors, integration time,
        // trigger frequency (and its maximum by sensor type, field maximum),
        // integration modes, trigger sources, sync-out modes, aux-out modes,
        // ADC gains, resolutions, features.
        t.models = {
            CapabilityRow{{OT::Device_5_1}, always(Range<int>(2, 5000)), Range<double>(), {}, always(Field16),
                          {1}, always(internalAndExternal), always(Values{2}), noValues, noValues, always(noValues),
                          {{ClockInfo, USBFirmwareVersion(2, 3)}, {Calibration, any}, {MeasurementTestMode, any}}},
            CapabilityRow{{OT::Device_11_1},
                          {{any, Range<int>(2, 5000)}, {USBFirmwareVersion(2, 0), Range<int>(2, 400000)}},
                          Range<double>(2.4, 4000), {}, always(Field16),
                          {0}, always(internalAndExternal),
                          {{any, {2}}, {USBFirmwareVersion(3, 0), {0, 1}}},
                          noValues, noValues, always(noValues),
                          {{TriggerFrequency, USBFirmwareVersion(2, 0)}, {ClockInfo, USBFirmwareVersion(2, 2)},
                           {Calibration, any}, {MeasurementTestMode, any}}},
            CapabilityRow{{OT::Device_12_1}, always(Range<int>(2, 5000)), Range<double>(), {}, always(Field16),
                          {1}, always(internalAndExternal), always(Values{2}), noValues, noValues, always(noValues),
                          {{ClockInfo, any}, {Calibration, any}, {MeasurementTestMode, any}}},
            CapabilityRow{{OT::Device_13_1},
                          {{any, Range<int>(2, 50000)}, {USBFirmwareVersion(2, 0), Range<int>(2, 100000)}},
                          Range<double>(2.4, 4000), {}, always(Field16),
                          {0}, always(Values{0, 1, 2}), always(Values{0, 2}), noValues, noValues, always(noValues),
                          {{TriggerFrequency, any}, {ClockInfo, any}, {Calibration, any}, {MeasurementTestMode, any}}},
            // (18,1) sends the frequency in 16 bits before firmware 4, (18,2) always in 32.
            model18(OT::Device_18_1, {{any, Field16}, {USBFirmwareVersion(4, 0), Field32}}),
            model18(OT::Device_18_2, always(Field32)),
            CapabilityRow{{OT::Device_20_1}, always(Range<int>(40, 250000)), Range<double>(0.5, 50), {}, always(Field16),
                          {0}, always(internalAndExternal), always(Values{0, 2}), noValues, Values{0, 1, 2},
                          always(noValues),
                          {{TriggerFrequency, any}, {SensorConfiguration, any}, {ADCGain, any}}},
            CapabilityRow{{OT::Device_24_1}, always(Range<int>(20, 100000)), Range<double>(0.5, 100), {}, always(Field16),
                          {0}, always(internalAndExternal), always(Values{0, 2}), noValues, noValues, always(noValues),
                          {{TriggerFrequency, any}, {SensorConfiguration, any}}},
        };
        t.other = CapabilityRow{{}, always(Range<int>(2, 5000)), Range<double>(), {}, always(Field16),
                                noValues, always(internalAndExternal), always(noValues), noValues, noValues,
                                always(noValues), {{Calibration, any}, {MeasurementTestMode, any}}};
        return t;
    }();
    return table;
}

const CapabilityRow& capabilities(const USBDeviceDescriptor& descriptor)
{
    const CapabilityTable& table = capabilityTable();
    for (const CapabilityRow& row : table.models) {
        if (row.descriptors.contains(descriptor))
            return row;
    }
    return table.other;
}

bool hasFeature(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion, Feature feature)
{
    const QMap<Feature, USBFirmwareVersion>& features = capabilities(descriptor).features;
    return features.contains(feature) && features.value(feature) <= firmwareVersion;
}

template <typename Enum>
QSet<Enum> toSet(const Values& values)
{
    QSet<Enum> set;
    for (const int value : values)
        set.insert(static_cast<Enum>(value));
    return set;
}

// Pixels of a compressed stream come in groups of four after the first four.
constexpr int StreamPixelGroup = 4;

} // namespace

// --- the information of one camera -------------------------------------------------

OrvelDriverCameraInfo::OrvelDriverCameraInfo()
    : m_isValid(false),
      m_maxOffsetVoltage(0.0),
      m_pixelCount(0),
      m_dataSize(0),
      m_timestampCorrection(0.0),
      m_sensorMinValue(0),
      m_sensorMaxValue(65535),
      m_statInfo(false),
      m_dataCompression(false),
      m_hardwareBinning(false)
{
}

OrvelDriverCameraInfo::OrvelDriverCameraInfo(const USBSerialNumber& serialNumber, const USBFirmwareVersion& firmwareVersion,
                                             const OrvelDriverSensorConfiguration& sensorConfiguration)
{
    const ModelRow* model = findModel(serialNumber.getDeviceID());
    const ModelRow& row = model ? *model : s_unknownModel;
    m_isValid = model != nullptr;
    m_maxOffsetVoltage = row.maxOffsetVoltage;
    m_pixelCount = row.pixelCount == SensorPixelCount
        ? sensorConfiguration.getProperty(OrvelDriverSensorConfiguration::PixelCount).toInt()
        : row.pixelCount;
    m_dataSize = m_isValid ? 2 * m_pixelCount + row.scanHeaderSize : 0;
    m_timestampCorrection = row.timestampCorrection;
    m_timestampFactors.insert(OT::ProcessSpeed_slow, row.timestampFactorSlow);
    m_timestampFactors.insert(OT::ProcessSpeed_fast, row.timestampFactorFast);
    m_sensorMinValue = row.sensorMinValue;
    m_sensorMaxValue = row.sensorMaxValue;
    m_statInfo = row.statInfo;
    m_dataCompression = firmwareVersion.majorVersion >= row.compressionFromMajor;
    m_hardwareBinning = firmwareVersion.majorVersion >= row.hardwareBinningFromMajor;
}

bool OrvelDriverCameraInfo::isValid() const
{
    return m_isValid;
}

USBResult OrvelDriverCameraInfo::checkUsable() const
{
    if (!m_isValid)
        return USBResult(QStringLiteral("The camera is no supported model."), USBResult::Error);
    // Binning by four needs whole groups of four pixels; a camera that halves
    // the stream in hardware then still sends whole groups of four.
    const int tile = m_hardwareBinning ? 2 * StreamPixelGroup : StreamPixelGroup;
    if (m_pixelCount <= 0 || m_pixelCount % tile != 0) {
        return USBResult(QStringLiteral("The camera reports %1 pixels, which is no positive multiple of %2.")
                             .arg(m_pixelCount)
                             .arg(tile),
                         USBResult::Error);
    }
    return USBResult();
}

int OrvelDriverCameraInfo::getPixelCount(OrvelTraits::Binning binning) const
{
    ORVEL_ASSERT(m_isValid);
    ORVEL_ASSERT(binning >= OT::Binning_none && binning <= OT::Binning_4);
    return m_pixelCount >> binning;
}

int OrvelDriverCameraInfo::getStreamedPixelCount(OrvelTraits::Binning binning) const
{
    ORVEL_ASSERT(m_isValid);
    if (!m_hardwareBinning || binning == OT::Binning_none)
        return m_pixelCount;
    ORVEL_ASSERT(binning == OT::Binning_2 || binning == OT::Binning_4);
    return m_pixelCount >> 1;
}

int OrvelDriverCameraInfo::getDataSize() const
{
    ORVEL_ASSERT(m_isValid);
    return m_dataSize;
}

double OrvelDriverCameraInfo::getMaxOffsetVoltage() const
{
    ORVEL_ASSERT(m_isValid);
    return m_maxOffsetVoltage;
}

double OrvelDriverCameraInfo::getTimestampFactor(OrvelTraits::ProcessSpeed speed) const
{
    return m_timestampFactors.value(speed, 0.0);
}

double OrvelDriverCameraInfo::getTimestampCorrection() const
{
    return m_timestampCorrection;
}

int OrvelDriverCameraInfo::getSensorMinValue() const
{
    return m_sensorMinValue;
}

int OrvelDriverCameraInfo::getSensorMaxValue() const
{
    return m_sensorMaxValue;
}

bool OrvelDriverCameraInfo::supportsStatInfo() const
{
    return m_statInfo;
}

bool OrvelDriverCameraInfo::supportsDataCompression() const
{
    return m_dataCompression;
}

bool OrvelDriverCameraInfo::supportsHardwareBinning() const
{
    return m_hardwareBinning;
}

int OrvelDriverCameraInfo::getBufferedSocketRxByteCount(int scans) const
{
    constexpr int PacketFrameSize = 8;
    return scans * (m_dataSize + PacketFrameSize);
}

// --- by device ID -----------------------------------------------------------------

OrvelTraits::Averaging OrvelDriverCameraInfo::getMaximumHWAveraging(const USBDeviceDescriptor& descriptor)
{
    const ModelRow* model = findModel(descriptor.deviceID);
    ORVEL_ASSERT(model);
    return model->maximumHWAveraging;
}

QSet<OrvelTraits::Averaging> OrvelDriverCameraInfo::getSupportedHWAveraging(const USBDeviceDescriptor& descriptor)
{
    QSet<OT::Averaging> supported;
    for (int exponent = 0; exponent <= getMaximumHWAveraging(descriptor); ++exponent)
        supported.insert(static_cast<OT::Averaging>(exponent));
    return supported;
}

int OrvelDriverCameraInfo::getBaudRate(const USBDeviceDescriptor& descriptor)
{
    const ModelRow* model = findModel(descriptor.deviceID);
    return (model ? *model : s_unknownModel).baudRate;
}

bool OrvelDriverCameraInfo::isValidSerialNumber(const USBSerialNumber& serialNumber)
{
    return serialNumber.isValid() && findModel(serialNumber.getDeviceID()) != nullptr;
}

// --- by descriptor and firmware ------------------------------------------------------

Range<int> OrvelDriverCameraInfo::getIntegrationTimeRange(const USBDeviceDescriptor& descriptor,
                                                          const USBFirmwareVersion& firmwareVersion)
{
    return valueFor(capabilities(descriptor).integrationTime, firmwareVersion);
}

Range<double> OrvelDriverCameraInfo::getTriggerFrequencyRange(const USBDeviceDescriptor& descriptor,
                                                              const USBFirmwareVersion& firmwareVersion,
                                                              const OrvelDriverSensorConfiguration& sensorConfiguration)
{
    if (!supportsTriggerFrequency(descriptor, firmwareVersion))
        return Range<double>();
    const CapabilityRow& row = capabilities(descriptor);
    double maximum = row.triggerFrequency.getMax();
    if (!row.triggerFrequencyMaximumBySensorType.isEmpty()) {
        const int sensorType = sensorConfiguration.getProperty(OrvelDriverSensorConfiguration::SensorType).toInt();
        maximum = row.triggerFrequencyMaximumBySensorType.value(sensorType, maximum);
    }
    // A frequency the record cannot carry would reach the camera wrapped.
    maximum = qMin(maximum, valueFor(row.triggerFrequencyFieldMaximum, firmwareVersion));
    return Range<double>(row.triggerFrequency.getMin(), maximum);
}

QSet<OrvelTraits::IntegrationtMode> OrvelDriverCameraInfo::getSupportedIntegrationModes(
    const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    return toSet<OT::IntegrationtMode>(capabilities(descriptor).integrationModes);
}

QSet<OrvelTraits::TriggerSource> OrvelDriverCameraInfo::getSupportedTriggerSources(
    const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return toSet<OT::TriggerSource>(valueFor(capabilities(descriptor).triggerSources, firmwareVersion));
}

QSet<OrvelTraits::PortOutMode> OrvelDriverCameraInfo::getSupportedSyncOutModes(const USBDeviceDescriptor& descriptor,
                                                                               const USBFirmwareVersion& firmwareVersion)
{
    return toSet<OT::PortOutMode>(valueFor(capabilities(descriptor).syncOutModes, firmwareVersion));
}

QSet<OrvelTraits::PortOutMode> OrvelDriverCameraInfo::getSupportedAuxOutModes(const USBDeviceDescriptor& descriptor,
                                                                              const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    return toSet<OT::PortOutMode>(capabilities(descriptor).auxOutModes);
}

QSet<OrvelTraits::ADCGain> OrvelDriverCameraInfo::getSupportedADCGains(const USBDeviceDescriptor& descriptor,
                                                                       const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    return toSet<OT::ADCGain>(capabilities(descriptor).adcGains);
}

QSet<OrvelTraits::Resolution> OrvelDriverCameraInfo::getSupportedResolutions(const USBDeviceDescriptor& descriptor,
                                                                             const USBFirmwareVersion& firmwareVersion)
{
    return toSet<OT::Resolution>(valueFor(capabilities(descriptor).resolutions, firmwareVersion));
}

bool OrvelDriverCameraInfo::supportsTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                                     const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, TriggerFrequency);
}

bool OrvelDriverCameraInfo::supportsClockInfo(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, ClockInfo);
}

bool OrvelDriverCameraInfo::supportsCalibration(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, Calibration);
}

bool OrvelDriverCameraInfo::supportsClockSpeed(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return supportsCalibration(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsMeasurementTestMode(const USBDeviceDescriptor& descriptor,
                                                        const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, MeasurementTestMode);
}

bool OrvelDriverCameraInfo::supportsMemoryTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, MemoryTest);
}

bool OrvelDriverCameraInfo::supportsDACTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return supportsMemoryTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsStatInfo(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return supportsMemoryTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsPortInversion(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion& firmwareVersion)
{
    return supportsMemoryTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsLEDModes(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return supportsMemoryTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::requiresSectorErase(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return supportsMemoryTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsUSBCommsTest(const USBDeviceDescriptor& descriptor,
                                                 const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, USBCommsTest);
}

bool OrvelDriverCameraInfo::supportsResolution(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return supportsUSBCommsTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsSensorConfiguration(const USBDeviceDescriptor& descriptor,
                                                        const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, SensorConfiguration);
}

bool OrvelDriverCameraInfo::supportsADCGain(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return hasFeature(descriptor, firmwareVersion, ADCGain);
}

bool OrvelDriverCameraInfo::supportsCycleOutModes(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion& firmwareVersion)
{
    const QSet<OT::PortOutMode> modes = getSupportedSyncOutModes(descriptor, firmwareVersion);
    return modes.contains(OT::PortOutMode_cycleOut4) || modes.contains(OT::PortOutMode_cycleOut3);
}

bool OrvelDriverCameraInfo::supportsResetOnStart(const USBDeviceDescriptor& descriptor,
                                                 const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(descriptor);
    Q_UNUSED(firmwareVersion);
    return false;
}

int OrvelDriverCameraInfo::getSoftwareBinningSize(OrvelTraits::Binning binning, bool hardwareBinning)
{
    // Rows by binning; columns without and with hardware binning of pairs.
    static const int sizes[3][2] = {{1, 1}, {2, 1}, {4, 2}};
    ORVEL_ASSERT(binning >= OT::Binning_none && binning <= OT::Binning_4);
    return sizes[binning][hardwareBinning ? 1 : 0];
}
