#include "OrvelDriverSampleKernels.h"

#include "OrvelAssert.h"

#include <algorithm>
#include <cstdint>

// ORVEL_NO_SSE2 and ORVEL_NO_AVX2 switch the faster forms off, for example
// to check the portable ones.
#if !defined(ORVEL_NO_SSE2) && (defined(__SSE2__) || defined(_M_X64))
#define ORVEL_SSE2
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if !defined(ORVEL_NO_AVX2)
#define ORVEL_AVX2
#define ORVEL_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#if !defined(ORVEL_NO_AVX512)
#define ORVEL_AVX512
// AVX-512F has fused multiply-add; the build keeps the compiler from
// contracting into it, so these loops round like the others.
// Clang spells the wish for full-width vectors as an attribute of its own.
#if defined(__clang__)
#define ORVEL_TARGET_AVX512 __attribute__((target("avx512f"), min_vector_width(512)))
#else
#define ORVEL_TARGET_AVX512 __attribute__((target("avx512f,prefer-vector-width=512")))
#endif
#endif
#endif

#if defined(ORVEL_AVX2) || defined(ORVEL_AVX512)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics seed their pass-through operand with a
// self-initialised value and then warn about it where they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define ORVEL_INLINE inline __attribute__((always_inline))
#else
#define ORVEL_INLINE inline
#endif

namespace {

// Inner loops of a fixed length let the compiler vectorise at every
// optimisation level, with the vector width of the function they are
// inlined into; the tail runs one by one.
const int s_block = 16;

ORVEL_INLINE void addLoop(double* __restrict values, const double* __restrict addend, int count)
{
    int i = 0;
    for (; i + s_block <= count; i += s_block) {
        for (int j = 0; j < s_block; ++j)
            values[i + j] += addend[i + j];
    }
    for (; i < count; ++i)
        values[i] += addend[i];
}

ORVEL_INLINE void subtractLoop(double* __restrict values, const double* __restrict subtrahend, int count)
{
    int i = 0;
    for (; i + s_block <= count; i += s_block) {
        for (int j = 0; j < s_block; ++j)
            values[i + j] -= subtrahend[i + j];
    }
    for (; i < count; ++i)
        values[i] -= subtrahend[i];
}

ORVEL_INLINE void narrowLoop(const double* __restrict in, float* __restrict out, int count)
{
    int i = 0;
    for (; i + s_block <= count; i += s_block) {
        for (int j = 0; j < s_block; ++j)
            out[i + j] = static_cast<float>(in[i + j]);
    }
    for (; i < count; ++i)
        out[i] = static_cast<float>(in[i]);
}

ORVEL_INLINE void widenScaledLoop(const float* __restrict in, double* __restrict out, int count, double scale)
{
    int i = 0;
    for (; i + s_block <= count; i += s_block) {
        for (int j = 0; j < s_block; ++j)
            out[i + j] = static_cast<double>(in[i + j]) * scale;
    }
    for (; i < count; ++i)
        out[i] = static_cast<double>(in[i]) * scale;
}

void calibrateTail(double* pixels, const float* offsets, const float* gradients, int from, int pixelCount)
{
    for (int i = from; i < pixelCount; ++i) {
        pixels[2 * i] = (pixels[2 * i] + double(offsets[i])) * double(gradients[i]);
        pixels[2 * i + 1] = 0.0;
    }
}

void resampleTail(const double* pixels, const std::uint32_t* lower, const double* weights, float* out, int from, int count)
{
    for (int i = from; i < count; ++i) {
        const double* pair = pixels + lower[i];
        out[2 * i] = static_cast<float>(pair[0] + (pair[2] - pair[0]) * weights[i]);
        out[2 * i + 1] = 0.0f;
    }
}

#if defined(ORVEL_SSE2)
// Through the integer load, which may alias anything: reading the floats as
// one double would break the aliasing rules.
inline __m128 loadTwoFloats(const float* values)
{
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values)));
}
#endif

// The compiler does not vectorise the interleaved layout by itself.
int calibrateSse2(double* pixels, const float* offsets, const float* gradients, int pixelCount)
{
    int i = 0;
#if defined(ORVEL_SSE2)
    const __m128d zero = _mm_setzero_pd();
    for (; i + 2 <= pixelCount; i += 2) {
        const __m128d real = _mm_unpacklo_pd(_mm_loadu_pd(pixels + 2 * i), _mm_loadu_pd(pixels + 2 * i + 2));
        const __m128d offset = _mm_cvtps_pd(loadTwoFloats(offsets + i));
        const __m128d gradient = _mm_cvtps_pd(loadTwoFloats(gradients + i));
        const __m128d value = _mm_mul_pd(_mm_add_pd(real, offset), gradient);
        _mm_storeu_pd(pixels + 2 * i, _mm_unpacklo_pd(value, zero));
        _mm_storeu_pd(pixels + 2 * i + 2, _mm_unpackhi_pd(value, zero));
    }
#else
    (void)pixels;
    (void)offsets;
    (void)gradients;
    (void)pixelCount;
#endif
    return i;
}

int resampleSse2(const double* pixels, const std::uint32_t* lower, const double* weights, float* out, int count)
{
    int i = 0;
#if defined(ORVEL_SSE2)
    // Two outputs at a time, stored with their zero imaginary parts in one go.
    for (; i + 2 <= count; i += 2) {
        const double* first = pixels + lower[i];
        const double* second = pixels + lower[i + 1];
        const __m128d low = _mm_loadh_pd(_mm_load_sd(first), second);
        const __m128d high = _mm_loadh_pd(_mm_load_sd(first + 2), second + 2);
        const __m128d value = _mm_add_pd(low, _mm_mul_pd(_mm_sub_pd(high, low), _mm_loadu_pd(weights + i)));
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(_mm_cvtpd_ps(value), _mm_setzero_ps()));
    }
#else
    (void)pixels;
    (void)lower;
    (void)weights;
    (void)out;
    (void)count;
#endif
    return i;
}

#if defined(ORVEL_AVX2)
bool hasAvx2()
{
    static const bool s_available = __builtin_cpu_supports("avx2");
    return s_available;
}

ORVEL_TARGET_AVX2 void addAvx2(double* values, const double* addend, int count)
{
    addLoop(values, addend, count);
}

ORVEL_TARGET_AVX2 void subtractAvx2(double* values, const double* subtrahend, int count)
{
    subtractLoop(values, subtrahend, count);
}

ORVEL_TARGET_AVX2 void narrowAvx2(const double* in, float* out, int count)
{
    narrowLoop(in, out, count);
}

ORVEL_TARGET_AVX2 void widenScaledAvx2(const float* in, double* out, int count, double scale)
{
    widenScaledLoop(in, out, count, scale);
}

ORVEL_TARGET_AVX2 int calibrateAvx2(double* pixels, const float* offsets, const float* gradients, int pixelCount)
{
    const __m256d zero = _mm256_setzero_pd();
    int i = 0;
    for (; i + 4 <= pixelCount; i += 4) {
        // (re0, im0, re1, im1) and (re2, im2, re3, im3); unpacking works per
        // 128-bit lane and gives (re0, re2, re1, re3).
        const __m256d first = _mm256_loadu_pd(pixels + 2 * i);
        const __m256d second = _mm256_loadu_pd(pixels + 2 * i + 4);
        const __m256d real = _mm256_permute4x64_pd(_mm256_unpacklo_pd(first, second), 0xD8);
        const __m256d offset = _mm256_cvtps_pd(_mm_loadu_ps(offsets + i));
        const __m256d gradient = _mm256_cvtps_pd(_mm_loadu_ps(gradients + i));
        const __m256d value = _mm256_mul_pd(_mm256_add_pd(real, offset), gradient);
        // (v0, 0, v2, 0) and (v1, 0, v3, 0), put back in pixel order.
        const __m256d even = _mm256_unpacklo_pd(value, zero);
        const __m256d odd = _mm256_unpackhi_pd(value, zero);
        _mm256_storeu_pd(pixels + 2 * i, _mm256_permute2f128_pd(even, odd, 0x20));
        _mm256_storeu_pd(pixels + 2 * i + 4, _mm256_permute2f128_pd(even, odd, 0x31));
    }
    return i;
}

ORVEL_TARGET_AVX2 int resampleAvx2(const double* pixels, const std::uint32_t* lower, const double* weights, float* out,
                                   int count)
{
    // Gather instructions are slower than plain loads on several processors;
    // the four pairs are loaded one by one and the arithmetic runs four wide.
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const double* p0 = pixels + lower[i];
        const double* p1 = pixels + lower[i + 1];
        const double* p2 = pixels + lower[i + 2];
        const double* p3 = pixels + lower[i + 3];
        const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(p0), p1)),
                                                 _mm_loadh_pd(_mm_load_sd(p2), p3), 1);
        const __m256d high = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(p0 + 2), p1 + 2)),
                                                  _mm_loadh_pd(_mm_load_sd(p2 + 2), p3 + 2), 1);
        const __m256d value = _mm256_add_pd(low, _mm256_mul_pd(_mm256_sub_pd(high, low), _mm256_loadu_pd(weights + i)));
        const __m128 narrow = _mm256_cvtpd_ps(value);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(narrow, _mm_setzero_ps()));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(narrow, _mm_setzero_ps()));
    }
    return i;
}
#endif

#if defined(ORVEL_AVX512)
bool hasAvx512()
{
    static const bool s_available = __builtin_cpu_supports("avx512f");
    return s_available;
}

// A 512-bit access that is not aligned to 64 bytes touches two cache lines,
// and the vectors of scans are aligned to 8 bytes only: the first values,
// up to the first 64-byte boundary of the output, go one by one.
template <typename T>
int alignmentHead(const T* out, int count)
{
    const int misalignment = int(reinterpret_cast<std::uintptr_t>(out) % 64);
    if (misalignment % int(sizeof(T)) != 0)
        return 0;
    return std::min(count, (64 - misalignment) % 64 / int(sizeof(T)));
}

ORVEL_TARGET_AVX512 void addAvx512(double* values, const double* addend, int count)
{
    const int head = alignmentHead(values, count);
    addLoop(values, addend, head);
    addLoop(values + head, addend + head, count - head);
}

ORVEL_TARGET_AVX512 void subtractAvx512(double* values, const double* subtrahend, int count)
{
    const int head = alignmentHead(values, count);
    subtractLoop(values, subtrahend, head);
    subtractLoop(values + head, subtrahend + head, count - head);
}

ORVEL_TARGET_AVX512 void narrowAvx512(const double* in, float* out, int count)
{
    const int head = alignmentHead(out, count);
    narrowLoop(in, out, head);
    narrowLoop(in + head, out + head, count - head);
}

ORVEL_TARGET_AVX512 void widenScaledAvx512(const float* in, double* out, int count, double scale)
{
    const int head = alignmentHead(out, count);
    widenScaledLoop(in, out, head, scale);
    widenScaledLoop(in + head, out + head, count - head, scale);
}

// Eight interleaved pixels, 16 doubles, to their eight real parts; and eight
// values back to eight pixels (value, 0).
ORVEL_TARGET_AVX512 inline __m512d realParts(const double* pixels)
{
    return _mm512_permutex2var_pd(_mm512_loadu_pd(pixels), _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14),
                                  _mm512_loadu_pd(pixels + 8));
}

ORVEL_TARGET_AVX512 inline void storeReal(double* pixels, __m512d value)
{
    const __m512d zero = _mm512_setzero_pd();
    _mm512_storeu_pd(pixels, _mm512_permutex2var_pd(value, _mm512_setr_epi64(0, 8, 1, 8, 2, 8, 3, 8), zero));
    _mm512_storeu_pd(pixels + 8,
                     _mm512_permutex2var_pd(value, _mm512_setr_epi64(4, 8, 5, 8, 6, 8, 7, 8), zero));
}

ORVEL_TARGET_AVX512 int calibrateAvx512(double* pixels, const float* offsets, const float* gradients,
                                        int pixelCount)
{
    int i = 0;
    for (; i + 8 <= pixelCount; i += 8) {
        const __m512d offset = _mm512_cvtps_pd(_mm256_loadu_ps(offsets + i));
        const __m512d gradient = _mm512_cvtps_pd(_mm256_loadu_ps(gradients + i));
        storeReal(pixels + 2 * i, _mm512_mul_pd(_mm512_add_pd(realParts(pixels + 2 * i), offset), gradient));
    }
    return i;
}

// The pixels at offsets k and k + 2, then at m and m + 2: (re, im, re, im,
// re, im, re, im).
ORVEL_TARGET_AVX512 inline __m512d pairOfPairs(const double* pixels, std::uint32_t k, std::uint32_t m)
{
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(pixels + k)), _mm256_loadu_pd(pixels + m), 1);
}

ORVEL_TARGET_AVX512 int resampleAvx512(const double* pixels, const std::uint32_t* lower, const double* weights,
                                       float* out, int count)
{
    // Each output needs the real parts of two neighbouring pixels: one
    // 256-bit load (re, im, re, im) per output, two outputs per 512-bit
    // register, then one shuffle across pairs of registers picks the lower
    // and the upper real parts of four outputs each.
    const __m512i pick = _mm512_setr_epi64(0, 4, 8, 12, 2, 6, 10, 14);
    const __m512i interleave = _mm512_setr_epi32(0, 16, 1, 16, 2, 16, 3, 16, 4, 16, 5, 16, 6, 16, 7, 16);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // Written out: an array of registers would go through the stack.
        const __m512d pairs01 = pairOfPairs(pixels, lower[i], lower[i + 1]);
        const __m512d pairs23 = pairOfPairs(pixels, lower[i + 2], lower[i + 3]);
        const __m512d pairs45 = pairOfPairs(pixels, lower[i + 4], lower[i + 5]);
        const __m512d pairs67 = pairOfPairs(pixels, lower[i + 6], lower[i + 7]);
        // (low 0, low 1, low 2, low 3, high 0, high 1, high 2, high 3) and the same for outputs 4 to 7.
        const __m512d first = _mm512_permutex2var_pd(pairs01, pick, pairs23);
        const __m512d second = _mm512_permutex2var_pd(pairs45, pick, pairs67);
        const __m512d low = _mm512_shuffle_f64x2(first, second, 0x44);
        const __m512d high = _mm512_shuffle_f64x2(first, second, 0xEE);
        const __m512d value =
            _mm512_add_pd(low, _mm512_mul_pd(_mm512_sub_pd(high, low), _mm512_loadu_pd(weights + i)));
        const __m512 narrow = _mm512_castps256_ps512(_mm512_cvtpd_ps(value));
        _mm512_storeu_ps(out + 2 * i, _mm512_permutex2var_ps(narrow, interleave, _mm512_setzero_ps()));
    }
    return i;
}
#endif

} // namespace

OrvelDriverSampleKernels::Form OrvelDriverSampleKernels::bestForm()
{
#if defined(ORVEL_AVX512)
    if (hasAvx512())
        return AVX512;
#endif
#if defined(ORVEL_AVX2)
    if (hasAvx2())
        return AVX2;
#endif
#if defined(ORVEL_SSE2)
    return SSE2;
#else
    return Portable;
#endif
}

bool OrvelDriverSampleKernels::isAvailable(Form form)
{
    switch (form) {
    case Portable:
        return true;
    case SSE2:
#if defined(ORVEL_SSE2)
        return true;
#else
        return false;
#endif
    case AVX2:
#if defined(ORVEL_AVX2)
        return hasAvx2();
#else
        return false;
#endif
    case AVX512:
#if defined(ORVEL_AVX512)
        return hasAvx512();
#else
        return false;
#endif
    }
    return false;
}

// add, subtract, narrow and widenScaled have no hand-written forms: the
// compiler vectorises their loops with the width of each form.
void OrvelDriverSampleKernels::add(double* values, const double* addend, int count, Form form)
{
    ORVEL_ASSERT(isAvailable(form));
#if defined(ORVEL_AVX512)
    if (form == AVX512)
        return addAvx512(values, addend, count);
#endif
#if defined(ORVEL_AVX2)
    if (form == AVX2)
        return addAvx2(values, addend, count);
#endif
    addLoop(values, addend, count);
}

void OrvelDriverSampleKernels::subtract(double* values, const double* subtrahend, int count, Form form)
{
    ORVEL_ASSERT(isAvailable(form));
#if defined(ORVEL_AVX512)
    if (form == AVX512)
        return subtractAvx512(values, subtrahend, count);
#endif
#if defined(ORVEL_AVX2)
    if (form == AVX2)
        return subtractAvx2(values, subtrahend, count);
#endif
    subtractLoop(values, subtrahend, count);
}

void OrvelDriverSampleKernels::calibrate(double* pixels, const float* offsets, const float* gradients, int pixelCount,
                                         Form form)
{
    ORVEL_ASSERT(isAvailable(form));
    int done = 0;
#if defined(ORVEL_AVX512)
    if (form == AVX512)
        done = calibrateAvx512(pixels, offsets, gradients, pixelCount);
#endif
#if defined(ORVEL_AVX2)
    if (form == AVX2)
        done = calibrateAvx2(pixels, offsets, gradients, pixelCount);
#endif
    if (form == SSE2)
        done = calibrateSse2(pixels, offsets, gradients, pixelCount);
    calibrateTail(pixels, offsets, gradients, done, pixelCount);
}

void OrvelDriverSampleKernels::narrow(const double* in, float* out, int count, Form form)
{
    ORVEL_ASSERT(isAvailable(form));
#if defined(ORVEL_AVX512)
    if (form == AVX512)
        return narrowAvx512(in, out, count);
#endif
#if defined(ORVEL_AVX2)
    if (form == AVX2)
        return narrowAvx2(in, out, count);
#endif
    narrowLoop(in, out, count);
}

void OrvelDriverSampleKernels::widenScaled(const float* in, double* out, int count, double scale, Form form)
{
    ORVEL_ASSERT(isAvailable(form));
#if defined(ORVEL_AVX512)
    if (form == AVX512)
        return widenScaledAvx512(in, out, count, scale);
#endif
#if defined(ORVEL_AVX2)
    if (form == AVX2)
        return widenScaledAvx2(in, out, count, scale);
#endif
    widenScaledLoop(in, out, count, scale);
}

void OrvelDriverSampleKernels::resample(const double* pixels, const std::uint32_t* lowerOffsets, const double* upperWeights,
                                        float* out, int outputCount, Form form)
{
    ORVEL_ASSERT(isAvailable(form));
    int done = 0;
#if defined(ORVEL_AVX512)
    if (form == AVX512)
        done = resampleAvx512(pixels, lowerOffsets, upperWeights, out, outputCount);
#endif
#if defined(ORVEL_AVX2)
    if (form == AVX2)
        done = resampleAvx2(pixels, lowerOffsets, upperWeights, out, outputCount);
#endif
    if (form == SSE2)
        done = resampleSse2(pixels, lowerOffsets, upperWeights, out, outputCount);
    resampleTail(pixels, lowerOffsets, upperWeights, out, done, outputCount);
}
