#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// The acquisition settings record a camera receives with its write-process-
// settings command, as the camera reads it: fields concatenated, unsigned
// little-endian, the layout fixed by model and firmware major f:
//
//   (5,1), (12,1)          averaging, scan count (2), trigger source,
//                          integration time (2), process speed          7 bytes
//   (11,1) f below 2       the same                                      7
//   (11,1) f 2             ... integration time (4), process speed,
//                          trigger frequency x 10 (2)                   11
//   (11,1) f 3 and above   ... then sync-out mode                       12
//   (13,1) f below 2       averaging, scan count (2), trigger source,
//                          integration time (2), process speed,
//                          trigger frequency x 10 (2), sync-out mode    10
//   (13,1) f 2 and above   the same with a 4-byte integration time      12
//   (18,1), (18,2)         averaging, scan count (2), trigger source,
//                          integration time (4), trigger frequency x 10
//                          (2 on (18,1) below f 4, else 4), sync-out
//                          mode, sync active low, aux-out mode, aux
//                          active low, out cycle count, integration
//                          mode, integration-mode code, then from f 5
//                          (always on (18,2)) one further byte, and from
//                          f 6 (always on (18,2)) the binning flag     17, 19, 20, 21
//   (20,1)                 scan count (2), trigger source, integration
//                          time (4), trigger frequency x 10 (2),
//                          sync-out mode, a zero byte, DAC gain         12
//   (24,1)                 the same without the DAC gain                11
//
// One table per layout drives reading, writing and the length. A model
// outside the eight has no layout.
class ProcessRecord
{
public:
    enum Field
    {
        Averaging,
        ScanCount,
        TriggerSource,
        IntegrationTime,
        ProcessSpeed,
        TriggerFrequency, // the frequency times ten
        SyncOutMode,
        SyncActiveLow,
        AuxOutMode,
        AuxActiveLow,
        OutCycleCount,
        IntegrationMode,
        IntegrationModeCode,
        Property15,
        Binning,
        Reserved,
        DACGain,
        FieldCount
    };

    // The record a camera holds at power-on: averaging 0, scan count 1,
    // trigger source 0, integration time 10 us, process speed 1, trigger
    // frequency 1000, sync active low, out cycle count 2, integration-mode
    // code 1, further byte 3, everything else 0.
    static ProcessRecord powerOn(int deviceId, int deviceVersion, int firmwareMajor);
    // The record in these bytes; none when the model has no layout or the
    // length is not the layout's.
    static std::optional<ProcessRecord> read(int deviceId, int deviceVersion, int firmwareMajor,
                                             const std::vector<std::uint8_t>& bytes);
    // 0 for a model without a layout.
    static std::size_t size(int deviceId, int deviceVersion, int firmwareMajor);

    std::vector<std::uint8_t> bytes() const { return m_bytes; }
    bool has(Field field) const { return m_present[field]; }
    // The field's value, or `otherwise` when the layout lacks it.
    std::uint32_t value(Field field, std::uint32_t otherwise = 0) const;

private:
    ProcessRecord() = default;

    std::vector<std::uint8_t> m_bytes;
    std::array<std::uint32_t, FieldCount> m_values{};
    std::array<bool, FieldCount> m_present{};
};

} // namespace sim
