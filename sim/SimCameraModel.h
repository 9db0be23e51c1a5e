#pragma once

#include "d2xx.h"

#include <cstddef>
#include <cstdint>

namespace sim {

// What an emulated camera model is, from the firmware's side, in one table:
//
//   model  bridge   pixels   scan header  sensor record  offset record
//   (5,1)  FT232R   1024     4            none           2
//   (11,1) FT232R   2048     4            none           2
//   (12,1) FT232R   2048     4            none           2
//   (13,1) FT232R   2048     4            none           2
//   (18,1) FT2232H  sensor   8 (state)    8 bytes        2
//   (18,2) FT2232H  sensor   8 (state)    8 bytes        2
//   (20,1) FT232H   2048     4            7 bytes        3
//   (24,1) FT232H   2048     4            7 bytes        2
//
// Device ID 18 streams as many pixels as its sensor record reports,
// compressed from firmware major 5 and binned in hardware from major 6 (when
// the process record's binning flag is set). Its FIFO channel sends in blocks
// of 0xFF00 bytes below major 5 and of a size set by command from major 5
// (0xF800 at power-on).
//
// Tick counters count device time: one tick per 200 ns on device ID 18; on
// the others per 100 ns at process speed 0 and per 50 ns at speed 1 (models
// whose record carries no speed count at 50 ns).
struct CameraModel
{
    int deviceId;
    int deviceVersion;
    FT_DEVICE chip;
    std::uint16_t pixelCount; // 0: the sensor record's pixel count
    bool stateInfo;           // 8-byte scan header with the state byte
    bool reportsSensor;       // answers the sensor-configuration read
    std::size_t offsetRecordSize;

    // The model, or null for a pair that is none of the eight.
    static const CameraModel* find(int deviceId, int deviceVersion);

    bool compresses(int firmwareMajor) const { return deviceId == 18 && firmwareMajor >= 5; }
    bool binsInHardware(int firmwareMajor) const { return deviceId == 18 && firmwareMajor >= 6; }
    bool usesBlocks() const { return deviceId == 18; }
    bool takesBlockSize(int firmwareMajor) const { return deviceId == 18 && firmwareMajor >= 5; }
    std::uint32_t powerOnBlockSize(int firmwareMajor) const;
    // processSpeed < 0: the record carries none.
    std::uint32_t tickNs(int processSpeed) const;
};

} // namespace sim
