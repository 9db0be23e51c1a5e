#include "OrvelDriverCameraDecoderBase.h"

#include "OrvelAssert.h"
#include "OrvelDriverCameraInfo.h"
#include "UninitialisedVector.h"

#include <QtEndian>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics seed their pass-through operand with a
// self-initialised value and then warn about it where they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace {

using Complex = std::complex<double>;

// The bin size and the direction are template arguments, so that the
// division is a shift and no pixel pays for a choice.
template <int BinSize>
constexpr int binShift()
{
    static_assert(BinSize == 1 || BinSize == 2 || BinSize == 4, "bins of 1, 2 or 4 pixels");
    return BinSize == 4 ? 2 : BinSize == 2 ? 1 : 0;
}

// Outputs from..count - 1, one at a time. out holds the real and imaginary
// parts of count values; output i goes to slot i, or count - 1 - i when
// reversed.
template <int BinSize, bool Reversed>
void binTail(const unsigned char* pixels, int from, int count, double* out)
{
    for (int i = from; i < count; ++i) {
        quint32 sum = 0;
        for (int k = 0; k < BinSize; ++k)
            sum += qFromLittleEndian<quint16>(pixels + 2 * (BinSize * i + k));
        const int slot = Reversed ? count - 1 - i : i;
        out[2 * slot] = double(sum >> binShift<BinSize>());
        out[2 * slot + 1] = 0.0;
    }
}

#if defined(__SSE2__)
// Eight outputs at a time: their group sums as two sets of four 32-bit
// integers, converted two at a time and stored with their zero imaginary
// parts. x86 is little-endian, so the stream's words load as they are.
Q_ALWAYS_INLINE __m128i loadWords(const unsigned char* pixels)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
}

// Eight words to the four sums of their neighbouring pairs, unsigned.
Q_ALWAYS_INLINE __m128i pairSums(__m128i words)
{
    return _mm_add_epi32(_mm_and_si128(words, _mm_set1_epi32(0xFFFF)), _mm_srli_epi32(words, 16));
}

// Four pair sums each of a and b to the four sums of neighbouring pairs.
Q_ALWAYS_INLINE __m128i quadSums(__m128i a, __m128i b)
{
    const __m128 x = _mm_castsi128_ps(a);
    const __m128 y = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1))));
}

template <int BinSize>
Q_ALWAYS_INLINE void groupSums(const unsigned char* pixels, __m128i& low, __m128i& high)
{
    if constexpr (BinSize == 1) {
        const __m128i words = loadWords(pixels);
        low = _mm_unpacklo_epi16(words, _mm_setzero_si128());
        high = _mm_unpackhi_epi16(words, _mm_setzero_si128());
    } else if constexpr (BinSize == 2) {
        low = pairSums(loadWords(pixels));
        high = pairSums(loadWords(pixels + 16));
    } else {
        low = quadSums(pairSums(loadWords(pixels)), pairSums(loadWords(pixels + 16)));
        high = quadSums(pairSums(loadWords(pixels + 32)), pairSums(loadWords(pixels + 48)));
    }
}

// Four values (below 2^18, so signed conversion is exact) to the slots from
// first on, forwards or backwards.
template <bool Reversed>
inline void storeFour(__m128i values, double* first)
{
    constexpr std::ptrdiff_t step = Reversed ? -2 : 2;
    const __m128d zero = _mm_setzero_pd();
    const __m128d low = _mm_cvtepi32_pd(values);
    const __m128d high = _mm_cvtepi32_pd(_mm_shuffle_epi32(values, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_pd(first, _mm_unpacklo_pd(low, zero));
    _mm_storeu_pd(first + step, _mm_unpackhi_pd(low, zero));
    _mm_storeu_pd(first + 2 * step, _mm_unpacklo_pd(high, zero));
    _mm_storeu_pd(first + 3 * step, _mm_unpackhi_pd(high, zero));
}
#endif

template <int BinSize, bool Reversed>
void binGroups(const unsigned char* pixels, int count, double* out)
{
    int i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        __m128i low;
        __m128i high;
        groupSums<BinSize>(pixels + 2 * BinSize * i, low, high);
        double* first = out + 2 * (Reversed ? count - 1 - i : i);
        storeFour<Reversed>(_mm_srli_epi32(low, binShift<BinSize>()), first);
        storeFour<Reversed>(_mm_srli_epi32(high, binShift<BinSize>()), first + (Reversed ? -8 : 8));
    }
#endif
    binTail<BinSize, Reversed>(pixels, i, count, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVEL_BIN_AVX512
// With AVX-512 the eight values go out as two 64-byte stores, each four
// values interleaved with zero imaginary parts (in reverse order when
// reversed): a quarter of the stores, on the 64-byte boundaries that the
// scan's storage starts on.
template <int BinSize, bool Reversed>
__attribute__((target("avx512f"))) void binGroupsAvx512(const unsigned char* pixels, int count, double* out)
{
    const __m512d zero = _mm512_setzero_pd();
    const __m512i lower =
        Reversed ? _mm512_setr_epi64(7, 8, 6, 8, 5, 8, 4, 8) : _mm512_setr_epi64(0, 8, 1, 8, 2, 8, 3, 8);
    const __m512i upper =
        Reversed ? _mm512_setr_epi64(3, 8, 2, 8, 1, 8, 0, 8) : _mm512_setr_epi64(4, 8, 5, 8, 6, 8, 7, 8);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i low;
        __m128i high;
        groupSums<BinSize>(pixels + 2 * BinSize * i, low, high);
        const __m256i sums = _mm256_set_m128i(_mm_srli_epi32(high, binShift<BinSize>()),
                                              _mm_srli_epi32(low, binShift<BinSize>()));
        const __m512d values = _mm512_cvtepi32_pd(sums);
        // The lowest of the eight slots: output i, or output i + 7 when reversed.
        double* first = out + 2 * (Reversed ? count - 8 - i : i);
        _mm512_storeu_pd(first, _mm512_permutex2var_pd(values, lower, zero));
        _mm512_storeu_pd(first + 8, _mm512_permutex2var_pd(values, upper, zero));
    }
    binTail<BinSize, Reversed>(pixels, i, count, out);
}

bool hasAvx512()
{
    static const bool s_available = __builtin_cpu_supports("avx512f");
    return s_available;
}
#endif

template <int BinSize>
void binGroups(const unsigned char* pixels, int count, double* out, bool reversed)
{
#if defined(ORVEL_BIN_AVX512)
    if (hasAvx512()) {
        if (reversed)
            binGroupsAvx512<BinSize, true>(pixels, count, out);
        else
            binGroupsAvx512<BinSize, false>(pixels, count, out);
        return;
    }
#endif
    if (reversed)
        binGroups<BinSize, true>(pixels, count, out);
    else
        binGroups<BinSize, false>(pixels, count, out);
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

unsigned char* OrvelDriverCameraDecoderBase::pixelBuffer(int count)
{
    ORVEL_ASSERT(count >= 0);
    if (m_pixels.size() < 2 * size_t(count))
        m_pixels.resize(2 * size_t(count));
    return m_pixels.data();
}

CT<std::complex<double>>::Vector
OrvelDriverCameraDecoderBase::binPixels(const unsigned char* pixels, const ScanLayout& layout, bool reversed)
{
    const int count = layout.outputPixelCount;
    // The camera information's pixel counts guarantee this for every binning;
    // it is what keeps the reads inside the raw pixels.
    ORVEL_ASSERT(count >= 1 && qint64(count) * layout.binSize <= layout.streamedPixelCount);

    // Every value, real and imaginary part, is written below.
    CT<Complex>::Vector scan = uninitialisedVector<Complex>(count);
    double* out = reinterpret_cast<double*>(scan.data());
    switch (layout.binSize) {
    case 1:
        binGroups<1>(pixels, count, out, reversed);
        break;
    case 2:
        binGroups<2>(pixels, count, out, reversed);
        break;
    case 4:
        binGroups<4>(pixels, count, out, reversed);
        break;
    default:
        ORVEL_ASSERT(!"bin size 1, 2 or 4");
    }
    return scan;
}
