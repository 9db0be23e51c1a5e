/*
 * Describes a connected camera from its model's table row. It also answers, for a descriptor and a
 * firmware version, which features and value ranges a model offers. The constructor copies the row
 * chosen by device ID and takes the pixel count from the sensor configuration when the row defers
 * to it; an unknown device ID takes the values of Model::other() and stays invalid. Accessors that
 * assert validity must be called only on a valid object, and checkUsable tells whether the pixel
 * count can be binned. The static queries read rows through Model::lookup or findByDeviceID, and
 * several of them return another query's answer.
 */
#include "OrvelDriverCameraInfo.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraModel.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverSensorConfiguration.h"

namespace {

using OT = OrvelTraits;
using Model = OrvelDriverCameraModel;

const Model& modelOf(const USBDeviceDescriptor& descriptor)
{
    // Gives a row reference for every descriptor; unlike findByDeviceID, there is no null case for
    // callers to handle.
    return Model::lookup(descriptor);
}

template <typename Enum>
QSet<Enum> toSet(const Model::Values& values)
{
    QSet<Enum> set;
    // Each int is cast to the enum as it stands, and repeated values fold into one set entry.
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
    // By device ID alone: both versions of a device ID are one camera here.
    const Model* model = Model::findByDeviceID(serialNumber.getDeviceID());
    // An unknown device ID still fills every member, from the values of Model::other(), so the
    // later reads need no null check.
    const Model& row = model ? *model : Model::other();
    m_isValid = model != nullptr;
    m_maxOffsetVoltage = row.maxOffsetVoltage;
    // When the row holds the SensorPixelCount marker, the count comes from the sensor
    // configuration. A property that is missing or not a number reads as 0, which checkUsable
    // refuses.
    m_pixelCount = row.pixelCount == Model::SensorPixelCount
                       ? sensorConfiguration.getProperty(OrvelDriverSensorConfiguration::PixelCount).toInt()
                       : row.pixelCount;
    // Two bytes per pixel plus the row's scan header: 1024 pixels and a 16-byte header give 2064
    // bytes. An invalid camera gets 0.
    m_dataSize = m_isValid ? 2 * m_pixelCount + row.scanHeaderSize : 0;
    m_timestampCorrection = row.timestampCorrection;
    // Only these two speeds are stored; getTimestampFactor returns 0.0 for any other speed.
    m_timestampFactors.insert(OT::ProcessSpeed_slow, row.timestampFactorSlow);
    m_timestampFactors.insert(OT::ProcessSpeed_fast, row.timestampFactorFast);
    m_sensorMinValue = row.sensorMinValue;
    m_sensorMaxValue = row.sensorMaxValue;
    m_statInfo = row.statInfo;
    // These two features depend on the firmware, so the same model can differ between firmware
    // versions.
    m_dataCompression = row.dataCompression.at(firmwareVersion);
    m_hardwareBinning = row.hardwareBinning.at(firmwareVersion);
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
    // 1024 pixels give 1024, 512 and 256 for binning 0, 1 and 2. A count that is not a multiple of
    // the group rounds down, for example 1030 >> 2 = 257.
    return m_pixelCount >> binning;
}

int OrvelDriverCameraInfo::getStreamedPixelCount(OrvelTraits::Binning binning) const
{
    ORVEL_ASSERT(m_isValid);
    // With hardware binning, the camera sends half the pixels for both binning 2 and 4, and
    // software does the rest (see getSoftwareBinningSize). 1024 pixels stream as 512 in both
    // cases.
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
    // Each scan takes its data size plus 8 framing bytes: 10 scans of 2064 bytes give 20720.
    return scans * (m_dataSize + PacketFrameSize);
}

// --- by device ID -----------------------------------------------------------------

OrvelTraits::Averaging OrvelDriverCameraInfo::getMaximumHWAveraging(const USBDeviceDescriptor& descriptor)
{
    const Model* model = Model::findByDeviceID(descriptor.deviceID);
    // Unlike getBaudRate there is no fallback row, so this must be called only for a known device
    // ID.
    ORVEL_ASSERT(model);
    return model->maximumHWAveraging;
}

QSet<OrvelTraits::Averaging> OrvelDriverCameraInfo::getSupportedHWAveraging(const USBDeviceDescriptor& descriptor)
{
    QSet<OT::Averaging> supported;
    // Every exponent from 0 up to and including the maximum: a maximum of 3 gives {0, 1, 2, 3}.
    for (int exponent = 0; exponent <= getMaximumHWAveraging(descriptor); ++exponent)
        supported.insert(static_cast<OT::Averaging>(exponent));
    return supported;
}

int OrvelDriverCameraInfo::getBaudRate(const USBDeviceDescriptor& descriptor)
{
    const Model* model = Model::findByDeviceID(descriptor.deviceID);
    // An unknown device ID gets the baud rate of the fallback row and is not refused.
    return (model ? *model : Model::other()).baudRate;
}

bool OrvelDriverCameraInfo::isValidSerialNumber(const USBSerialNumber& serialNumber)
{
    // Both conditions must hold: the serial must parse and its device ID must be in the table.
    return serialNumber.isValid() && Model::findByDeviceID(serialNumber.getDeviceID()) != nullptr;
}

// --- by descriptor and firmware ------------------------------------------------------

Range<int> OrvelDriverCameraInfo::getIntegrationTimeRange(const USBDeviceDescriptor& descriptor,
                                                          const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).integrationTime.at(firmwareVersion);
}

Range<double> OrvelDriverCameraInfo::getTriggerFrequencyRange(const USBDeviceDescriptor& descriptor,
                                                              const USBFirmwareVersion& firmwareVersion,
                                                              const OrvelDriverSensorConfiguration& sensorConfiguration)
{
    // A model or firmware without trigger frequency gets a default-constructed range.
    if (!supportsTriggerFrequency(descriptor, firmwareVersion))
        return Range<double>();
    const Model& row = modelOf(descriptor);
    double maximum = row.triggerFrequency.getMax();
    if (!row.triggerFrequencyMaximumBySensorType.isEmpty()) {
        const int sensorType = sensorConfiguration.getProperty(OrvelDriverSensorConfiguration::SensorType).toInt();
        // A sensor type that is not in the map keeps the table's maximum.
        maximum = row.triggerFrequencyMaximumBySensorType.value(sensorType, maximum);
    }
    // A frequency the record cannot carry would reach the camera wrapped.
    maximum =
        qMin(maximum, OrvelDriverProcessSettings::getMaximumTriggerFrequency(descriptor, firmwareVersion));
    // The minimum always comes from the row; only the maximum is narrowed.
    return Range<double>(row.triggerFrequency.getMin(), maximum);
}

QSet<OrvelTraits::IntegrationtMode> OrvelDriverCameraInfo::getSupportedIntegrationModes(
    const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    // The answer depends on the model alone.
    Q_UNUSED(firmwareVersion);
    return toSet<OT::IntegrationtMode>(modelOf(descriptor).integrationModes);
}

QSet<OrvelTraits::TriggerSource> OrvelDriverCameraInfo::getSupportedTriggerSources(
    const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return toSet<OT::TriggerSource>(modelOf(descriptor).triggerSources.at(firmwareVersion));
}

QSet<OrvelTraits::PortOutMode> OrvelDriverCameraInfo::getSupportedSyncOutModes(const USBDeviceDescriptor& descriptor,
                                                                               const USBFirmwareVersion& firmwareVersion)
{
    return toSet<OT::PortOutMode>(modelOf(descriptor).syncOutModes.at(firmwareVersion));
}

QSet<OrvelTraits::PortOutMode> OrvelDriverCameraInfo::getSupportedAuxOutModes(const USBDeviceDescriptor& descriptor,
                                                                              const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    return toSet<OT::PortOutMode>(modelOf(descriptor).auxOutModes);
}

QSet<OrvelTraits::ADCGain> OrvelDriverCameraInfo::getSupportedADCGains(const USBDeviceDescriptor& descriptor,
                                                                       const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(firmwareVersion);
    return toSet<OT::ADCGain>(modelOf(descriptor).adcGains);
}

QSet<OrvelTraits::Resolution> OrvelDriverCameraInfo::getSupportedResolutions(const USBDeviceDescriptor& descriptor,
                                                                             const USBFirmwareVersion& firmwareVersion)
{
    return toSet<OT::Resolution>(modelOf(descriptor).resolutions.at(firmwareVersion));
}

bool OrvelDriverCameraInfo::supportsTriggerFrequency(const USBDeviceDescriptor& descriptor,
                                                     const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsTriggerFrequency.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsClockInfo(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsClockInfo.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsCalibration(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsCalibration.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsClockSpeed(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    // Gives the same answer as the calibration query.
    return supportsCalibration(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsMeasurementTestMode(const USBDeviceDescriptor& descriptor,
                                                        const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsMeasurementTestMode.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsMemoryTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsMemoryTest.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsDACTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    // Gives the same answer as supportsMemoryTest, as do the stat info, port inversion, LED mode
    // and sector erase queries below.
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
    return modelOf(descriptor).supportsUSBCommsTest.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsResolution(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    // Gives the same answer as supportsUSBCommsTest.
    return supportsUSBCommsTest(descriptor, firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsSensorConfiguration(const USBDeviceDescriptor& descriptor,
                                                        const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsSensorConfiguration.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsADCGain(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion)
{
    return modelOf(descriptor).supportsADCGain.at(firmwareVersion);
}

bool OrvelDriverCameraInfo::supportsCycleOutModes(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion& firmwareVersion)
{
    const QSet<OT::PortOutMode> modes = getSupportedSyncOutModes(descriptor, firmwareVersion);
    // Either cycle-out mode is enough.
    return modes.contains(OT::PortOutMode_cycleOut4) || modes.contains(OT::PortOutMode_cycleOut3);
}

bool OrvelDriverCameraInfo::supportsResetOnStart(const USBDeviceDescriptor& descriptor,
                                                 const USBFirmwareVersion& firmwareVersion)
{
    Q_UNUSED(descriptor);
    Q_UNUSED(firmwareVersion);
    // False for every camera and firmware.
    return false;
}

int OrvelDriverCameraInfo::getSoftwareBinningSize(OrvelTraits::Binning binning, bool hardwareBinning)
{
    // Rows by binning; columns without and with hardware binning of pairs.
    static const int sizes[3][2] = {{1, 1}, {2, 1}, {4, 2}};
    ORVEL_ASSERT(binning >= OT::Binning_none && binning <= OT::Binning_4);
    // Binning 4 with hardware binning leaves groups of 2 for software, since the camera has
    // already paired the pixels. Binning 2 with hardware binning leaves 1, so software only copies
    // the values.
    return sizes[binning][hardwareBinning ? 1 : 0];
}
