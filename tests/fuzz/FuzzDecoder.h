#pragma once

// What both stream-decoder programs share: a usable camera the input picks,
// a stream decoded as a run would, and the decoder's promises checked.
//
// Input: device ID choice, firmware major, pixel count (16 bits, for the
// models whose sensor reports it), binning, reversal, then the stream.

#include "FuzzCamera.h"
#include "OrvelDriverCameraIDecoder.h"

#include <complex>

struct FuzzScanRequest
{
    OrvelDriverCameraInfo info;
    OrvelTraits::Binning binning = OrvelTraits::Binning_none;
    bool reversed = false;
};

// False when the picked camera is no usable one.
inline bool fuzzScanRequest(FuzzInput& input, FuzzScanRequest& request)
{
    const USBDeviceDescriptor descriptor = fuzzDescriptor(input);
    const USBFirmwareVersion firmware(input.byte(), 0);
    request.info = fuzzCameraInfo(descriptor, firmware, input.word());
    request.binning = static_cast<OrvelTraits::Binning>(input.choice(3));
    request.reversed = input.flag();
    return request.info.checkUsable().isValid();
}

// Decodes the stream twice with the same decoder (its buffers are kept from
// one scan to the next, so the second scan must not differ) and checks what
// the interface promises; returns the scan.
inline CT<std::complex<double>>::Vector fuzzDecode(OrvelDriverCameraIDecoder& decoder,
                                                   const FuzzScanRequest& request,
                                                   const CT<unsigned char>::Vector& stream, USBResult& result)
{
    decoder.resetStats();
    const CT<std::complex<double>>::Vector scan =
        decoder.decodeDataStream(stream, request.info, request.binning, request.reversed, result);
    if (scan.isEmpty()) {
        FUZZ_CHECK(!result.isValid());
        FUZZ_CHECK(!result.getDescription().isEmpty());
    } else {
        FUZZ_CHECK(result.isValid());
        FUZZ_CHECK(scan.size() == request.info.getPixelCount(request.binning));
        for (const std::complex<double>& value : scan)
            FUZZ_CHECK(value.real() >= 0.0 && value.real() <= 65535.0 && value.imag() == 0.0);
    }
    USBResult second;
    const CT<std::complex<double>>::Vector again =
        decoder.decodeDataStream(stream, request.info, request.binning, request.reversed, second);
    FUZZ_CHECK(again == scan && second.isValid() == result.isValid());
    FUZZ_CHECK(decoder.getProcessedByteCount() == 2 * (qint64(stream.size()) + 8));
    FUZZ_CHECK(decoder.getUncompressedByteCount() >= 0);
    return scan;
}
