#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// The calibration a camera keeps in its flash, as the factory writes it:
// numbers big-endian, every value an IEEE 754 double.
//   0   format version, signed 32 bits (1)
//   4   gradients of speed 0: count (unsigned 32 bits), then count doubles
//       offsets of speed 0, gradients of speed 1, offsets of speed 1: the same form
struct CalibrationImage
{
    std::int32_t formatVersion = 1;
    std::vector<double> gradientsSlow;
    std::vector<double> offsetsSlow;
    std::vector<double> gradientsFast;
    std::vector<double> offsetsFast;

    // A factory calibration for a sensor of this many pixels: gradients near
    // 1 and small offsets, different per pixel and per speed, every value
    // exact in single precision so a host that keeps floats reads them back
    // unchanged.
    static CalibrationImage factoryDefault(std::size_t pixelCount);

    std::vector<std::uint8_t> encode() const;
};

} // namespace sim
