/*
 * Writes camera scan streams: a tick and state header, then either raw 16-bit pixels or four raw
 * pixels followed by bit-packed blocks of four deltas. appendHeader and writeHeader share one
 * header writer, so a cached stream can be restamped in place. appendCompressed computes the
 * wrapped deltas, picks or checks a selector per group with smallestSelector and fits, and passes
 * each group to appendBlock. The vector-returning wrappers only supply a fresh output buffer.
 */
#include "SimStreamEncoder.h"

#include <algorithm>

namespace sim {

namespace {

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    // Low byte first.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void appendHeader(std::vector<std::uint8_t>& out, const StreamEncoder::Header& header)
{
    // The buffer grows first so that writeHeader can fill the new bytes in place.
    const std::size_t at = out.size();
    out.resize(at + StreamEncoder::headerSize(header.stateInfo));
    StreamEncoder::writeHeader(out.data() + at, header);
}

// Writes one block: the selector in the low nibble, then the four deltas,
// each cut to its field; the fields fill the block exactly (4 + 4w = 8n).
void appendBlock(std::vector<std::uint8_t>& out, int selector, const std::int32_t deltas[4])
{
    const int bits = StreamEncoder::deltaBits(selector);
    // Keeps the low w bits, which is the two's-complement field for a negative delta: -1 at
    // selector 7 (3 bits) becomes 0b111.
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::uint64_t pending = static_cast<std::uint64_t>(selector);
    int pendingBits = 4;
    for (int i = 0; i < 4; ++i) {
        pending |= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(deltas[i])) & mask) << pendingBits;
        pendingBits += bits;
        // Flushes whole bytes as they fill, leaving at most 7 bits before the next delta, so
        // pending never exceeds 24 bits; at selector 7, 4 + 4 x 3 = 16 bits give two bytes with
        // none left over.
        while (pendingBits >= 8) {
            out.push_back(static_cast<std::uint8_t>(pending));
            pending >>= 8;
            pendingBits -= 8;
        }
    }
}

} // namespace

void StreamEncoder::writeHeader(std::uint8_t* stream, const Header& header)
{
    // Tick counter, low byte first.
    for (int i = 0; i < 4; ++i)
        stream[i] = static_cast<std::uint8_t>(header.ticks >> (8 * i));
    // With stateInfo set, the buffer must hold 8 bytes.
    if (header.stateInfo) {
        stream[4] = header.state;
        stream[5] = stream[6] = stream[7] = 0;
    }
}

void StreamEncoder::appendPlain(std::vector<std::uint8_t>& out, const Header& header,
                                const std::uint16_t* pixels, std::size_t count)
{
    out.reserve(out.size() + headerSize(header.stateInfo) + 2 * count);
    appendHeader(out, header);
    for (std::size_t i = 0; i < count; ++i)
        putU16(out, pixels[i]);
}

std::vector<std::uint8_t> StreamEncoder::plain(const Header& header, const std::vector<std::uint16_t>& pixels)
{
    std::vector<std::uint8_t> out;
    appendPlain(out, header, pixels.data(), pixels.size());
    return out;
}

std::int32_t StreamEncoder::delta(std::uint16_t previous, std::uint16_t next)
{
    // The 16-bit subtraction wraps, and results of 0x8000 or more count as negative: 0 -> 65535
    // gives 65535, which maps to -1, and 65535 -> 0 gives 1.
    const auto step = static_cast<std::int32_t>(static_cast<std::uint16_t>(next - previous));
    return step >= 0x8000 ? step - 0x10000 : step;
}

bool StreamEncoder::fits(int selector, std::int32_t delta)
{
    if (selector < MinSelector || selector > MaxSelector)
        return false;
    // A signed w-bit field holds -2^(w-1) to 2^(w-1) - 1, so selector 7 holds -4 to 3 and selector
    // 14 (17 bits) holds any delta() result.
    const std::int32_t half = std::int32_t(1) << (deltaBits(selector) - 1);
    return delta >= -half && delta < half;
}

int StreamEncoder::smallestSelector(const std::int32_t deltas[4])
{
    // low and high start at 0, so 0 is always inside the checked range; because each selector
    // holds a contiguous range, checking the two extremes covers all four deltas.
    std::int32_t low = 0;
    std::int32_t high = 0;
    for (int i = 0; i < 4; ++i) {
        low = std::min(low, deltas[i]);
        high = std::max(high, deltas[i]);
    }
    // For {5, -2, 0, 1}, selector 7 fails on 5 and selector 8 (-16 to 15) fits, so 8 is chosen.
    // The loop stops before 14 because 14 holds every delta and is the fallback.
    for (int selector = MinSelector; selector < MaxSelector; ++selector)
        if (fits(selector, low) && fits(selector, high))
            return selector;
    return MaxSelector;
}

bool StreamEncoder::appendCompressed(std::vector<std::uint8_t>& out, const Header& header,
                                     const std::uint16_t* pixels, std::size_t count, int selector)
{
    // Rejected before anything is written, so out is untouched.
    if (selector != SmallestSelector && (selector < MinSelector || selector > MaxSelector))
        return false;

    // Marks where this stream starts, so a forced selector that fails can be rolled back.
    const std::size_t start = out.size();
    appendHeader(out, header);
    const std::size_t raw = std::min<std::size_t>(count, 4);
    for (std::size_t i = 0; i < raw; ++i)
        putU16(out, pixels[i]);

    // With fewer than 4 pixels the group loop never runs; otherwise the deltas continue from pixel
    // 3.
    std::uint16_t previous = raw ? pixels[raw - 1] : 0;
    for (std::size_t group = 4; group < count; group += 4) {
        // Zero-initialised, so a short last group is padded with zero deltas, which fit every
        // selector.
        std::int32_t deltas[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < 4 && group + i < count; ++i) {
            deltas[i] = delta(previous, pixels[group + i]);
            previous = pixels[group + i];
        }
        int chosen = selector;
        if (chosen == SmallestSelector) {
            chosen = smallestSelector(deltas);
        } else if (!std::all_of(deltas, deltas + 4, [chosen](std::int32_t d) { return fits(chosen, d); })) {
            // Drops the header and any blocks already written, leaving out as it was on entry.
            out.resize(start);
            return false;
        }
        appendBlock(out, chosen, deltas);
    }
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
