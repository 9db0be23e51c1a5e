#pragma once

#include <complex>

// Magnitudes and unwrapped phases of complex vectors, in place: element i
// becomes (value, 0). They run on every element of every evaluated scan, so
// besides the portable form they come in vector forms picked at run time.
//
// Magnitudes are identical in every form: sqrt(re * re + im * im) while the
// larger part lies strictly between 1e-150 and 1e150 (the squares can then
// neither overflow nor lose precision), std::hypot otherwise (huge, tiny,
// zero, infinite and NaN parts).
//
// Phases: the raw angle atan2(im, re) is std::atan2 in the portable and SSE2
// forms and SLEEF's vector atan2 (at most 1 ULP from the exact angle) in the
// AVX2 and AVX-512 forms, so a vector form's angle lies within 2 ULP of
// std::atan2's, and where std::atan2 gives a signed zero, plus or minus pi
// or NaN, exactly that. The unwrapping that follows is the same
// arithmetic in every form: a step between neighbouring raw angles beyond
// the threshold (radians) shifts this and all later elements by 2 pi. Only
// a step within a few ULP of the threshold can therefore be judged
// differently by two forms.
//
// Stateless; any thread.
class OrvelDriverVectorMath
{
public:
    enum Form
    {
        Portable,
        SSE2,
        AVX2,   // AVX2 with FMA, which SLEEF's AVX2 functions use
        AVX512, // AVX-512F, 64-bit builds
    };

    // The fastest form that this build and processor offer.
    static Form bestForm();
    static bool isAvailable(Form form);

    // Every operation runs in the given form, which must be available;
    // callers other than tests leave it to bestForm().
    static void magnitudes(std::complex<double>* data, int count, Form form = bestForm());
    static void unwrappedPhases(std::complex<double>* data, int count, double threshold,
                                Form form = bestForm());
};
