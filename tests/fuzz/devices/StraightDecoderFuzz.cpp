// The plain stream decoder on any stream for any usable camera.

#include "FuzzDecoder.h"
#include "OrvelDriverCameraStraightDecoder.h"

// Runs the plain stream decoder on any scan request and stream the input yields.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    FuzzScanRequest request;
    // Inputs too short to build a scan request end the run; what follows the request is the
    // stream.
    if (!fuzzScanRequest(input, request))
        return 0;
    OrvelDriverCameraStraightDecoder decoder;
    USBResult result;
    const CT<std::complex<double>>::Vector scan = fuzzDecode(decoder, request, input.rest(), result);
    // A decoded scan requires the decoder to report as many uncompressed bytes as it processed.
    if (!scan.isEmpty())
        FUZZ_CHECK(decoder.getUncompressedByteCount() == decoder.getProcessedByteCount());
    return 0;
}
