#pragma once

// Reads camera scan streams back, one bit at a time, straight from the
// format table, so that it shares nothing with the device's encoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace simtest {

// The pixels of a compressed stream of `count` pixels after a header of
// `headerSize` bytes, with the selector of every block; none for a stream a
// host must refuse (too short, a block past its end or with a bad selector,
// blocks that overshoot the pixel count).
inline std::optional<std::vector<std::uint16_t>> readCompressed(const std::vector<std::uint8_t>& stream,
                                                                std::size_t headerSize, std::size_t count,
                                                                std::vector<int>* selectors = nullptr)
{
    if (count < 4 || stream.size() < headerSize + 8)
        return std::nullopt;
    std::vector<std::uint16_t> pixels;
    for (std::size_t i = 0; i < 4; ++i)
        pixels.push_back(std::uint16_t(stream[headerSize + 2 * i] | (stream[headerSize + 2 * i + 1] << 8)));
    std::size_t pos = headerSize + 8;
    while (pixels.size() < count) {
        if (pos >= stream.size())
            return std::nullopt;
        const int selector = stream[pos] & 0x0F;
        if (selector < 7 || selector > 14)
            return std::nullopt;
        const std::size_t bytes = std::size_t(selector - 5);
        if (pos + bytes > stream.size())
            return std::nullopt;
        auto bit = [&](std::size_t index) { return (stream[pos + index / 8] >> (index % 8)) & 1; };
        const int width = 2 * selector - 11;
        for (int d = 0; d < 4; ++d) {
            long long value = 0;
            for (int b = 0; b < width; ++b)
                value |= (long long)bit(4 + std::size_t(d * width + b)) << b;
            if (value & (1LL << (width - 1)))
                value -= 1LL << width;
            pixels.push_back(std::uint16_t(pixels.back() + value));
        }
        if (selectors)
            selectors->push_back(selector);
        pos += bytes;
    }
    if (pixels.size() != count)
        return std::nullopt;
    return pixels;
}

// The pixels of a plain stream; none unless it is exactly header + 2 x count bytes.
inline std::optional<std::vector<std::uint16_t>> readPlain(const std::vector<std::uint8_t>& stream,
                                                           std::size_t headerSize, std::size_t count)
{
    if (stream.size() != headerSize + 2 * count)
        return std::nullopt;
    std::vector<std::uint16_t> pixels(count);
    for (std::size_t i = 0; i < count; ++i)
        pixels[i] = std::uint16_t(stream[headerSize + 2 * i] | (stream[headerSize + 2 * i + 1] << 8));
    return pixels;
}

} // namespace simtest
