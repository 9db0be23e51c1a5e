#include "SimStreamEncoder.h"

#include <algorithm>

namespace sim {

namespace {

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void appendHeader(std::vector<std::uint8_t>& out, const StreamEncoder::Header& header)
{
    const std::size_t at = out.size();
    out.resize(at + StreamEncoder::headerSize(header.stateInfo));
    StreamEncoder::writeHeader(out.data() + at, header);
}

// The step from one pixel to the next the short way round the 16-bit circle.
std::int32_t wrapDelta(std::uint16_t previous, std::uint16_t next)
{
    const auto step = static_cast<std::int32_t>(static_cast<std::uint16_t>(next - previous));
    return step >= 0x8000 ? step - 0x10000 : step;
}

// The two's-complement width a delta needs, less one: the bit length of
// its magnitude (d for d >= 0, -d - 1 below).
int magnitudeBits(std::int32_t delta)
{
    std::uint32_t magnitude = static_cast<std::uint32_t>(delta >= 0 ? delta : -(delta + 1));
    int bits = 0;
    while (magnitude) {
        magnitude >>= 1;
        ++bits;
    }
    return bits;
}

// The smallest selector whose field (w = 2m - 11 bits) holds deltas of this
// many magnitude bits: w >= bits + 1.
int selectorForBits(int bits)
{
    return std::max(StreamEncoder::MinSelector, (bits + 13) / 2);
}

// Writes one block at `out`: the selector in the low nibble, then the four
// deltas, each cut to its field; the fields fill the block exactly
// (4 + 4w = 8n). Returns the block's end.
std::uint8_t* writeBlock(std::uint8_t* out, int selector, const std::int32_t deltas[4])
{
    const int bits = StreamEncoder::deltaBits(selector);
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::uint64_t pending = static_cast<std::uint64_t>(selector);
    int pendingBits = 4;
    for (int i = 0; i < 4; ++i) {
        pending |= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(deltas[i])) & mask) << pendingBits;
        pendingBits += bits;
        while (pendingBits >= 8) {
            *out++ = static_cast<std::uint8_t>(pending);
            pending >>= 8;
            pendingBits -= 8;
        }
    }
    return out;
}

} // namespace

void StreamEncoder::writeHeader(std::uint8_t* stream, const Header& header)
{
    for (int i = 0; i < 4; ++i)
        stream[i] = static_cast<std::uint8_t>(header.ticks >> (8 * i));
    if (header.stateInfo) {
        stream[4] = header.state;
        stream[5] = stream[6] = stream[7] = 0;
    }
}

void StreamEncoder::appendPlain(std::vector<std::uint8_t>& out, const Header& header,
                                const std::uint16_t* pixels, std::size_t count)
{
    appendHeader(out, header);
    const std::size_t at = out.size();
    out.resize(at + 2 * count);
    std::uint8_t* next = out.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        *next++ = static_cast<std::uint8_t>(pixels[i]);
        *next++ = static_cast<std::uint8_t>(pixels[i] >> 8);
    }
}

std::vector<std::uint8_t> StreamEncoder::plain(const Header& header, const std::vector<std::uint16_t>& pixels)
{
    std::vector<std::uint8_t> out;
    appendPlain(out, header, pixels.data(), pixels.size());
    return out;
}

std::int32_t StreamEncoder::delta(std::uint16_t previous, std::uint16_t next)
{
    return wrapDelta(previous, next);
}

bool StreamEncoder::fits(int selector, std::int32_t delta)
{
    return selector >= MinSelector && selector <= MaxSelector
           && selectorForBits(magnitudeBits(delta)) <= selector;
}

int StreamEncoder::smallestSelector(const std::int32_t deltas[4])
{
    int bits = 0;
    for (int i = 0; i < 4; ++i)
        bits = std::max(bits, magnitudeBits(deltas[i]));
    return selectorForBits(bits);
}

bool StreamEncoder::appendCompressed(std::vector<std::uint8_t>& out, const Header& header,
                                     const std::uint16_t* pixels, std::size_t count, int selector)
{
    if (selector != SmallestSelector && (selector < MinSelector || selector > MaxSelector))
        return false;

    const std::size_t start = out.size();
    appendHeader(out, header);
    const std::size_t raw = std::min<std::size_t>(count, 4);
    for (std::size_t i = 0; i < raw; ++i)
        putU16(out, pixels[i]);

    // Room for the widest blocks, written in place and cut to size after.
    const std::size_t blocksStart = out.size();
    const std::size_t groups = count > 4 ? (count - 4 + 3) / 4 : 0;
    out.resize(blocksStart + groups * blockSize(MaxSelector));
    std::uint8_t* next = out.data() + blocksStart;

    std::uint16_t previous = raw ? pixels[raw - 1] : 0;
    for (std::size_t group = 4; group < count; group += 4) {
        std::int32_t deltas[4] = {0, 0, 0, 0};
        int bits = 0;
        for (std::size_t i = 0; i < 4 && group + i < count; ++i) {
            deltas[i] = wrapDelta(previous, pixels[group + i]);
            bits = std::max(bits, magnitudeBits(deltas[i]));
            previous = pixels[group + i];
        }
        const int needed = selectorForBits(bits);
        if (selector != SmallestSelector && needed > selector) {
            out.resize(start);
            return false;
        }
        next = writeBlock(next, selector == SmallestSelector ? needed : selector, deltas);
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
    return true;
}

std::vector<std::uint8_t> StreamEncoder::compressed(const Header& header,
                                                    const std::vector<std::uint16_t>& pixels, int selector)
{
    std::vector<std::uint8_t> out;
    if (!appendCompressed(out, header, pixels.data(), pixels.size(), selector))
        out.clear();
    return out;
}

} // namespace sim
