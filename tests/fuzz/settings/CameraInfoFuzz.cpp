// A camera's sensor-configuration reply, turned into the camera information
// a connection builds from it; every lookup and, once checkUsable accepts the
// information, every getter.

#include "FuzzCamera.h"

namespace {

// The getters shift each binned pixel count left by its binning's value and expect the full count
// back; for a binning of value 2, 256 binned pixels must give 1024.
const OrvelTraits::Binning s_binnings[] = {OrvelTraits::Binning_none, OrvelTraits::Binning_2,
                                           OrvelTraits::Binning_4};

// Runs every static lookup on the descriptor and firmware so that faults in them surface. Only the
// trigger-frequency range has its result checked. The averaging lookups run only when the
// descriptor yields a valid serial number.
void lookups(const USBDeviceDescriptor& d, const USBFirmwareVersion& f,
             const OrvelDriverSensorConfiguration& sensor)
{
    const USBSerialNumber serial = fuzzSerialNumber(d);
    if (OrvelDriverCameraInfo::isValidSerialNumber(serial)) {
        OrvelDriverCameraInfo::getMaximumHWAveraging(d);
        OrvelDriverCameraInfo::getSupportedHWAveraging(d);
    }
    OrvelDriverCameraInfo::getBaudRate(d);
    OrvelDriverCameraInfo::getIntegrationTimeRange(d, f);
    // An invalid range is accepted as it is; a valid one must not be reversed.
    const Range<double> frequencies = OrvelDriverCameraInfo::getTriggerFrequencyRange(d, f, sensor);
    if (frequencies.isValid())
        FUZZ_CHECK(frequencies.getMin() <= frequencies.getMax());
    OrvelDriverCameraInfo::getSupportedIntegrationModes(d, f);
    OrvelDriverCameraInfo::getSupportedTriggerSources(d, f);
    OrvelDriverCameraInfo::getSupportedSyncOutModes(d, f);
    OrvelDriverCameraInfo::getSupportedAuxOutModes(d, f);
    OrvelDriverCameraInfo::getSupportedADCGains(d, f);
    OrvelDriverCameraInfo::getSupportedResolutions(d, f);
    // The feature predicates share one signature, so they run through one list of function
    // pointers, and their answers are not checked.
    for (bool (*feature)(const USBDeviceDescriptor&, const USBFirmwareVersion&) :
         {OrvelDriverCameraInfo::supportsTriggerFrequency, OrvelDriverCameraInfo::supportsClockInfo,
          OrvelDriverCameraInfo::supportsCalibration, OrvelDriverCameraInfo::supportsClockSpeed,
          OrvelDriverCameraInfo::supportsMeasurementTestMode, OrvelDriverCameraInfo::supportsMemoryTest,
          OrvelDriverCameraInfo::supportsDACTest, OrvelDriverCameraInfo::supportsStatInfo,
          OrvelDriverCameraInfo::supportsPortInversion, OrvelDriverCameraInfo::supportsLEDModes,
          OrvelDriverCameraInfo::requiresSectorErase, OrvelDriverCameraInfo::supportsUSBCommsTest,
          OrvelDriverCameraInfo::supportsResolution, OrvelDriverCameraInfo::supportsSensorConfiguration,
          OrvelDriverCameraInfo::supportsADCGain, OrvelDriverCameraInfo::supportsCycleOutModes,
          OrvelDriverCameraInfo::supportsResetOnStart})
        feature(d, f);
}

// Reached only for information that checkUsable accepted, which is what the positive pixel count
// and the divisibility checks below rely on.
void getters(const OrvelDriverCameraInfo& info)
{
    const int pixels = info.getPixelCount(OrvelTraits::Binning_none);
    FUZZ_CHECK(pixels > 0);
    for (OrvelTraits::Binning binning : s_binnings) {
        // A usable camera's pixels tile every binning.
        FUZZ_CHECK(info.getPixelCount(binning) << binning == pixels);
        // Each streamed count must be positive, no more than the full pixel count, and a multiple
        // of 4. Either it or the binned count must divide the other.
        const int streamed = info.getStreamedPixelCount(binning);
        FUZZ_CHECK(streamed > 0 && streamed <= pixels && streamed % 4 == 0);
        FUZZ_CHECK(streamed % info.getPixelCount(binning) == 0
                   || info.getPixelCount(binning) % streamed == 0);
        FUZZ_CHECK(OrvelDriverCameraInfo::getSoftwareBinningSize(binning, info.supportsHardwareBinning())
                   >= 1);
    }
    // Each scan's data must take more than two bytes per unbinned pixel.
    FUZZ_CHECK(info.getDataSize() > 2 * pixels);
    info.getMaxOffsetVoltage();
    info.getTimestampFactor(OrvelTraits::ProcessSpeed_slow);
    info.getTimestampFactor(OrvelTraits::ProcessSpeed_fast);
    info.getTimestampCorrection();
    FUZZ_CHECK(info.getSensorMinValue() <= info.getSensorMaxValue());
    info.supportsStatInfo();
    info.supportsDataCompression();
    // For 1, 2 or 1000 scans, the socket's receive buffer must hold at least that many whole scans
    // of getDataSize bytes.
    for (int scans : {1, 2, 1000})
        FUZZ_CHECK(info.getBufferedSocketRxByteCount(scans) >= scans * info.getDataSize());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    // Descriptor and firmware come from the front of the input; the remainder is taken as the
    // sensor-configuration reply.
    const USBDeviceDescriptor descriptor = fuzzDescriptor(input);
    const USBFirmwareVersion firmware = fuzzFirmware(input);
    const CT<unsigned char>::Vector reply = input.rest();

    // A model without the record keeps the default configuration.
    OrvelDriverSensorConfiguration sensor;
    // Only a model that supports the record parses the reply, and a rejected reply ends the run.
    // For other models the reply bytes go unused.
    if (OrvelDriverCameraInfo::supportsSensorConfiguration(descriptor, firmware)
        && !OrvelDriverSensorConfiguration::fromRawData(reply, descriptor, firmware, &sensor).isValid())
        return 0;
    lookups(descriptor, firmware, sensor);

    const OrvelDriverCameraInfo info(fuzzSerialNumber(descriptor), firmware, sensor);
    // An unusable camera's rejection must carry a description.
    if (info.checkUsable().isValid())
        getters(info);
    else
        FUZZ_CHECK(!info.checkUsable().getDescription().isEmpty());
    return 0;
}
