#include "OrvelDriverCameraDecoderBase.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraInfo.h"

namespace {

using Complex = std::complex<double>;

// The bin size is a template argument so that the division is a shift and
// the group sum unrolls.
template <int BinSize>
void binGroups(const quint16* pixels, int outputCount, Complex* first, std::ptrdiff_t step)
{
    constexpr int shift = BinSize == 4 ? 2 : BinSize == 2 ? 1 : 0;
    static_assert((1 << shift) == BinSize, "bins of 1, 2 or 4 pixels");
    Complex* out = first;
    for (int i = 0; i < outputCount; ++i, pixels += BinSize, out += step) {
        quint32 sum = 0;
        for (int k = 0; k < BinSize; ++k)
            sum += pixels[k];
        out->real(double(sum >> shift));
    }
}

} // namespace

void OrvelDriverCameraDecoderBase::resetStats()
{
    m_processedByteCount = 0;
    m_uncompressedByteCount = 0;
}

qint64 OrvelDriverCameraDecoderBase::getProcessedByteCount() const
{
    return m_processedByteCount;
}

qint64 OrvelDriverCameraDecoderBase::getUncompressedByteCount() const
{
    return m_uncompressedByteCount;
}

OrvelDriverCameraDecoderBase::ScanLayout
OrvelDriverCameraDecoderBase::layoutOf(const OrvelDriverCameraInfo& info, OrvelTraits::Binning binning,
                                       bool cameraBinning)
{
    const bool binnedByCamera = cameraBinning && info.supportsHardwareBinning();
    ScanLayout layout;
    layout.headerSize = info.supportsStatInfo() ? 8 : 4;
    layout.streamedPixelCount =
        info.getStreamedPixelCount(cameraBinning ? binning : OrvelTraits::Binning_none);
    layout.binSize = OrvelDriverCameraInfo::getSoftwareBinningSize(binning, binnedByCamera);
    layout.outputPixelCount = info.getPixelCount(binning);
    return layout;
}

USBResult OrvelDriverCameraDecoderBase::checkLayout(const ScanLayout& layout)
{
    if (layout.outputPixelCount < 1 || layout.streamedPixelCount < 1) {
        return USBResult(
            QStringLiteral("The camera reports no pixels to decode a scan into (%1 streamed, %2 binned).")
                .arg(layout.streamedPixelCount)
                .arg(layout.outputPixelCount),
            USBResult::Error);
    }
    return USBResult();
}

USBResult OrvelDriverCameraDecoderBase::malformed(const QString& reason)
{
    return USBResult(QStringLiteral("Malformed camera stream: %1").arg(reason), USBResult::Error);
}

void OrvelDriverCameraDecoderBase::countStream(qint64 processedBytes, qint64 uncompressedBytes)
{
    m_processedByteCount += processedBytes;
    m_uncompressedByteCount += uncompressedBytes;
}

quint16* OrvelDriverCameraDecoderBase::pixelBuffer(int count)
{
    ORVEL_ASSERT(count >= 0);
    if (m_pixels.size() < size_t(count))
        m_pixels.resize(size_t(count));
    return m_pixels.data();
}

CT<std::complex<double>>::Vector
OrvelDriverCameraDecoderBase::binPixels(const quint16* pixels, const ScanLayout& layout, bool reversed)
{
    const int count = layout.outputPixelCount;
    // The camera information's pixel counts guarantee this for every binning;
    // it is what keeps the reads inside the raw buffer.
    ORVEL_ASSERT(count >= 1 && qint64(count) * layout.binSize <= layout.streamedPixelCount);

    // Filled from a value rather than default-constructed: Qt then copies the
    // zero with plain stores, which is markedly faster for 16-byte elements
    // that its array header leaves 8-byte aligned. Only the real parts are
    // written after that.
    CT<Complex>::Vector scan(count, Complex());
    Complex* first = scan.data();
    const std::ptrdiff_t step = reversed ? -1 : 1;
    if (reversed)
        first += count - 1;
    switch (layout.binSize) {
    case 1:
        binGroups<1>(pixels, count, first, step);
        break;
    case 2:
        binGroups<2>(pixels, count, first, step);
        break;
    case 4:
        binGroups<4>(pixels, count, first, step);
        break;
    default:
        ORVEL_ASSERT(!"bin size 1, 2 or 4");
    }
    return scan;
}
