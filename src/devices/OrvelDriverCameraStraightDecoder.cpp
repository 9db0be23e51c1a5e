/*
 * Checks that a plain stream is exactly as long as the layout and the camera's data size require,
 * then hands the pixel words after the header to the base class's binning.
 */
#include "OrvelDriverCameraStraightDecoder.h"

#include "OrvelDriverCameraInfo.h"

CT<std::complex<double>>::Vector OrvelDriverCameraStraightDecoder::decodeDataStream(
    const CT<unsigned char>::Vector& dataStream, const OrvelDriverCameraInfo& info,
    OrvelTraits::Binning binning, bool reversed, USBResult& result)
{
    // Bytes are counted, packet frame included, before any check, so rejected streams count too;
    // both counters get the same value because plain data is never compressed.
    const qint64 wireBytes = qint64(dataStream.size()) + s_packetFrameSize;
    countStream(wireBytes, wireBytes);

    const ScanLayout layout = layoutOf(info, binning, false);
    result = checkLayout(layout);
    if (!result.isValid())
        return {};
    const qint64 expected = layout.headerSize + 2 * qint64(layout.streamedPixelCount);
    // Both lengths must agree: for example, a 2048-pixel layout with an h-byte header needs h +
    // 4096 bytes, and info must report that same data size.
    if (dataStream.size() != expected || expected != info.getDataSize()) {
        result = malformed(QStringLiteral("a plain scan of %1 pixels takes %2 bytes, the stream has %3.")
                               .arg(layout.streamedPixelCount)
                               .arg(expected)
                               .arg(dataStream.size()));
        return {};
    }

    // The stream holds the pixels in the form binning reads them.
    return binPixels(dataStream.constData() + layout.headerSize, layout, reversed);
}
