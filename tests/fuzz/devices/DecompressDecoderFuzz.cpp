// The compressed stream decoder, three ways:
// - mode 0: any stream for any usable camera;
// - mode 1: pixels from the input, compressed as the emulated camera streams
//   them (smallest selector per group, or one forced on all), must decode to
//   exactly those pixels;
// - mode 2 and 3: the offline checks of recorded data, on the input as a
//   text file or a socket read log.

#include "FuzzDecoder.h"
#include "OrvelDriverCameraDecompressDecoder.h"
#include "SimStreamEncoder.h"

#include <QTemporaryFile>

namespace {

void roundTrip(FuzzInput& input)
{
    // A compressing camera with statistics information, no hardware binning.
    FuzzScanRequest request;
    const int selector = input.byte() % 16;
    std::vector<std::uint16_t> pixels;
    while (input.remaining() >= 2)
        pixels.push_back(static_cast<std::uint16_t>(input.word()));
    pixels.resize(pixels.size() & ~std::size_t(3));
    request.info = fuzzCameraInfo(OrvelTraits::Device_18_1, USBFirmwareVersion(5, 0), int(pixels.size()));
    if (!request.info.checkUsable().isValid())
        return;
    const sim::StreamEncoder::Header header{0x12345678u, true, 0x5A};
    const std::vector<std::uint8_t> encoded = sim::StreamEncoder::compressed(
        header, pixels,
        selector < sim::StreamEncoder::MinSelector ? sim::StreamEncoder::SmallestSelector : selector);
    if (encoded.empty())
        return; // the forced selector does not hold every delta
    CT<unsigned char>::Vector stream(int(encoded.size()));
    std::copy(encoded.begin(), encoded.end(), stream.begin());

    OrvelDriverCameraDecompressDecoder decoder;
    USBResult result;
    const CT<std::complex<double>>::Vector scan = fuzzDecode(decoder, request, stream, result);
    FUZZ_CHECK(result.isValid());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        FUZZ_CHECK(scan[int(i)].real() == pixels[i]);
}

void offline(const CT<unsigned char>::Vector& bytes, bool text)
{
    QTemporaryFile file;
    FUZZ_CHECK(file.open());
    file.write(reinterpret_cast<const char*>(bytes.constData()), bytes.size());
    file.close();
    if (text) {
        OrvelDriverCameraDecompressDecoder::runTestFromAsciiFile(file.fileName());
    } else {
        int decoded = -1;
        OrvelDriverCameraDecompressDecoder::runTestFromStreamFile(file.fileName(), &decoded);
        FUZZ_CHECK(decoded >= 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    switch (input.choice(4)) {
    case 0: {
        FuzzScanRequest request;
        if (!fuzzScanRequest(input, request))
            return 0;
        OrvelDriverCameraDecompressDecoder decoder;
        USBResult result;
        fuzzDecode(decoder, request, input.rest(), result);
        break;
    }
    case 1:
        roundTrip(input);
        break;
    default:
        offline(input.rest(), size > 0 && data[0] % 4 == 2);
        break;
    }
    return 0;
}
