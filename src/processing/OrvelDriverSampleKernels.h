#pragma once

#include <cstdint>

// The per-sample loops of the preprocessors and results, on plain arrays: a
// complex scan of n pixels is 2n doubles, real part first. They run once per
// scan and preprocessor, so they come in several forms: a portable one, SSE2
// on x86, and with GCC or Clang on x86-64 AVX2 and AVX-512 forms picked at
// run time. Every form does the same arithmetic in the same order (no fused
// multiply-add), so the results do not depend on the processor.
class OrvelDriverSampleKernels
{
public:
    enum Form
    {
        Portable,
        SSE2,
        AVX2,
        AVX512
    };

    // The fastest form that this build and processor offer.
    static Form bestForm();
    static bool isAvailable(Form form);

    // Every loop runs in the given form, which must be available; callers
    // other than tests leave it to bestForm().

    // values[i] += addend[i] for count values.
    static void add(double* values, const double* addend, int count, Form form = bestForm());
    // values[i] -= subtrahend[i] for count values.
    static void subtract(double* values, const double* subtrahend, int count, Form form = bestForm());
    // For pixelCount interleaved complex pixels: real = (real + offset) *
    // gradient, imaginary = 0.
    static void calibrate(double* pixels, const float* offsets, const float* gradients, int pixelCount,
                          Form form = bestForm());
    // count values to single precision.
    static void narrow(const double* in, float* out, int count, Form form = bestForm());
    // count values to double precision, times scale.
    static void widenScaled(const float* in, double* out, int count, double scale, Form form = bestForm());
    // Linear interpolation of the real parts of interleaved complex pixels:
    // output i (a single-precision complex value) becomes
    // (re[k] + (re[k + 1] - re[k]) * upperWeights[i], 0) with pixel k's real
    // part at pixels[lowerOffsets[i]] (the offsets are twice the indices:
    // unsigned and doubled, they go straight into an address).
    static void resample(const double* pixels, const std::uint32_t* lowerOffsets, const double* upperWeights, float* out,
                         int outputCount, Form form = bestForm());
};
