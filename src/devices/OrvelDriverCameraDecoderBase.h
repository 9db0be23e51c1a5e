#pragma once

#include "OrvelDriverCameraIDecoder.h"

#include <QString>

#include <vector>

// What both stream decoders share: the byte counters, the geometry of a scan
// as the camera information gives it, a raw-pixel buffer kept from one stream
// to the next, and the binning and reversal of the raw pixels into the scan.
// Same thread rule as the interface.
class OrvelDriverCameraDecoderBase : public OrvelDriverCameraIDecoder
{
public:
    void resetStats() override;
    qint64 getProcessedByteCount() const override;
    qint64 getUncompressedByteCount() const override;

protected:
    // The packet protocol strips an 8-byte frame before the camera sees a
    // stream; the statistics count the bytes as they crossed the wire.
    static constexpr int s_packetFrameSize = 8;

    struct ScanLayout
    {
        // Tick counter, and the state byte with padding where the camera sends statistics.
        int headerSize;
        // Raw pixels in the stream.
        int streamedPixelCount;
        // Raw pixels that software adds up into one output value: 1, 2 or 4.
        int binSize;
        // Values of the decoded scan.
        int outputPixelCount;
    };

    // The geometry of one scan. With cameraBinning the camera's own pairwise
    // binning is taken into account (fewer pixels streamed, less left to bin);
    // without it every sensor pixel is streamed and all binning is software's.
    static ScanLayout layoutOf(const OrvelDriverCameraInfo& info, OrvelTraits::Binning binning,
                               bool cameraBinning);

    // Empty result when the layout has pixels to decode into, else the error.
    static USBResult checkLayout(const ScanLayout& layout);
    static USBResult malformed(const QString& reason);

    void countStream(qint64 processedBytes, qint64 uncompressedBytes);

    // Room for count raw pixels as little-endian 16-bit words, the form a
    // plain stream carries them in; the storage is kept, so steady streaming
    // does not allocate here.
    unsigned char* pixelBuffer(int count);

    // Adds up consecutive groups of binSize raw pixels (little-endian 16-bit
    // words; the caller guarantees streamedPixelCount of them), divides each
    // sum by binSize and writes exactly outputPixelCount values, reversed
    // when asked. Raw pixels after the last whole group (a pixel count that
    // does not tile the bins) are left out.
    static CT<std::complex<double>>::Vector binPixels(const unsigned char* pixels, const ScanLayout& layout,
                                                      bool reversed);

private:
    qint64 m_processedByteCount = 0;
    qint64 m_uncompressedByteCount = 0;
    std::vector<unsigned char> m_pixels;
};
