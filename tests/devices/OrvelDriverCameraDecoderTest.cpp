/*
 * Checks two decoders of camera scan streams against values the tests work out for themselves. The
 * straight decoder reads one little-endian 16-bit word per pixel after the header. The decompress
 * decoder reads the first four pixels as plain words, then one block per group of four pixels,
 * each block holding that group's deltas from the pixel before. Both decoders then bin by summing
 * groups and dividing, and may reverse the order. Expected values come from binned() and
 * reversedOf(), or from the straight decoder on the same pixels. Further tests cover malformed
 * streams, which must give an empty scan and an error, the byte counters, and the static test
 * runners that read ASCII and length-prefixed stream files.
 */
#include "DecoderTestSupport.h"
#include "OrvelDriverCameraDecompressDecoder.h"
#include "OrvelDriverCameraStraightDecoder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

namespace {

using OT = OrvelTraits;

// Bytes added to both counters on each decodeDataStream call, on top of the stream for the
// processed count and on top of the data size for the uncompressed one; a 20-byte stream raises
// the processed count by 28.
const int s_frame = 8;

// Every pixel of a scan through binning by b: the sum of each group divided by b.
Pixels binned(const Pixels& raw, int binSize, int outputCount)
{
    // Sums group i, raw[i*b] to raw[i*b+b-1], in a long so sums past 16 bits are kept, then
    // truncates the division: 65535+65534 = 131069 and 131069/2 = 65534. raw must hold at least
    // outputCount*binSize values; any pixels after that are ignored.
    Pixels values;
    for (int i = 0; i < outputCount; ++i) {
        long sum = 0;
        for (int k = 0; k < binSize; ++k)
            sum += raw[size_t(i * binSize + k)];
        values.push_back(int(sum / binSize));
    }
    return values;
}

Pixels reversedOf(Pixels values)
{
    std::reverse(values.begin(), values.end());
    return values;
}

Pixels randomPixels(int count, unsigned seed)
{
    // A fixed seed gives the same pixels on every run, so a failure can be reproduced, and values
    // span 0 to 65535 so every bit of each word is used.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sample(0, 65535);
    Pixels pixels(size_t(count), 0);
    for (int& pixel : pixels)
        pixel = sample(generator);
    return pixels;
}

// --- plain streams ------------------------------------------------------------------

struct PlainCase
{
    // Returned by the name generator as the test's suffix, so each row needs a unique name made of
    // letters, digits and underscores.
    const char* name;
    int deviceID;
    int firmwareMajor;
    // Only device ID 18 takes this count from its sensor; rows with other device IDs pass 0.
    int sensorPixels;
    int headerSize;
    OT::Binning binning;
    // Must match binning: it is only the divisor for the expected values and never reaches the
    // decoder.
    int binSize;
    bool reversed;
};

class PlainStream : public ::testing::TestWithParam<PlainCase>
{};

TEST_P(PlainStream, BinsAndReversesTheWordsAfterTheHeader)
{
    const PlainCase& c = GetParam();
    const OrvelDriverCameraInfo info = cameraInfo(c.deviceID, c.firmwareMajor, c.sensorPixels);
    const Pixels raw = randomPixels(info.getPixelCount(OT::Binning_none), 7);
    const int outputCount = info.getPixelCount(c.binning);
    // Guards the fixture: if the bins did not tile the raw pixels exactly, binned() would read
    // past raw or drop pixels, and the test would check the fixture rather than the decoder.
    ASSERT_EQ(outputCount * c.binSize, int(raw.size()));

    Pixels expected = binned(raw, c.binSize, outputCount);
    // Reversal is applied to the binned values as whole values, after binning.
    if (c.reversed)
        expected = reversedOf(expected);
    OrvelDriverCameraStraightDecoder decoder;
    EXPECT_EQ(decodeOk(decoder, plainStream(c.headerSize, raw), info, c.binning, c.reversed), expected);
}

// Rows cover header sizes 4 and 8 with each binning and both directions; only the device 18 rows
// set the sensor's pixel count.
INSTANTIATE_TEST_SUITE_P(
    Decoder, PlainStream,
    ::testing::Values(PlainCase{"header4_none", 5, 1, 0, 4, OT::Binning_none, 1, false},
                      PlainCase{"header4_none_reversed", 5, 1, 0, 4, OT::Binning_none, 1, true},
                      PlainCase{"header4_by2", 5, 1, 0, 4, OT::Binning_2, 2, false},
                      PlainCase{"header4_by4", 11, 3, 0, 4, OT::Binning_4, 4, false},
                      PlainCase{"header4_by4_reversed", 20, 1, 0, 4, OT::Binning_4, 4, true},
                      PlainCase{"header8_none", 18, 4, 2048, 8, OT::Binning_none, 1, false},
                      PlainCase{"header8_by2_reversed", 18, 4, 1024, 8, OT::Binning_2, 2, true},
                      PlainCase{"header8_by4", 18, 4, 2048, 8, OT::Binning_4, 4, false}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

TEST(PlainStreamFixture, EveryScanLengthAroundTheVectorWidths)
{
    // The values go out several at a time with the rest one by one: every
    // output count from 1 to 40 and a long ragged one, each binning, each
    // direction, on words that fill all 16 bits.
    OrvelDriverCameraStraightDecoder decoder;
    // Multiples of 4 from 4 to 160, so bins of four give each output count from 1 to 40; 4108
    // gives 1027 values in bins of four and 2054 in bins of two.
    for (const int sensorPixels : {4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80,
                                   84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144,
                                   148, 152, 156, 160, 4108}) {
        const OrvelDriverCameraInfo info = cameraInfo(18, 4, sensorPixels);
        // Seeding with the length gives each length its own pixels.
        const Pixels raw = randomPixels(sensorPixels, unsigned(sensorPixels));
        const Bytes stream = plainStream(8, raw);
        for (const auto& [binning, binSize] :
             {std::pair{OT::Binning_none, 1}, std::pair{OT::Binning_2, 2}, std::pair{OT::Binning_4, 4}}) {
            // Every count here is a multiple of 4, so each binning tiles the pixels exactly.
            const Pixels expected = binned(raw, binSize, sensorPixels / binSize);
            SCOPED_TRACE(testing::Message() << sensorPixels << " pixels, bins of " << binSize);
            EXPECT_EQ(decodeOk(decoder, stream, info, binning), expected);
            EXPECT_EQ(decodeOk(decoder, stream, info, binning, true), reversedOf(expected));
        }
    }
}

TEST(PlainStreamFixture, HeaderWidthAndRoundedDownMeans)
{
    // 8-byte header; the group sums exceed 16 bits and their means round down.
    const OrvelDriverCameraInfo info = cameraInfo(18, 4, 8);
    // Bins of two: (1+2)/2 = 1, (3+4)/2 = 3, 131070/2 = 65535, 131069/2 = 65534. Bins of four:
    // 10/4 = 2 and 262139/4 = 65534.
    const Bytes stream = plainStream(8, {1, 2, 3, 4, 65535, 65535, 65535, 65534});
    OrvelDriverCameraStraightDecoder decoder;
    EXPECT_EQ(decodeOk(decoder, stream, info), (Pixels{1, 2, 3, 4, 65535, 65535, 65535, 65534}));
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_2), (Pixels{1, 3, 65535, 65534}));
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_4), (Pixels{2, 65534}));
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_4, true), (Pixels{65534, 2}));
}

TEST(PlainStreamFixture, WrongLengthGivesNoScanAndAnError)
{
    const OrvelDriverCameraInfo info = cameraInfo(18, 4, 8);
    const int dataSize = info.getDataSize();
    // 8 header bytes plus 2 bytes for each of 8 pixels: 8 + 16 = 24.
    ASSERT_EQ(dataSize, 24);
    OrvelDriverCameraStraightDecoder decoder;
    // Empty, shorter than the header, only the header, one byte short, one byte over and twice the
    // size: none of them is 24, so each must be refused.
    for (const int length : {0, 4, 8, dataSize - 1, dataSize + 1, 2 * dataSize}) {
        SCOPED_TRACE(length);
        // A fresh result; the decoder must set both its validity and its description when it
        // refuses a stream.
        USBResult result;
        const auto scan =
            decoder.decodeDataStream(exactBytes(std::vector<unsigned char>(size_t(length), 0x11)), info,
                                     OT::Binning_none, false, result);
        EXPECT_TRUE(scan.isEmpty());
        EXPECT_EQ(result.getValidity(), USBResult::Error);
        EXPECT_TRUE(result.getDescription().startsWith(QStringLiteral("Malformed camera stream")))
            << result.getDescription().toStdString();
    }
}

TEST(PlainStreamFixture, PixelCountThatDoesNotTileTheBinsWritesOnlyWholeGroups)
{
    // A sensor reporting 10 pixels: binning by four gives 2 values from
    // pixels 0 to 7, the last two pixels are left out.
    const OrvelDriverCameraInfo info = cameraInfo(18, 4, 10);
    const Bytes stream = plainStream(8, {4, 4, 4, 4, 8, 8, 8, 8, 60000, 60000});
    OrvelDriverCameraStraightDecoder decoder;
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_4), (Pixels{4, 8}));
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_4, true), (Pixels{8, 4}));
    // 10/2 = 5 values, the last being (60000+60000)/2 = 60000, whereas bins of four give 10/4 = 2
    // values and leave those two pixels out.
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_2), (Pixels{4, 4, 8, 8, 60000}));
}

// --- compressed streams -------------------------------------------------------------

// Firmware 5 compresses without binning in hardware; firmware 6 also bins.
OrvelDriverCameraInfo compressingCamera(int pixelCount, bool hardwareBinning = false)
{
    // Device 18 with firmware 5 or 6; the pixel count becomes the sensor's reported count.
    return cameraInfo(18, hardwareBinning ? 6 : 5, pixelCount);
}

struct SelectorCase
{
    int selector;
    const char* block;
    // The four pixels after pixel 3, which the block must decode to.
    Pixels next;
};

// Pixel 3 is 1000; each block holds the deltas +1, the most negative, the
// most positive and -1 of its width (for 17-bit deltas -65536 leaves the
// pixel as it is).
const SelectorCase s_selectorCases[] = {
    {7, "17 EE", {1001, 997, 1000, 999}},
    {8, "18 E0 FB", {1001, 985, 1000, 999}},
    {9, "19 00 FE FE", {1001, 937, 1000, 999}},
    {10, "1A 00 E0 BF FF", {1001, 745, 1000, 999}},
    {11, "1B 00 00 FE EF FF", {1001, 65513, 1000, 999}},
    {12, "1C 00 00 E0 FF FB FF", {1001, 62441, 1000, 999}},
    {13, "1D 00 00 00 FE FF FE FF", {1001, 50153, 1000, 999}},
    {14, "1E 00 00 00 E0 FF BF FF FF", {1001, 1001, 1000, 999}},
};

// The expected values trace each selector's delta range, each delta applied to the pixel before
// with 16-bit wrap: selector 7 gives 1001, 1001-4 = 997, 997+3 = 1000, so -4 to +3; selector 11
// gives 1001-1024 = -23, which wraps to 65513, then 65513+1023 = 66536, which wraps to 1000.
// Blocks run from 2 bytes for selector 7 to 9 bytes for selector 14.
TEST(CompressedStream, EverySelectorWithAndWithoutTrailingBytes)
{
    const OrvelDriverCameraInfo info = compressingCamera(8);
    OrvelDriverCameraDecompressDecoder decoder;
    for (const SelectorCase& c : s_selectorCases) {
        SCOPED_TRACE(c.selector);
        Pixels expected = {7, 8, 9, 1000};
        expected.insert(expected.end(), c.next.begin(), c.next.end());
        // Without trailing bytes the block is the stream's last; with them
        // the bytes after the scan's last block are never looked at.
        EXPECT_EQ(decodeOk(decoder, compressedStream(8, {7, 8, 9, 1000}, c.block), info), expected);
        // Eight pixels need only one block, so sixteen more bytes after it must not change the
        // result.
        const std::string trailed = std::string(c.block) + " 00 FF 0F 00 00 00 00 00 00 00 00 00 00 00 00 00";
        EXPECT_EQ(decodeOk(decoder, compressedStream(8, {7, 8, 9, 1000}, trailed.c_str()), info), expected);
    }
}

TEST(CompressedStream, DeltaFixtures)
{
    struct Case
    {
        const char* what;
        Pixels firstFour;
        const char* blocks;
        Pixels next;
    };
    // 0xABCD is 43981, so the positive case gives 10 + 43981 = 43991 and the negative one 30000 -
    // 21555 = 8445; the wrap cases show pixels are kept modulo 65536.
    const Case cases[] = {
        {"0x17 0x00: delta 0 is +1, the others 0", {5, 6, 7, 100}, "17 00", {101, 101, 101, 101}},
        {"field 0b100 is -4", {5, 6, 7, 100}, "47 00", {96, 96, 96, 96}},
        {"65535 + 1 wraps to 0", {0, 0, 0, 65535}, "17 00", {0, 0, 0, 0}},
        {"0 - 1 wraps to 65535", {0, 0, 0, 0}, "77 00", {65535, 65535, 65535, 65535}},
        // Delta 3 of a nine-byte block sits in bits 55 to 71 of the block.
        {"17-bit delta across bit 64, positive",
         {0, 0, 0, 10},
         "0E 00 00 00 00 00 80 E6 55",
         {10, 10, 10, 10 + 0xABCD}},
        {"17-bit delta across bit 64, negative",
         {0, 0, 0, 30000},
         "0E 00 00 00 00 00 80 E6 D5",
         {30000, 30000, 30000, 30000 - 0x5433}},
    };
    // Eight pixels: the first four plain, then exactly one block.
    const OrvelDriverCameraInfo info = compressingCamera(8);
    OrvelDriverCameraDecompressDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels expected = c.firstFour;
        expected.insert(expected.end(), c.next.begin(), c.next.end());
        EXPECT_EQ(decodeOk(decoder, compressedStream(8, c.firstFour, c.blocks), info), expected);
    }
}

TEST(CompressedStream, BlocksChainAcrossGroupsAndSelectors)
{
    // Three groups after the first four: a 2-, a 9- and a 4-byte block.
    const OrvelDriverCameraInfo info = compressingCamera(16);
    OrvelDriverCameraDecompressDecoder decoder;
    // 1 to 4 plain; "17 00" gives +1 then zeros, so 5, 5, 5, 5; the nine-byte block adds 0xABCD to
    // its fourth pixel only; the last block is s_eightPixelBlock, so +10, -20, +30, +40. The
    // double spaces are dropped by hex(), which skips empty parts.
    const Bytes stream = compressedStream(8, {1, 2, 3, 4}, "17 00  0E 00 00 00 00 00 80 E6 55  A9 60 7B 50");
    // 5 + 43981 = 43986, the last pixel of the second block, from which the third block's deltas
    // start.
    const int top = 5 + 0xABCD;
    EXPECT_EQ(decodeOk(decoder, stream, info),
              (Pixels{1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, top, top + 10, top - 10, top + 20, top + 60}));
}

TEST(CompressedStream, FourPixelsReadNoBlock)
{
    // Whatever follows the first four pixels, even a zero byte, is ignored.
    const OrvelDriverCameraInfo info = compressingCamera(4);
    OrvelDriverCameraDecompressDecoder decoder;
    // With only four pixels no block is expected, so both an empty tail and one starting with a
    // zero byte decode.
    EXPECT_EQ(decodeOk(decoder, compressedStream(8, {9, 8, 7, 6}, ""), info), (Pixels{9, 8, 7, 6}));
    EXPECT_EQ(decodeOk(decoder, compressedStream(8, {9, 8, 7, 6}, "00 00 FF"), info), (Pixels{9, 8, 7, 6}));
}

TEST(CompressedStream, MalformedStreamsGiveNoScanAndAnError)
{
    struct Case
    {
        const char* what;
        int pixelCount;
        bool hardwareBinning;
        OT::Binning binning;
        std::vector<unsigned char> stream;
    };
    const std::vector<unsigned char> header = scanHeader(8);
    // Builds header plus tail without exactBytes, which is applied at the decode call so a read
    // past the end is caught.
    const auto stream = [&](const char* tail) {
        std::vector<unsigned char> bytes = header;
        for (unsigned char byte : hex(tail))
            bytes.push_back(byte);
        return bytes;
    };
    // Pixel counts 2 and 10 stream fewer than 4 or a ragged last group; 20 pixels binned in pairs
    // by the camera stream 10. A zero byte is refused here where a block is due, unlike after
    // exactly four pixels.
    const Case cases[] = {
        {"empty", 8, false, OT::Binning_none, {}},
        {"shorter than the header", 8, false, OT::Binning_none, stream("")},
        {"header and three pixels", 8, false, OT::Binning_none, stream("01 00 02 00 03 00")},
        {"four pixels and no block", 8, false, OT::Binning_none, stream("01 00 02 00 03 00 04 00")},
        {"zero byte where a block starts", 8, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 00 17 00")},
        {"selector 0 in a non-zero byte", 8, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 10 00")},
        {"selector 6", 8, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 06 00 00 00 00 00 00 00 00")},
        {"selector 15", 8, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 0F 00 00 00 00 00 00 00 00 00")},
        {"nine-byte block cut after eight", 8, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 0E 00 00 00 00 00 00 00")},
        {"second block cut short", 12, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 17 00 18 00")},
        {"second block missing", 12, false, OT::Binning_none, stream("01 00 02 00 03 00 04 00 17 00")},
        {"streamed pixel count below 4", 2, false, OT::Binning_none, stream("01 00 02 00 03 00 04 00")},
        {"streamed pixel count not a multiple of 4", 10, false, OT::Binning_none,
         stream("01 00 02 00 03 00 04 00 17 00 17 00 17 00")},
        {"camera-binned pixel count not a multiple of 4", 20, true, OT::Binning_4,
         stream("01 00 02 00 03 00 04 00 17 00 17 00 17 00")},
        {"no sensor pixels", 0, false, OT::Binning_none, stream("01 00 02 00 03 00 04 00")},
    };
    OrvelDriverCameraDecompressDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        USBResult result;
        const auto scan =
            decoder.decodeDataStream(exactBytes(c.stream), compressingCamera(c.pixelCount, c.hardwareBinning),
                                     c.binning, false, result);
        EXPECT_TRUE(scan.isEmpty());
        EXPECT_EQ(result.getValidity(), USBResult::Error);
        // Only a non-empty description is required here, not any fixed wording.
        EXPECT_FALSE(result.getDescription().isEmpty());
    }
}

// Pixels 100, 200, 300, 400, then deltas +10, -20, +30, +40 in a 4-byte block.
const Pixels s_eightPixels = {100, 200, 300, 400, 410, 390, 420, 460};
// 400+10 = 410, 410-20 = 390, 390+30 = 420, 420+40 = 460.
const char* const s_eightPixelBlock = "A9 60 7B 50";

TEST(CompressedStream, SoftwareBinningDividesByTheBinSizeLikeThePlainDecoder)
{
    // Without hardware binning every sensor pixel is streamed; binning by
    // four divides each group's sum by 4, exactly as for a plain stream.
    const OrvelDriverCameraInfo compressing = compressingCamera(8);
    const OrvelDriverCameraInfo plain = cameraInfo(18, 4, 8);
    const Bytes compressed = compressedStream(8, {100, 200, 300, 400}, s_eightPixelBlock);
    OrvelDriverCameraDecompressDecoder decompress;
    OrvelDriverCameraStraightDecoder straight;
    // The comparisons below assume the unbinned decode matches s_eightPixels.
    ASSERT_EQ(decodeOk(decompress, compressed, compressing), s_eightPixels);

    // (100+200+300+400)/4 = 250 and (410+390+420+460)/4 = 420; bins of two are 150, 350, 400, 440,
    // reversed to 440, 400, 350, 150.
    EXPECT_EQ(decodeOk(decompress, compressed, compressing, OT::Binning_4), (Pixels{250, 420}));
    EXPECT_EQ(decodeOk(decompress, compressed, compressing, OT::Binning_2, true),
              (Pixels{440, 400, 350, 150}));
    // The same pixels as a plain stream through the straight decoder must decode identically for
    // each binning and direction.
    for (const OT::Binning binning : {OT::Binning_none, OT::Binning_2, OT::Binning_4}) {
        for (const bool reversed : {false, true}) {
            EXPECT_EQ(decodeOk(decompress, compressed, compressing, binning, reversed),
                      decodeOk(straight, plainStream(8, s_eightPixels), plain, binning, reversed))
                << "binning " << binning << (reversed ? " reversed" : "");
        }
    }
}

TEST(CompressedStream, HardwareBinningOnFirmware6)
{
    // A 16-pixel sensor binned by the camera streams 8 pixel pairs: binning
    // by two takes them as they are, binning by four adds neighbours and halves.
    const OrvelDriverCameraInfo info = compressingCamera(16, true);
    ASSERT_TRUE(info.supportsHardwareBinning());
    const Bytes stream = compressedStream(8, {100, 200, 300, 400}, s_eightPixelBlock);
    OrvelDriverCameraDecompressDecoder decoder;
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_2), s_eightPixels);
    // The streamed values are taken as pairs already, so bins of four average neighbours:
    // (100+200)/2 = 150, (300+400)/2 = 350, (410+390)/2 = 400, (420+460)/2 = 440.
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_4), (Pixels{150, 350, 400, 440}));
    EXPECT_EQ(decodeOk(decoder, stream, info, OT::Binning_4, true), (Pixels{440, 400, 350, 150}));

    // Without binning the whole sensor is streamed: this stream is too short.
    USBResult result;
    // Unbinned, all 16 sensor pixels are expected, but this stream holds 8.
    EXPECT_TRUE(decoder.decodeDataStream(stream, info, OT::Binning_none, false, result).isEmpty());
    EXPECT_FALSE(result.isValid());
}

// --- byte statistics ------------------------------------------------------------------

TEST(DecoderStatistics, EveryStreamCountsWithItsFrameDecodedOrNot)
{
    const OrvelDriverCameraInfo compressing = compressingCamera(8);
    const OrvelDriverCameraInfo plain = cameraInfo(18, 4, 8);
    const qint64 dataSize = plain.getDataSize(); // 24 for both cameras
    // 8 header bytes + 8 plain pixel bytes + 4 block bytes = 20.
    const Bytes good = compressedStream(8, {100, 200, 300, 400}, s_eightPixelBlock);
    // Two bytes of the block are missing, 18 bytes in all, so this decode fails.
    const Bytes cut = compressedStream(8, {100, 200, 300, 400}, "A9 60");

    OrvelDriverCameraDecompressDecoder decompress;
    USBResult result;
    decompress.decodeDataStream(good, compressing, OT::Binning_none, false, result);
    // One result is shared; only the second call's outcome is checked.
    decompress.decodeDataStream(cut, compressing, OT::Binning_4, false, result);
    EXPECT_FALSE(result.isValid());
    // (20 + 8) + (18 + 8) = 54: the failed stream still counts.
    EXPECT_EQ(decompress.getProcessedByteCount(), (good.size() + s_frame) + (cut.size() + s_frame));
    // 2 × (24 + 8) = 64: each stream counts the full data size, whether it decoded or failed, and
    // whatever binning was asked for.
    EXPECT_EQ(decompress.getUncompressedByteCount(), 2 * (dataSize + s_frame));

    OrvelDriverCameraStraightDecoder straight;
    straight.decodeDataStream(plainStream(8, s_eightPixels), plain, OT::Binning_2, false, result);
    straight.decodeDataStream(exactBytes(hex("01 02 03")), plain, OT::Binning_none, false, result);
    // (24 + 8) + (3 + 8) = 43; the 3-byte stream is refused but still counted.
    EXPECT_EQ(straight.getProcessedByteCount(), (dataSize + s_frame) + (3 + s_frame));
    EXPECT_EQ(straight.getUncompressedByteCount(), straight.getProcessedByteCount());

    decompress.resetStats();
    straight.resetStats();
    // Checked through the base interface: resetStats sets both counters of each decoder back to 0.
    for (const OrvelDriverCameraIDecoder* decoder : {static_cast<OrvelDriverCameraIDecoder*>(&decompress),
                                                     static_cast<OrvelDriverCameraIDecoder*>(&straight)}) {
        EXPECT_EQ(decoder->getProcessedByteCount(), 0);
        EXPECT_EQ(decoder->getUncompressedByteCount(), 0);
    }
}

TEST(DecoderStatistics, UncompressedCountIsWhatTheCameraStreamsAtItsBinning)
{
    // A 16-pixel sensor that bins pairs itself streams 8 pixels when a
    // binning is set: uncompressed it would have sent those 8, not 16.
    const OrvelDriverCameraInfo info = compressingCamera(16, true);
    const Bytes stream = compressedStream(8, {100, 200, 300, 400}, s_eightPixelBlock);
    const qint64 header = 8;
    OrvelDriverCameraDecompressDecoder decoder;
    USBResult result;
    decoder.decodeDataStream(stream, info, OT::Binning_2, false, result);
    ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();
    // 8 + 2 × 8 + 8 = 32.
    EXPECT_EQ(decoder.getUncompressedByteCount(), header + 2 * 8 + s_frame);
    decoder.resetStats();
    decoder.decodeDataStream(stream, info, OT::Binning_none, false, result);
    // After the reset, an unbinned request counts the whole sensor's data size even though this
    // stream is too short to decode.
    EXPECT_EQ(decoder.getUncompressedByteCount(), qint64(info.getDataSize()) + s_frame);
}

// --- offline test operations ----------------------------------------------------------

// A valid stream of the 2048-pixel test camera: every block "07 00" (no change).
std::vector<unsigned char> flatTestStream()
{
    std::vector<unsigned char> bytes = scanHeader(8);
    // 8 header bytes + 4 × 2 + 511 × 2 = 1038 bytes; 2048 pixels make 512 groups and the first is
    // written plain, so the loop starts at 1.
    for (int i = 0; i < 4; ++i)
        appendWord(bytes, 1234);
    for (int group = 1; group < 2048 / 4; ++group) {
        bytes.push_back(0x07);
        bytes.push_back(0x00);
    }
    return bytes;
}

class DecoderFiles : public ::testing::Test
{
protected:
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        // A failed open is recorded, but the path is returned anyway.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    static QByteArray asciiFile(const std::vector<unsigned char>& bytes,
                                const QByteArray& extraLine = QByteArray())
    {
        // Eight lines come before the data: a line of text, six empty lines and "7". Each byte
        // then follows as a decimal number on its own line.
        QByteArray text = "capture of camera KVBP018010001\n\n\n\n\n\n\n7\n";
        for (size_t i = 0; i < bytes.size(); ++i) {
            // After bytes 5, 105, 205 and so on the line ends with CR LF and an empty line, so the
            // reader must take CR and skip blank lines among the data.
            text += QByteArray::number(bytes[i]) + (i % 100 == 5 ? "\r\n\n" : "\n");
            // Puts an extra line after byte 20, in the middle of the data.
            if (i == 20)
                text += extraLine;
        }
        return text;
    }

    static void appendRecord(QByteArray& log, const std::vector<unsigned char>& bytes, size_t from,
                             size_t count)
    {
        // A record is a 4-byte little-endian length followed by count bytes from bytes[from];
        // qToLittleEndian keeps this layout on any host.
        const qint32 length = qToLittleEndian(qint32(count));
        log.append(reinterpret_cast<const char*>(&length), 4);
        log.append(reinterpret_cast<const char*>(bytes.data() + from), int(count));
    }

    // Removes its files when the fixture is destroyed, so each test starts with an empty
    // directory.
    QTemporaryDir m_dir;
};

TEST_F(DecoderFiles, AsciiFileSkipsEightLinesAndBlankOnes)
{
    const std::vector<unsigned char> stream = flatTestStream();
    EXPECT_TRUE(OrvelDriverCameraDecompressDecoder::runTestFromAsciiFile(write("good.txt", asciiFile(stream)))
                    .isValid());

    std::vector<unsigned char> cut = stream;
    // One byte short: 1037 bytes, which leaves the last block incomplete.
    cut.resize(cut.size() - 1);
    // range adds 256, which does not fit a byte; text adds a hex literal; long adds a 5001-byte
    // line, over the 1024-byte limit tested below.
    const struct
    {
        const char* name;
        QByteArray content;
    } bad[] = {
        {"cut.txt", asciiFile(cut)},
        {"range.txt", asciiFile(stream, "256\n")},
        {"text.txt", asciiFile(stream, "0x1F\n")},
        {"long.txt", asciiFile(stream, QByteArray(5000, '1') + "\n")},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(
            OrvelDriverCameraDecompressDecoder::runTestFromAsciiFile(write(b.name, b.content)).isValid());
    }
    // A file that does not exist also gives an invalid result.
    EXPECT_FALSE(
        OrvelDriverCameraDecompressDecoder::runTestFromAsciiFile(m_dir.filePath("missing.txt")).isValid());
}

// A line may take 1024 bytes with its line break; one byte more is refused.
TEST_F(DecoderFiles, AsciiFileTakesLinesUpTo1024BytesWithTheirBreak)
{
    const std::vector<unsigned char> stream = flatTestStream();
    const QByteArray good = asciiFile(stream);
    for (const int length : {1023, 1024}) {
        SCOPED_TRACE(length);
        // The first line is a header line: only its length matters.
        const QByteArray content = QByteArray(length, 'x') + good.mid(good.indexOf('\n'));
        const USBResult result =
            OrvelDriverCameraDecompressDecoder::runTestFromAsciiFile(write("line.txt", content));
        if (length == 1023) {
            EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
        } else {
            EXPECT_FALSE(result.isValid());
            EXPECT_TRUE(result.getDescription().contains(QStringLiteral("line 1 is longer than 1024 bytes.")))
                << result.getDescription().toStdString();
        }
    }
}

TEST_F(DecoderFiles, StreamFileDecodesWhatEachFramedPacketGathers)
{
    // Packet 1 read in two pieces (frame, payload), packet 2 in one, then a
    // short record that never exceeds the threshold.
    std::vector<unsigned char> packet(8, 0xEE);
    const std::vector<unsigned char> stream = flatTestStream();
    packet.insert(packet.end(), stream.begin(), stream.end());
    QByteArray log;
    // The first two records make up one packet, the third is the whole packet again, and the empty
    // and 12-byte records add no scan, so exactly 2 are decoded.
    appendRecord(log, packet, 0, 8);
    appendRecord(log, packet, 8, packet.size() - 8);
    appendRecord(log, packet, 0, packet.size());
    appendRecord(log, packet, 0, 0);
    appendRecord(log, packet, 0, 12);
    // Starts at -1 so the test sees that the runner wrote the count.
    int decoded = -1;
    EXPECT_TRUE(OrvelDriverCameraDecompressDecoder::runTestFromStreamFile(write("good.log", log), &decoded)
                    .isValid());
    EXPECT_EQ(decoded, 2);

    QByteArray negative = log;
    // An all-ones length field, which is -1 as a signed 32-bit value.
    negative.append("\xFF\xFF\xFF\xFF", 4);
    QByteArray huge = log;
    // One byte over the largest record the runner accepts.
    const qint32 tooLong =
        qToLittleEndian(qint32(OrvelDriverCameraDecompressDecoder::s_maxTestStreamSize + 1));
    huge.append(reinterpret_cast<const char*>(&tooLong), 4);
    QByteArray malformedScan;
    // A single record one byte short of the packet: its scan is malformed and nothing was decoded
    // before it.
    appendRecord(malformedScan, packet, 0, packet.size() - 1);
    const struct
    {
        const char* name;
        QByteArray content;
        int decodedBefore;
    } bad[] = {
        {"cut.log", log.left(log.size() - 3), 2},
        {"count.log", log + QByteArray("\x10\x00", 2), 2},
        {"negative.log", negative, 2},
        {"huge.log", huge, 2},
        {"malformed.log", malformedScan, 0},
    };
    // Each bad file gives an invalid result, yet decoded still reports the scans finished before
    // the failure. cut.log loses 3 bytes of the last record, and count.log ends in a 2-byte length
    // field.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        decoded = -1;
        EXPECT_FALSE(
            OrvelDriverCameraDecompressDecoder::runTestFromStreamFile(write(b.name, b.content), &decoded)
                .isValid());
        EXPECT_EQ(decoded, b.decodedBefore);
    }
}

} // namespace
