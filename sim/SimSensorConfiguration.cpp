/*
 * Builds the sensor record that a device-18, -20 or -24 camera reports, from a small table of
 * sensor types, and encodes it in that model's byte layout. forSensor picks the timing columns by
 * model. encode writes the fields little-endian and appends the sensor delay only where recordSize
 * counts 8 bytes; both use isModel18 to decide which models those are.
 */
#include "SimSensorConfiguration.h"

namespace sim {

namespace {

// Matches versions 1 and 2 only; forSensor, recordSize and encode all choose the 8-byte layout
// through this test.
bool isModel18(int deviceID, int deviceVersion)
{
    return deviceID == 18 && (deviceVersion == 1 || deviceVersion == 2);
}

struct SensorKind
{
    int type;
    std::uint16_t pixelCount;
    // Timing on model 18, and on models 20 and 24 (0: not built there).
    std::uint16_t minimumCycles18;
    std::uint8_t postIntegration18;
    std::uint16_t minimumCycles20;
    std::uint8_t postIntegration20;
};

// A 0 in a minimum-cycles column means the type is not built on that model family, so type 3 on
// model 20 gets no record.
const SensorKind kinds[] = {
    {1, 2048, 2150, 94, 4300, 88},
    {2, 2048, 2150, 94, 4300, 88},
    {3, 1024, 1044, 21, 0, 0},
    {4, 4096, 4198, 94, 0, 0},
};

} // namespace

std::optional<SensorConfiguration> SensorConfiguration::forSensor(int deviceID, int deviceVersion,
                                                                  int firmwareMajor, int sensorType)
{
    const bool model18 = isModel18(deviceID, deviceVersion);
    const bool model20or24 = (deviceID == 20 || deviceID == 24) && deviceVersion == 1;
    // Any other model has no record, even with a known sensor type.
    if (!model18 && !model20or24)
        return std::nullopt;

    for (const SensorKind& kind : kinds) {
        if (kind.type != sensorType)
            continue;
        const std::uint16_t cycles = model18 ? kind.minimumCycles18 : kind.minimumCycles20;
        if (cycles == 0)
            return std::nullopt;
        SensorConfiguration record;
        record.sensorType = static_cast<std::uint8_t>(sensorType);
        record.pixelCount = kind.pixelCount;
        record.minimumCycles = cycles;
        record.postIntegrationCycles = model18 ? kind.postIntegration18 : kind.postIntegration20;
        record.gainFlags = 0;
        // Only model 18 carries a delay byte; elsewhere it stays 0 and is not encoded.
        record.sensorDelay = model18 ? 1 : 0;
        // Type 1 on (18,1) with firmware 2 gives 2150 x 2 = 4300; the largest table entry, 4198,
        // doubles to 8396, which stays within 16 bits.
        if (deviceID == 18 && deviceVersion == 1 && firmwareMajor < 3)
            record.minimumCycles = static_cast<std::uint16_t>(record.minimumCycles * 2);
        return record;
    }
    // No table row has this sensor type.
    return std::nullopt;
}

std::size_t SensorConfiguration::recordSize(int deviceID, int deviceVersion)
{
    return isModel18(deviceID, deviceVersion) ? 8 : 7;
}

std::vector<std::uint8_t> SensorConfiguration::encode(int deviceID, int deviceVersion) const
{
    // Low byte before high byte for both 16-bit fields; 7 bytes, matching recordSize for models
    // other than 18.
    std::vector<std::uint8_t> out{sensorType,
                                  static_cast<std::uint8_t>(pixelCount & 0xFF),
                                  static_cast<std::uint8_t>(pixelCount >> 8),
                                  static_cast<std::uint8_t>(minimumCycles & 0xFF),
                                  static_cast<std::uint8_t>(minimumCycles >> 8),
                                  postIntegrationCycles,
                                  gainFlags};
    if (isModel18(deviceID, deviceVersion))
        out.push_back(sensorDelay);
    return out;
}

bool SensorConfiguration::operator==(const SensorConfiguration& other) const
{
    // Compares sensorDelay too, although encode drops it outside model 18, so two records with
    // equal bytes can compare unequal.
    return sensorType == other.sensorType && pixelCount == other.pixelCount
           && minimumCycles == other.minimumCycles && postIntegrationCycles == other.postIntegrationCycles
           && gainFlags == other.gainFlags && sensorDelay == other.sensorDelay;
}

} // namespace sim
