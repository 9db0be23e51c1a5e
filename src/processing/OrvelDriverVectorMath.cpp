#include "OrvelDriverVectorMath.h"

#include "OrvelAssert.h"

#include <algorithm>
#include <cmath>

// ORVEL_NO_SSE2, ORVEL_NO_AVX2 and ORVEL_NO_AVX512 switch forms off, for
// example to check the portable one.
#if !defined(ORVEL_NO_SSE2) && (defined(__SSE2__) || defined(_M_X64))
#define ORVEL_VECTOR_SSE2
#include <emmintrin.h>
#endif

// The wide forms need GCC for per-function target attributes that also set
// how a call passes vectors: on 32-bit and 64-bit x86 alike, the calls into
// SLEEF must pass their vectors in the wide registers, as the library's
// functions for those instruction sets expect them. Clang passes them in
// memory unless the whole file is built for the instruction set (its calls
// follow the file's instruction set, not the function's), which would hand
// SLEEF garbage, so a clang build keeps to the SSE2 and portable forms.
#if defined(ORVEL_VECTOR_SSE2) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)            \
    && !defined(__clang__)
#if !defined(ORVEL_NO_AVX2)
#define ORVEL_VECTOR_AVX2
#endif
// Checked on 64-bit builds only, so offered there only.
#if !defined(ORVEL_NO_AVX512) && defined(__x86_64__)
#define ORVEL_VECTOR_AVX512
#endif
#endif

#if defined(ORVEL_VECTOR_AVX2) || defined(ORVEL_VECTOR_AVX512)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics seed their pass-through operand with a
// self-initialised value and then warn about it where they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <sleef.h>

// sleef.h declares its AVX2 and AVX-512 functions only where the whole file
// is compiled for those instruction sets. Here they are called from
// functions compiled for them and chosen at run time, so the two entry
// points used are declared as the library exports them.
extern "C" {
__m256d Sleef_atan2d4_u10avx2(__m256d y, __m256d x);
__m512d Sleef_atan2d8_u10avx512f(__m512d y, __m512d x);
}
#endif

namespace {

const double s_twoPi = 6.283185307179586;
const double s_smallestSquared = 1e-150;
const double s_largestSquared = 1e150;

double modulus(double re, double im)
{
    const double larger = std::max(std::fabs(re), std::fabs(im));
    if (larger > s_smallestSquared && larger < s_largestSquared)
        return std::sqrt(re * re + im * im);
    return std::hypot(re, im);
}

// The running state of the unwrapping: the previous raw angle and the
// offset. Both tests are made on every element, so with a negative
// threshold they can cancel.
struct Unwrapping
{
    double threshold;
    double previous = 0.0;
    double offset = 0.0;

    double next(double angle)
    {
        if (angle - previous > threshold)
            offset -= s_twoPi;
        if (angle - previous < -threshold)
            offset += s_twoPi;
        previous = angle;
        return angle + offset;
    }
};

void magnitudesPortable(std::complex<double>* data, int from, int count)
{
    for (int i = from; i < count; ++i)
        data[i] = std::complex<double>(modulus(data[i].real(), data[i].imag()), 0.0);
}

void phasesPortable(std::complex<double>* data, int from, int count, Unwrapping& unwrapping)
{
    for (int i = from; i < count; ++i)
        data[i] = std::complex<double>(unwrapping.next(std::atan2(data[i].imag(), data[i].real())), 0.0);
}

// The vector forms work on blocks of interleaved (re, im) pairs. A block in
// which the larger part of an element lies outside the range of the plain
// formula, or a part is NaN, goes through the portable form as a whole; such
// values are rare in measured data. (The portable form itself may take the
// plain formula for an element with one NaN part; its result is NaN either
// way.)

#if defined(ORVEL_VECTOR_SSE2)
int magnitudesSse2(std::complex<double>* data, int count)
{
    double* values = reinterpret_cast<double*>(data);
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d smallest = _mm_set1_pd(s_smallestSquared);
    const __m128d largest = _mm_set1_pd(s_largestSquared);
    const __m128d zero = _mm_setzero_pd();
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128d first = _mm_loadu_pd(values + 2 * i);
        const __m128d second = _mm_loadu_pd(values + 2 * i + 2);
        const __m128d re = _mm_unpacklo_pd(first, second);
        const __m128d im = _mm_unpackhi_pd(first, second);
        const __m128d absRe = _mm_andnot_pd(sign, re);
        const __m128d absIm = _mm_andnot_pd(sign, im);
        const __m128d inRange =
            _mm_and_pd(_mm_or_pd(_mm_cmpgt_pd(absRe, smallest), _mm_cmpgt_pd(absIm, smallest)),
                       _mm_and_pd(_mm_cmplt_pd(absRe, largest), _mm_cmplt_pd(absIm, largest)));
        if (_mm_movemask_pd(inRange) != 0x3) {
            magnitudesPortable(data, i, i + 2);
            continue;
        }
        const __m128d m = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im)));
        _mm_storeu_pd(values + 2 * i, _mm_unpacklo_pd(m, zero));
        _mm_storeu_pd(values + 2 * i + 2, _mm_unpackhi_pd(m, zero));
    }
    return i;
}
#endif

#if defined(ORVEL_VECTOR_AVX2) || defined(ORVEL_VECTOR_AVX512)
bool cpuSupports(OrvelDriverVectorMath::Form form)
{
    static const bool s_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    static const bool s_avx512 = __builtin_cpu_supports("avx512f");
    return form == OrvelDriverVectorMath::AVX512 ? s_avx512 : s_avx2;
}

// The angles of a block in element order go through the unwrapping: when no
// neighbouring step of the block passes the threshold the offset stays and
// is added to all of them at once; otherwise element by element, with the
// steps' comparisons already made.
void unwrapLanes(double* out, const double* angles, int lanes, unsigned above, unsigned below,
                 Unwrapping& unwrapping)
{
    for (int j = 0; j < lanes; ++j) {
        if (above & (1u << j))
            unwrapping.offset -= s_twoPi;
        if (below & (1u << j))
            unwrapping.offset += s_twoPi;
        out[2 * j] = angles[j] + unwrapping.offset;
        out[2 * j + 1] = 0.0;
    }
    unwrapping.previous = angles[lanes - 1];
}
#endif

#if defined(ORVEL_VECTOR_AVX2)
// FMA is checked at run time for SLEEF's sake; this file's own arithmetic
// stays without it, like the portable form.
#define ORVEL_TARGET_AVX2 __attribute__((target("avx2")))

// (re0, im0, re1, im1) and (re2, im2, re3, im3); unpacking works per 128-bit
// lane and gives (re0, re2, re1, re3) and (im0, im2, im1, im3).
ORVEL_TARGET_AVX2 inline void splitAvx2(const double* values, __m256d& re, __m256d& im)
{
    const __m256d first = _mm256_loadu_pd(values);
    const __m256d second = _mm256_loadu_pd(values + 4);
    re = _mm256_unpacklo_pd(first, second);
    im = _mm256_unpackhi_pd(first, second);
}

ORVEL_TARGET_AVX2 int magnitudesAvx2(std::complex<double>* data, int count)
{
    double* values = reinterpret_cast<double*>(data);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d smallest = _mm256_set1_pd(s_smallestSquared);
    const __m256d largest = _mm256_set1_pd(s_largestSquared);
    const __m256d zero = _mm256_setzero_pd();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        __m256d re;
        __m256d im;
        splitAvx2(values + 2 * i, re, im);
        const __m256d absRe = _mm256_andnot_pd(sign, re);
        const __m256d absIm = _mm256_andnot_pd(sign, im);
        const __m256d inRange = _mm256_and_pd(_mm256_or_pd(_mm256_cmp_pd(absRe, smallest, _CMP_GT_OQ),
                                                           _mm256_cmp_pd(absIm, smallest, _CMP_GT_OQ)),
                                              _mm256_and_pd(_mm256_cmp_pd(absRe, largest, _CMP_LT_OQ),
                                                            _mm256_cmp_pd(absIm, largest, _CMP_LT_OQ)));
        if (_mm256_movemask_pd(inRange) != 0xF) {
            magnitudesPortable(data, i, i + 4);
            continue;
        }
        // Separate products and sum, as the portable form rounds them.
        const __m256d m = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im)));
        // (m0, m2, m1, m3) back to (m0, 0, m1, 0) and (m2, 0, m3, 0).
        _mm256_storeu_pd(values + 2 * i, _mm256_unpacklo_pd(m, zero));
        _mm256_storeu_pd(values + 2 * i + 4, _mm256_unpackhi_pd(m, zero));
    }
    return i;
}

ORVEL_TARGET_AVX2 int phasesAvx2(std::complex<double>* data, int count, Unwrapping& unwrapping)
{
    double* values = reinterpret_cast<double*>(data);
    const __m256d above = _mm256_set1_pd(unwrapping.threshold);
    const __m256d below = _mm256_set1_pd(-unwrapping.threshold);
    const __m256d zero = _mm256_setzero_pd();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        __m256d re;
        __m256d im;
        splitAvx2(values + 2 * i, re, im);
        // Angles in element order, and the previous angle of each element.
        const __m256d angles = _mm256_permute4x64_pd(Sleef_atan2d4_u10avx2(im, re), 0xD8);
        const __m256d previous =
            _mm256_blend_pd(_mm256_permute4x64_pd(angles, 0x90), _mm256_set1_pd(unwrapping.previous), 0x1);
        const __m256d step = _mm256_sub_pd(angles, previous);
        const unsigned up = unsigned(_mm256_movemask_pd(_mm256_cmp_pd(step, above, _CMP_GT_OQ)));
        const unsigned down = unsigned(_mm256_movemask_pd(_mm256_cmp_pd(step, below, _CMP_LT_OQ)));
        if (up | down) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, angles);
            unwrapLanes(values + 2 * i, lanes, 4, up, down, unwrapping);
            continue;
        }
        const __m256d phases = _mm256_add_pd(angles, _mm256_set1_pd(unwrapping.offset));
        const __m256d even = _mm256_unpacklo_pd(phases, zero); // (p0, 0, p2, 0)
        const __m256d odd = _mm256_unpackhi_pd(phases, zero);  // (p1, 0, p3, 0)
        _mm256_storeu_pd(values + 2 * i, _mm256_permute2f128_pd(even, odd, 0x20));
        _mm256_storeu_pd(values + 2 * i + 4, _mm256_permute2f128_pd(even, odd, 0x31));
        unwrapping.previous = _mm256_cvtsd_f64(_mm256_permute4x64_pd(angles, 0x3));
    }
    return i;
}
#endif

#if defined(ORVEL_VECTOR_AVX512)
// AVX-512F has fused multiply-add of its own: the build keeps the compiler
// from contracting this file's products and sums into it.
#define ORVEL_TARGET_AVX512 __attribute__((target("avx512f,prefer-vector-width=512")))

// Eight interleaved pairs into eight real and eight imaginary parts, in
// element order.
ORVEL_TARGET_AVX512 inline void splitAvx512(const double* values, __m512d& re, __m512d& im)
{
    const __m512d first = _mm512_loadu_pd(values);
    const __m512d second = _mm512_loadu_pd(values + 8);
    re = _mm512_permutex2var_pd(first, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), second);
    im = _mm512_permutex2var_pd(first, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), second);
}

// Eight values back into eight pairs (value, 0).
ORVEL_TARGET_AVX512 inline void storeRealAvx512(double* values, __m512d real)
{
    const __m512d zero = _mm512_setzero_pd();
    _mm512_storeu_pd(values, _mm512_permutex2var_pd(real, _mm512_setr_epi64(0, 8, 1, 8, 2, 8, 3, 8), zero));
    _mm512_storeu_pd(values + 8,
                     _mm512_permutex2var_pd(real, _mm512_setr_epi64(4, 8, 5, 8, 6, 8, 7, 8), zero));
}

ORVEL_TARGET_AVX512 int magnitudesAvx512(std::complex<double>* data, int count)
{
    double* values = reinterpret_cast<double*>(data);
    const __m512d smallest = _mm512_set1_pd(s_smallestSquared);
    const __m512d largest = _mm512_set1_pd(s_largestSquared);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m512d re;
        __m512d im;
        splitAvx512(values + 2 * i, re, im);
        const __m512d absRe = _mm512_abs_pd(re);
        const __m512d absIm = _mm512_abs_pd(im);
        const unsigned inRange = (_mm512_cmp_pd_mask(absRe, smallest, _CMP_GT_OQ)
                                  | _mm512_cmp_pd_mask(absIm, smallest, _CMP_GT_OQ))
                                 & _mm512_cmp_pd_mask(absRe, largest, _CMP_LT_OQ)
                                 & _mm512_cmp_pd_mask(absIm, largest, _CMP_LT_OQ);
        if (inRange != 0xFF) {
            magnitudesPortable(data, i, i + 8);
            continue;
        }
        storeRealAvx512(values + 2 * i,
                        _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(re, re), _mm512_mul_pd(im, im))));
    }
    return i;
}

ORVEL_TARGET_AVX512 int phasesAvx512(std::complex<double>* data, int count, Unwrapping& unwrapping)
{
    double* values = reinterpret_cast<double*>(data);
    const __m512d above = _mm512_set1_pd(unwrapping.threshold);
    const __m512d below = _mm512_set1_pd(-unwrapping.threshold);
    const __m512i shiftUp = _mm512_setr_epi64(0, 0, 1, 2, 3, 4, 5, 6);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m512d re;
        __m512d im;
        splitAvx512(values + 2 * i, re, im);
        const __m512d angles = Sleef_atan2d8_u10avx512f(im, re);
        const __m512d previous = _mm512_mask_blend_pd(0x1, _mm512_permutexvar_pd(shiftUp, angles),
                                                      _mm512_set1_pd(unwrapping.previous));
        const __m512d step = _mm512_sub_pd(angles, previous);
        const unsigned up = _mm512_cmp_pd_mask(step, above, _CMP_GT_OQ);
        const unsigned down = _mm512_cmp_pd_mask(step, below, _CMP_LT_OQ);
        if (up | down) {
            alignas(64) double lanes[8];
            _mm512_store_pd(lanes, angles);
            unwrapLanes(values + 2 * i, lanes, 8, up, down, unwrapping);
            continue;
        }
        storeRealAvx512(values + 2 * i, _mm512_add_pd(angles, _mm512_set1_pd(unwrapping.offset)));
        unwrapping.previous = _mm512_cvtsd_f64(_mm512_permutexvar_pd(_mm512_set1_epi64(7), angles));
    }
    return i;
}
#endif

} // namespace

OrvelDriverVectorMath::Form OrvelDriverVectorMath::bestForm()
{
#if defined(ORVEL_VECTOR_AVX512)
    if (cpuSupports(AVX512))
        return AVX512;
#endif
#if defined(ORVEL_VECTOR_AVX2)
    if (cpuSupports(AVX2))
        return AVX2;
#endif
#if defined(ORVEL_VECTOR_SSE2)
    return SSE2;
#else
    return Portable;
#endif
}

bool OrvelDriverVectorMath::isAvailable(Form form)
{
    switch (form) {
    case Portable:
        return true;
    case SSE2:
#if defined(ORVEL_VECTOR_SSE2)
        return true;
#else
        return false;
#endif
    case AVX2:
#if defined(ORVEL_VECTOR_AVX2)
        return cpuSupports(AVX2);
#else
        return false;
#endif
    case AVX512:
#if defined(ORVEL_VECTOR_AVX512)
        return cpuSupports(AVX512);
#else
        return false;
#endif
    }
    return false;
}

void OrvelDriverVectorMath::magnitudes(std::complex<double>* data, int count, Form form)
{
    ORVEL_ASSERT(isAvailable(form));
    int done = 0;
#if defined(ORVEL_VECTOR_AVX512)
    if (form == AVX512)
        done = magnitudesAvx512(data, count);
#endif
#if defined(ORVEL_VECTOR_AVX2)
    if (form == AVX2)
        done = magnitudesAvx2(data, count);
#endif
#if defined(ORVEL_VECTOR_SSE2)
    if (form == SSE2)
        done = magnitudesSse2(data, count);
#endif
    magnitudesPortable(data, done, count);
}

// SSE2 has no form of its own here: SLEEF's SSE2 atan2, without fused
// multiply-add, is no faster than std::atan2.
void OrvelDriverVectorMath::unwrappedPhases(std::complex<double>* data, int count, double threshold,
                                            Form form)
{
    ORVEL_ASSERT(isAvailable(form));
    Unwrapping unwrapping{threshold};
    int done = 0;
#if defined(ORVEL_VECTOR_AVX512)
    if (form == AVX512)
        done = phasesAvx512(data, count, unwrapping);
#endif
#if defined(ORVEL_VECTOR_AVX2)
    if (form == AVX2)
        done = phasesAvx2(data, count, unwrapping);
#endif
    phasesPortable(data, done, count, unwrapping);
}
