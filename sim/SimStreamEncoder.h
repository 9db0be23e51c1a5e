#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Builds the scan streams a camera sends: one stream per scan, carried as the
// data of a type-0x05 packet with id 0 (the packet frame is not part of the
// stream; PacketEncoder::appendReply(out, 0, 0, stream) adds it).
//
// Header, H bytes: the tick counter (u32 LE); with state information (device
// ID 18) then the state byte and three zero bytes, so H is 8, else 4.
//
// Plain stream: the header, then every pixel as u16 LE: H + 2 x N bytes.
//
// Compressed stream: the header, pixels 0 to 3 as u16 LE, then one block per
// further group of four pixels. A block is n bytes read as one little-endian
// integer: bits 0-3 the selector m (7 to 14), n = m - 5, then four signed
// two's-complement deltas of w = 2m - 11 bits each; pixel i is pixel i - 1
// plus its delta, modulo 65536. The encoder writes each delta as the short
// way round the 16-bit circle (65535 -> 0 is +1) and gives each group the
// smallest selector whose field holds all four deltas, or the one selector a
// test forces on every group.
//
//   selector  7   8   9   10  11  12  13  14
//   bytes     2   3   4   5   6   7   8   9
//   bits      3   5   7   9   11  13  15  17
//
// A pixel count below 4 or not a multiple of 4 cannot be streamed whole in
// this format; the encoder still writes what a camera with such a sensor
// would send (the pixels it has, the last group padded with zero deltas), a
// stream that a host must refuse.
//
// Pure functions; safe from any thread.
class StreamEncoder
{
public:
    static constexpr int SmallestSelector = 0;
    static constexpr int MinSelector = 7;
    static constexpr int MaxSelector = 14;
    static constexpr std::size_t ShortHeaderSize = 4;
    static constexpr std::size_t StateHeaderSize = 8;

    struct Header
    {
        std::uint32_t ticks = 0;
        bool stateInfo = false; // 8-byte header carrying the state byte
        std::uint8_t state = 0;
    };

    static std::size_t headerSize(bool stateInfo) { return stateInfo ? StateHeaderSize : ShortHeaderSize; }
    // Rewrites the header at the front of an encoded stream (cached scans get
    // their own ticks and state); the stream must hold at least H bytes.
    static void writeHeader(std::uint8_t* stream, const Header& header);

    static void appendPlain(std::vector<std::uint8_t>& out, const Header& header, const std::uint16_t* pixels,
                            std::size_t count);
    static std::vector<std::uint8_t> plain(const Header& header, const std::vector<std::uint16_t>& pixels);

    // `selector` is SmallestSelector or a selector 7 to 14 forced on every
    // block. False, with nothing appended, for another selector value or a
    // group whose deltas do not fit the forced selector.
    static bool appendCompressed(std::vector<std::uint8_t>& out, const Header& header,
                                 const std::uint16_t* pixels, std::size_t count,
                                 int selector = SmallestSelector);
    // The stream, or an empty vector where appendCompressed fails.
    static std::vector<std::uint8_t> compressed(const Header& header,
                                                const std::vector<std::uint16_t>& pixels,
                                                int selector = SmallestSelector);

    // The delta from one pixel to the next, in [-32768, 32767].
    static std::int32_t delta(std::uint16_t previous, std::uint16_t next);
    static bool fits(int selector, std::int32_t delta);
    static int smallestSelector(const std::int32_t deltas[4]);
    static std::size_t blockSize(int selector) { return static_cast<std::size_t>(selector - 5); }
    static int deltaBits(int selector) { return 2 * selector - 11; }
};

} // namespace sim
