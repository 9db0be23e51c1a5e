#pragma once

#include "OrvelDriverCameraDecoderBase.h"

#include <QString>

// Decodes delta-compressed streams: the scan header, the first four pixels as
// plain 16-bit little-endian words, then one block per further group of four
// pixels. A block is 2 to 9 bytes read as one little-endian integer: its low
// nibble (the selector m, 7 to 14) gives the block length m - 5, and above it
// lie four two's-complement deltas of 2m - 11 bits each, every delta added to
// the previous pixel modulo 65536. Bytes after the block that completes the
// scan are ignored. Where the camera bins pixel pairs itself, it streams half
// the pixels and only the rest of the binning is done here.
// Thread rule as the interface; the static test operations share nothing.
class OrvelDriverCameraDecompressDecoder : public OrvelDriverCameraDecoderBase
{
public:
    // Malformed: a streamed pixel count that is not a positive multiple of
    // four, a stream too short for its header and first four pixels, a block
    // missing or cut short by the end of the stream, a zero byte or an
    // undefined selector where a block starts.
    CT<std::complex<double>>::Vector decodeDataStream(const CT<unsigned char>::Vector& dataStream,
                                                      const OrvelDriverCameraInfo& info,
                                                      OrvelTraits::Binning binning, bool reversed,
                                                      USBResult& result) override;

    // Offline checks of recorded camera data; the library itself never calls
    // them. Both decode as a 2048-pixel camera with statistics information
    // and compression (firmware 5, no hardware binning, binning none, not
    // reversed) and drop the scans; the result is the first error met, or
    // valid.
    //
    // Text form: every non-empty line after the first eight is one stream
    // byte in decimal; the whole file is one stream.
    static USBResult runTestFromAsciiFile(const QString& path);
    // Socket read log: records of a signed 32-bit little-endian byte count and
    // that many bytes. Records are gathered until they hold more than 16
    // bytes; then the first 8 (the packet frame) are dropped and the rest is
    // decoded as one stream. pDecodedScans, when given, receives the number
    // of streams decoded before the end or the first error.
    static USBResult runTestFromStreamFile(const QString& path, int* pDecodedScans = nullptr);

    // Most bytes the test operations gather into one stream (and the longest
    // record they accept), far above any camera's scan.
    static constexpr int s_maxTestStreamSize = 1 << 20;

private:
    // Decodes the blocks from offset on into pixels 4 to pixelCount - 1 (a
    // multiple of four), stored as little-endian 16-bit words; pixels 0 to 3
    // are already in place.
    static USBResult decodeBlocks(const unsigned char* stream, int size, int offset, unsigned char* pixels,
                                  int pixelCount);
    // The error for a block whose first byte is 0 or holds no defined selector.
    static USBResult badBlockStart(unsigned char first, int offset, int index);
};
