#pragma once

#include "CT.h"
#include "OrvelTraits.h"
#include "USBResult.h"

#include <QtGlobal>

#include <complex>

class OrvelDriverCameraInfo;

// Turns the stream of one scan, as the packet protocol handed it to the
// camera (packet frame removed, scan header still in front), into the scan:
// one complex value per output pixel, the pixel value in the real part.
//
// Threads: a decoder takes no lock and is used by one thread at a time.
// During a run only the camera's consumer thread decodes; while a background
// is captured only the protocol worker that holds the camera's handler lock
// does. resetStats and the byte-count getters are called while nothing
// decodes (before the consumer thread starts, after it has ended).
class OrvelDriverCameraIDecoder
{
public:
    virtual ~OrvelDriverCameraIDecoder() = default;

    // Zeroes the byte counters; called at the start of every run.
    virtual void resetStats() = 0;
    // Bytes of every stream handed in since the last reset, packet frames
    // included, decoded or not.
    virtual qint64 getProcessedByteCount() const = 0;
    // What those streams would have taken uncompressed; a decoder of plain
    // streams gives its processed count.
    virtual qint64 getUncompressedByteCount() const = 0;

    // Decodes one stream into info.getPixelCount(binning) values, binned in
    // software where the camera has not binned, in reversed order on request.
    // A malformed stream gives an empty vector and an error result that the
    // camera records; result is valid whenever a scan is returned. Nothing
    // outside the stream is read, and no more than the camera's streamed
    // pixel count is ever decoded.
    virtual CT<std::complex<double>>::Vector decodeDataStream(const CT<unsigned char>::Vector& dataStream,
                                                              const OrvelDriverCameraInfo& info,
                                                              OrvelTraits::Binning binning, bool reversed,
                                                              USBResult& result) = 0;
};
