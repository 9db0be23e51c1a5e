#include "OrvelDriverCameraStraightDecoder.h"

#include "OrvelDriverCameraInfo.h"

#include <QtEndian>

CT<std::complex<double>>::Vector OrvelDriverCameraStraightDecoder::decodeDataStream(
    const CT<unsigned char>::Vector& dataStream, const OrvelDriverCameraInfo& info,
    OrvelTraits::Binning binning, bool reversed, USBResult& result)
{
    const qint64 wireBytes = qint64(dataStream.size()) + s_packetFrameSize;
    countStream(wireBytes, wireBytes);

    const ScanLayout layout = layoutOf(info, binning, false);
    result = checkLayout(layout);
    if (!result.isValid())
        return {};
    const qint64 expected = layout.headerSize + 2 * qint64(layout.streamedPixelCount);
    if (dataStream.size() != expected || expected != info.getDataSize()) {
        result = malformed(QStringLiteral("a plain scan of %1 pixels takes %2 bytes, the stream has %3.")
                               .arg(layout.streamedPixelCount)
                               .arg(expected)
                               .arg(dataStream.size()));
        return {};
    }

    quint16* pixels = pixelBuffer(layout.streamedPixelCount);
    qFromLittleEndian<quint16>(dataStream.constData() + layout.headerSize, layout.streamedPixelCount, pixels);
    return binPixels(pixels, layout, reversed);
}
