#pragma once

#include "OrvelTraits.h"
#include "Range.h"
#include "USBDeviceDescriptor.h"
#include "USBFirmwareVersion.h"
#include "USBResult.h"
#include "USBSerialNumber.h"

#include <QMap>
#include <QSet>

class OrvelDriverSensorConfiguration;

// What one connected camera is: its geometry (pixel count, bytes per scan),
// time-stamp scaling, the range of its raw sensor values and the stream
// features it has. Built from the serial number's device ID, the firmware
// version and, for device ID 18, the pixel count the sensor reports.
//
// The static lookups answer what a camera model supports, from its
// descriptor, firmware version and (for the trigger frequency) its sensor.
class OrvelDriverCameraInfo
{
public:
    // An invalid information: no pixels, no time-stamp factors.
    OrvelDriverCameraInfo();
    OrvelDriverCameraInfo(const USBSerialNumber& serialNumber, const USBFirmwareVersion& firmwareVersion,
                          const OrvelDriverSensorConfiguration& sensorConfiguration);
    OrvelDriverCameraInfo(const OrvelDriverCameraInfo& other) = default;
    OrvelDriverCameraInfo& operator=(const OrvelDriverCameraInfo& other) = default;

    bool isValid() const;

    // Whether the information can drive a camera: a supported model whose
    // pixel count (reported by the sensor on device ID 18) is positive and
    // tiles every binning and the compressed stream's groups of four
    // streamed pixels. A camera checks this before it uses an information
    // built from device data; the getters below treat an invalid information
    // as a broken invariant.
    USBResult checkUsable() const;

    // The pixel count shifted right by the binning (0, 1 or 2).
    int getPixelCount(OrvelTraits::Binning binning) const;
    // Pixels the camera sends per scan: half the sensor when it bins in
    // hardware and a binning is set, else all of them.
    int getStreamedPixelCount(OrvelTraits::Binning binning) const;
    // Bytes of one uncompressed scan: the scan header and two bytes per pixel.
    int getDataSize() const;
    double getMaxOffsetVoltage() const;
    // 0.0 for a speed without a factor.
    double getTimestampFactor(OrvelTraits::ProcessSpeed speed) const;
    double getTimestampCorrection() const;
    int getSensorMinValue() const;
    int getSensorMaxValue() const;
    bool supportsStatInfo() const;
    bool supportsDataCompression() const;
    bool supportsHardwareBinning() const;
    // Bytes that a number of scans occupies in the stream, packet frames included.
    int getBufferedSocketRxByteCount(int scans) const;

    // --- capabilities by device ID (both versions of ID 18 alike) ---
    // The averaging lookups are for camera models only (isValidSerialNumber).
    static OrvelTraits::Averaging getMaximumHWAveraging(const USBDeviceDescriptor& descriptor);
    static QSet<OrvelTraits::Averaging> getSupportedHWAveraging(const USBDeviceDescriptor& descriptor);
    static int getBaudRate(const USBDeviceDescriptor& descriptor);
    static bool isValidSerialNumber(const USBSerialNumber& serialNumber);

    // --- capabilities by descriptor and firmware ---
    static Range<int> getIntegrationTimeRange(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    // Bounded by what the process record's trigger-frequency field carries.
    static Range<double> getTriggerFrequencyRange(const USBDeviceDescriptor& descriptor,
                                                  const USBFirmwareVersion& firmwareVersion,
                                                  const OrvelDriverSensorConfiguration& sensorConfiguration);
    static QSet<OrvelTraits::IntegrationtMode> getSupportedIntegrationModes(const USBDeviceDescriptor& descriptor,
                                                                            const USBFirmwareVersion& firmwareVersion);
    static QSet<OrvelTraits::TriggerSource> getSupportedTriggerSources(const USBDeviceDescriptor& descriptor,
                                                                       const USBFirmwareVersion& firmwareVersion);
    static QSet<OrvelTraits::PortOutMode> getSupportedSyncOutModes(const USBDeviceDescriptor& descriptor,
                                                                   const USBFirmwareVersion& firmwareVersion);
    static QSet<OrvelTraits::PortOutMode> getSupportedAuxOutModes(const USBDeviceDescriptor& descriptor,
                                                                  const USBFirmwareVersion& firmwareVersion);
    static QSet<OrvelTraits::ADCGain> getSupportedADCGains(const USBDeviceDescriptor& descriptor,
                                                           const USBFirmwareVersion& firmwareVersion);
    static QSet<OrvelTraits::Resolution> getSupportedResolutions(const USBDeviceDescriptor& descriptor,
                                                                 const USBFirmwareVersion& firmwareVersion);

    static bool supportsTriggerFrequency(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsClockInfo(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsCalibration(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsClockSpeed(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsMeasurementTestMode(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsMemoryTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsDACTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsStatInfo(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsPortInversion(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsLEDModes(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool requiresSectorErase(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsUSBCommsTest(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsResolution(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsSensorConfiguration(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsADCGain(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsCycleOutModes(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);
    static bool supportsResetOnStart(const USBDeviceDescriptor& descriptor, const USBFirmwareVersion& firmwareVersion);

    // The binning factor software still applies to the streamed pixels.
    static int getSoftwareBinningSize(OrvelTraits::Binning binning, bool hardwareBinning);

private:
    bool m_isValid;
    double m_maxOffsetVoltage;
    int m_pixelCount;
    int m_dataSize;
    double m_timestampCorrection;
    QMap<OrvelTraits::ProcessSpeed, double> m_timestampFactors;
    int m_sensorMinValue;
    int m_sensorMaxValue;
    bool m_statInfo;
    bool m_dataCompression;
    bool m_hardwareBinning;
};
