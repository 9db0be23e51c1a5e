#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// The sensor record an emulated camera reports when asked, unsigned
// little-endian: type (1 byte), pixel count (2), minimum cycles (2),
// post-integration cycles (1), gain flags (1) and, on the device-18 models
// (18,1) and (18,2) only, the sensor delay (1).
//
// The fields are plain values, so a test can give a device any record,
// including ones no real sensor reports.
struct SensorConfiguration
{
    std::uint8_t sensorType = 0;
    std::uint16_t pixelCount = 0;
    std::uint16_t minimumCycles = 0;
    std::uint8_t postIntegrationCycles = 0;
    std::uint8_t gainFlags = 0;
    std::uint8_t sensorDelay = 0;

    // What a camera model built with this sensor type reports. Types: 1
    // S11639 and 2 S11639-01 (2048 pixels, on models 18, 20 and 24), 3
    // S10453-1024Q (1024 pixels) and 4 S13496 (4096 pixels), on model 18
    // only. (18,1) firmware before 3.0 counts twice the minimum cycles.
    // No value for a combination that was never built.
    static std::optional<SensorConfiguration> forSensor(int deviceID, int deviceVersion, int firmwareMajor,
                                                        int sensorType);

    static std::size_t recordSize(int deviceID, int deviceVersion);
    std::vector<std::uint8_t> encode(int deviceID, int deviceVersion) const;

    bool operator==(const SensorConfiguration& other) const;
};

} // namespace sim
