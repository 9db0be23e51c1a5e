// The camera scan streams as the device writes them: headers, plain pixels,
// and the delta blocks of the compressed form, checked against hand-made
// bytes and against a bit-by-bit reader written from the format table.
#include "SimStreamEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

using sim::StreamEncoder;
using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::uint16_t>;

namespace {

StreamEncoder::Header header(std::uint32_t ticks, bool stateInfo = false, std::uint8_t state = 0)
{
    StreamEncoder::Header h;
    h.ticks = ticks;
    h.stateInfo = stateInfo;
    h.state = state;
    return h;
}

// Reads a compressed stream one bit at a time, so that it shares nothing with
// the encoder's byte packing. Also reports the selector of every block.
std::optional<Pixels> readCompressed(const Bytes& stream, std::size_t headerSize, std::size_t count,
                                     std::vector<int>* selectors = nullptr)
{
    if (stream.size() < headerSize + 8)
        return std::nullopt;
    Pixels pixels;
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

// Four raw pixels followed by one group whose deltas are given.
Pixels groupAfter(std::uint16_t base, std::vector<int> deltas)
{
    Pixels pixels = {0, 0, 0, base};
    std::uint16_t value = base;
    for (int d : deltas) {
        value = std::uint16_t(value + d);
        pixels.push_back(value);
    }
    return pixels;
}

} // namespace

TEST(StreamEncoderTest, PlainStreamIsHeaderThenLittleEndianWords)
{
    const Pixels pixels = {0x0102, 0xFFFE, 0x0000, 0x8001};
    EXPECT_EQ(StreamEncoder::plain(header(0xA1B2C3D4), pixels),
              (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x01, 0xFE, 0xFF, 0x00, 0x00, 0x01, 0x80}));
    // Device ID 18: the state byte and three zero bytes before the pixels.
    EXPECT_EQ(StreamEncoder::plain(header(7, true, 0x3F), {0x1234}),
              (Bytes{7, 0, 0, 0, 0x3F, 0, 0, 0, 0x34, 0x12}));
    EXPECT_EQ(StreamEncoder::plain(header(0, true), Pixels(2048)).size(), 4104u);
}

TEST(StreamEncoderTest, BlocksMatchHandMadeBytes)
{
    struct Case
    {
        const char* what;
        Pixels pixels;
        Bytes blocks;
    };
    const Case cases[] = {
        // Delta 0 is 1 in the high nibble of the first byte; deltas 1-3 are 0.
        {"selector 7, +1", groupAfter(100, {1, 0, 0, 0}), {0x17, 0x00}},
        {"selector 7, -4", groupAfter(100, {-4, 0, 0, 0}), {0x47, 0x00}},
        {"selector 7, last field", groupAfter(100, {0, 0, 0, -1}), {0x07, 0xE0}},
        // 65535 -> 0 is one step up, not 65535 down.
        {"wrap upwards", groupAfter(65535, {1, 0, 0, 0}), {0x17, 0x00}},
        // 17-bit fields: delta 3 occupies bits 55 to 71, across bit 64.
        {"selector 14 across bit 64",
         groupAfter(0, {16384, 0, 0, -1}),
         {0x0E, 0x00, 0x04, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF}},
        {"selector 8", groupAfter(10, {4, -16, 15, 0}), {0x48, 0xE0, 0x03}},
    };
    for (const Case& c : cases) {
        const Bytes stream = StreamEncoder::compressed(header(0), c.pixels);
        ASSERT_EQ(stream.size(), 4 + 8 + c.blocks.size()) << c.what;
        EXPECT_EQ(Bytes(stream.begin() + 12, stream.end()), c.blocks) << c.what;
    }
}

TEST(StreamEncoderTest, EachGroupGetsTheSmallestSelectorThatHoldsItsDeltas)
{
    struct Case
    {
        std::vector<int> deltas;
        int selector;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 7},      {{3, -4, 0, 0}, 7},          {{4, 0, 0, 0}, 8},
        {{0, 0, 0, -5}, 8},     {{15, -16, 0, 0}, 8},        {{16, 0, 0, 0}, 9},
        {{-64, 63, 0, 0}, 9},   {{64, 0, 0, 0}, 10},         {{-256, 255, 0, 0}, 10},
        {{1023, 0, 0, 0}, 11},  {{-4096, 4095, 0, 0}, 12},   {{-16384, 16383, 0, 0}, 13},
        {{16384, 0, 0, 0}, 14}, {{-32768, 32767, 0, 0}, 14},
    };
    for (const Case& c : cases) {
        const Pixels pixels = groupAfter(30000, c.deltas);
        std::vector<int> selectors;
        const Bytes stream = StreamEncoder::compressed(header(0), pixels);
        EXPECT_EQ(readCompressed(stream, 4, pixels.size(), &selectors), pixels);
        EXPECT_EQ(selectors, std::vector<int>{c.selector}) << c.deltas[0] << " " << c.deltas[1];
    }
}

TEST(StreamEncoderTest, RandomScansReadBackForEverySelector)
{
    std::mt19937 random(1420);
    for (int forced = StreamEncoder::SmallestSelector; forced <= StreamEncoder::MaxSelector; ++forced) {
        if (forced > 0 && forced < StreamEncoder::MinSelector)
            continue;
        // Deltas that fit the forced selector (any delta for the smallest one).
        const int bits = forced ? StreamEncoder::deltaBits(forced) : 17;
        std::uniform_int_distribution<int> step(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
        Pixels pixels(2048);
        pixels[0] = std::uint16_t(random());
        for (std::size_t i = 1; i < pixels.size(); ++i)
            pixels[i] = std::uint16_t(pixels[i - 1] + step(random));

        std::vector<int> selectors;
        const Bytes stream = StreamEncoder::compressed(header(99, true, 5), pixels, forced);
        ASSERT_FALSE(stream.empty()) << forced;
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8), (Bytes{99, 0, 0, 0, 5, 0, 0, 0}));
        EXPECT_EQ(readCompressed(stream, 8, pixels.size(), &selectors), pixels) << forced;
        ASSERT_EQ(selectors.size(), 511u);
        if (forced) {
            EXPECT_EQ(selectors, std::vector<int>(511, forced));
        }
    }
}

TEST(StreamEncoderTest, ByteCountFollowsTheChosenBlocks)
{
    // A flat 2048-pixel scan: 511 two-byte blocks after header and raw pixels.
    EXPECT_EQ(StreamEncoder::compressed(header(0, true), Pixels(2048, 1000)).size(), 8u + 8u + 511u * 2u);
    // Forcing the widest selector costs nine bytes a group.
    EXPECT_EQ(StreamEncoder::compressed(header(0), Pixels(8, 1000), 14).size(), 4u + 8u + 9u);
    // Four pixels: no block at all.
    EXPECT_EQ(StreamEncoder::compressed(header(0), Pixels{1, 2, 3, 4}).size(), 12u);
}

TEST(StreamEncoderTest, ForcedSelectorThatCannotHoldADeltaFails)
{
    const Pixels pixels = groupAfter(0, {4, 0, 0, 0});
    Bytes out = {0xAA};
    EXPECT_FALSE(StreamEncoder::appendCompressed(out, header(0), pixels.data(), pixels.size(), 7));
    EXPECT_EQ(out, Bytes{0xAA});
    EXPECT_TRUE(StreamEncoder::compressed(header(0), pixels, 6).empty());
    EXPECT_TRUE(StreamEncoder::compressed(header(0), pixels, 15).empty());
    EXPECT_FALSE(StreamEncoder::compressed(header(0), pixels, 8).empty());
}

TEST(StreamEncoderTest, PixelCountsThatDoNotTileGroupsGiveWhatSuchASensorSends)
{
    // Two pixels: only those, so the stream is too short for the raw four.
    EXPECT_EQ(StreamEncoder::compressed(header(0), Pixels{5, 6}), (Bytes{0, 0, 0, 0, 5, 0, 6, 0}));
    // Six pixels: the last group is padded with zero deltas, so it decodes
    // to eight pixels, two more than the sensor has.
    const Bytes stream = StreamEncoder::compressed(header(0), Pixels{1, 2, 3, 4, 9, 10});
    EXPECT_EQ(readCompressed(stream, 4, 8), (Pixels{1, 2, 3, 4, 9, 10, 10, 10}));
}

TEST(StreamEncoderTest, HeaderRewriteLeavesThePixelsAlone)
{
    Bytes stream = StreamEncoder::compressed(header(1, true, 1), Pixels(16, 77));
    const Bytes pixels(stream.begin() + 8, stream.end());
    StreamEncoder::writeHeader(stream.data(), header(0xFFFFFFFF, true, 0x22));
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x22, 0, 0, 0}));
    EXPECT_EQ(Bytes(stream.begin() + 8, stream.end()), pixels);
}
