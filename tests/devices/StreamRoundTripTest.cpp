// Scans encoded by the simulated cameras' stream encoder, decoded by the
// library's decoders: pixel for pixel what the device had.

#include "DecoderTestSupport.h"
#include "OrvelDriverCameraDecompressDecoder.h"
#include "OrvelDriverCameraStraightDecoder.h"
#include "SimStreamEncoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using OT = OrvelTraits;
using sim::StreamEncoder;

// A random walk whose steps fit deltas of the given width; the walk wraps
// around the 16-bit circle as a device's counter would.
std::vector<std::uint16_t> randomWalk(int count, int deltaBits, std::mt19937& generator)
{
    // Half the span of a signed delta of this width: 3 bits give a reach of 4, so the steps run
    // from -4 to 3, exactly the values a 3-bit two's-complement delta holds; 17 bits allow any
    // step between 16-bit values.
    const int reach = 1 << (deltaBits - 1);
    std::uniform_int_distribution<int> step(-reach, reach - 1);
    std::uniform_int_distribution<int> start(0, 65535);
    std::vector<std::uint16_t> pixels(static_cast<size_t>(count));
    int value = start(generator);
    for (std::uint16_t& pixel : pixels) {
        // The mask wraps both ways: 65535 + 1 becomes 0 and 0 - 1 becomes 65535, so the walk never
        // leaves the 16-bit range whatever the step.
        value = (value + step(generator)) & 0xFFFF;
        pixel = std::uint16_t(value);
    }
    return pixels;
}

Bytes toBytes(const std::vector<std::uint8_t>& stream)
{
    // Copies the encoder's bytes one by one into the unsigned char vector that exactBytes takes;
    // an empty stream gives an empty vector.
    return exactBytes(std::vector<unsigned char>(stream.begin(), stream.end()));
}

Pixels toPixels(const std::vector<std::uint16_t>& pixels)
{
    return Pixels(pixels.begin(), pixels.end());
}

struct CompressedCase
{
    const char* name;
    int sensorPixels;
    bool hardwareBinning;
    OT::Binning binning; // with hardware binning, one the camera does alone
    int selector;        // StreamEncoder::SmallestSelector: chosen per group
    int deltaBits;       // width of the random walk's steps
};

class CompressedRoundTrip : public ::testing::TestWithParam<CompressedCase>
{};

TEST_P(CompressedRoundTrip, DecodesWhatTheCameraEncoded)
{
    const CompressedCase& c = GetParam();
    // The firmware major is 6 for the hardware-binning case and 5 otherwise; device ID 18 is the
    // same for every case.
    const OrvelDriverCameraInfo info = cameraInfo(18, c.hardwareBinning ? 6 : 5, c.sensorPixels);
    // The walk is as long as the stream the camera sends for this binning, which need not be the
    // sensor's pixel count.
    const int streamed = info.getStreamedPixelCount(c.binning);
    // The seed mixes in selector and delta width, so each case draws its own walk and repeats it
    // on every run; selector 7 with 3-bit steps gives 2024 + 217 + 3 = 2244.
    std::mt19937 generator(2024u + unsigned(c.selector) * 31u + unsigned(c.deltaBits));
    // One decoder serves all 20 scans, so the check also covers a decoder that has already decoded
    // earlier scans.
    OrvelDriverCameraDecompressDecoder decoder;
    for (int scan = 0; scan < 20; ++scan) {
        const std::vector<std::uint16_t> pixels = randomWalk(streamed, c.deltaBits, generator);
        const StreamEncoder::Header header{std::uint32_t(1000 + scan), true, std::uint8_t(scan)};
        const std::vector<std::uint8_t> stream = StreamEncoder::compressed(header, pixels, c.selector);
        ASSERT_FALSE(stream.empty());
        // With a fixed selector every group has the same block size, so the length is known: 16
        // bytes plus one block for every four-pixel group but one, 511 blocks for 2048 pixels. The
        // smallest selector picks a size per group, so its length is not checked.
        if (c.selector != StreamEncoder::SmallestSelector) {
            ASSERT_EQ(stream.size(), 16 + StreamEncoder::blockSize(c.selector) * size_t(streamed / 4 - 1));
        }
        ASSERT_EQ(decodeOk(decoder, toBytes(stream), info, c.binning), toPixels(pixels)) << "scan " << scan;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, CompressedRoundTrip,
    ::testing::Values(CompressedCase{"selector7", 2048, false, OT::Binning_none, 7, 3},
                      CompressedCase{"selector8", 2048, false, OT::Binning_none, 8, 5},
                      CompressedCase{"selector9", 2048, false, OT::Binning_none, 9, 7},
                      CompressedCase{"selector10", 2048, false, OT::Binning_none, 10, 9},
                      CompressedCase{"selector11", 2048, false, OT::Binning_none, 11, 11},
                      CompressedCase{"selector12", 2048, false, OT::Binning_none, 12, 13},
                      CompressedCase{"selector13", 2048, false, OT::Binning_none, 13, 15},
                      CompressedCase{"selector14", 2048, false, OT::Binning_none, 14, 17},
                      CompressedCase{"smallest_small_steps", 2048, false, OT::Binning_none, 0, 6},
                      CompressedCase{"smallest_any_step", 1024, false, OT::Binning_none, 0, 17},
                      CompressedCase{"four_pixels", 4, false, OT::Binning_none, 0, 17},
                      CompressedCase{"camera_binned_pairs", 2048, true, OT::Binning_2, 0, 12}),
    [](const ::testing::TestParamInfo<CompressedCase>& info) { return std::string(info.param.name); });

TEST(PlainRoundTrip, DecodesWhatTheCameraSent)
{
    struct Case
    {
        int deviceID;
        int firmwareMajor;
        int sensorPixels;
        bool stateInfo;
    };
    // Device IDs 5, 11 and 18 with their firmware majors; only the (18,4) camera is given a sensor
    // size and sends state information in its header.
    const Case cases[] = {{5, 1, 0, false}, {11, 3, 0, false}, {18, 4, 2048, true}};
    std::mt19937 generator(77);
    OrvelDriverCameraStraightDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceID);
        const OrvelDriverCameraInfo info = cameraInfo(c.deviceID, c.firmwareMajor, c.sensorPixels);
        for (int scan = 0; scan < 5; ++scan) {
            const std::vector<std::uint16_t> pixels =
                randomWalk(info.getPixelCount(OT::Binning_none), 17, generator);
            const StreamEncoder::Header header{std::uint32_t(scan), c.stateInfo, std::uint8_t(0x40 + scan)};
            ASSERT_EQ(decodeOk(decoder, toBytes(StreamEncoder::plain(header, pixels)), info),
                      toPixels(pixels));
        }
    }
}

} // namespace
