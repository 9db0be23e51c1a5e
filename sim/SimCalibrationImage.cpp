/*
 * Builds the factory calibration that an emulated camera keeps in its flash and turns it into
 * bytes. factoryDefault fills four per-pixel vectors from repeating patterns. encode writes the
 * format version and then each vector as a count followed by its doubles, every number big-endian.
 */
#include "SimCalibrationImage.h"

#include <cstring>

namespace sim {

namespace {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    // Most significant byte first: 0x01020304 becomes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putU64(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putVector(std::vector<std::uint8_t>& out, const std::vector<double>& values)
{
    putU32(out, static_cast<std::uint32_t>(values.size()));
    for (const double value : values) {
        std::uint64_t bits = 0;
        static_assert(sizeof(bits) == sizeof(value), "doubles are 64 bits");
        // The double's raw bit pattern is copied out unchanged, so the value reads back exactly.
        std::memcpy(&bits, &value, sizeof(bits));
        putU64(out, bits);
    }
}

} // namespace

CalibrationImage CalibrationImage::factoryDefault(std::size_t pixelCount)
{
    CalibrationImage image;
    for (std::size_t i = 0; i < pixelCount; ++i) {
        // Multiples of powers of two, so single precision holds them exactly.
        const double ripple = static_cast<double>(i % 64) / 1024.0;
        const double step = static_cast<double>(i % 50) * 0.25;
        image.gradientsSlow.push_back(0.96875 + ripple);
        image.offsetsSlow.push_back(step - 6.0);
        image.gradientsFast.push_back(1.03125 - ripple);
        image.offsetsFast.push_back(4.5 - step);
    }
    return image;
}

std::vector<std::uint8_t> CalibrationImage::encode() const
{
    std::vector<std::uint8_t> out;
    // Four bytes of version, four bytes of count per vector and eight per double: two pixels give
    // 4 + 16 + 64 = 84 bytes.
    out.reserve(
        4 + 4 * 4
        + 8 * (gradientsSlow.size() + offsetsSlow.size() + gradientsFast.size() + offsetsFast.size()));
    putU32(out, static_cast<std::uint32_t>(formatVersion));
    putVector(out, gradientsSlow);
    putVector(out, offsetsSlow);
    putVector(out, gradientsFast);
    putVector(out, offsetsFast);
    return out;
}

} // namespace sim
