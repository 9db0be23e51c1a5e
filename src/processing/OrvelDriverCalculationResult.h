#pragma once

#include "CT.h"
#include "OrvelDriverSampleKernels.h"

#include <complex>

// The value of a calculation for one scan, a running sum or an average: a
// complex vector with a state. Arithmetic is element-wise; an Empty operand
// takes the length of the other one, and a length mismatch or an Invalid
// operand makes the result Invalid until it is replaced by assignment.
class OrvelDriverCalculationResult
{
public:
    enum State {
        Empty = 0,
        Invalid = 1,
        Valid = 2
    };

    OrvelDriverCalculationResult();
    // Valid, also for an empty vector.
    OrvelDriverCalculationResult(const CT<std::complex<double>>::Vector& data);
    OrvelDriverCalculationResult(CT<std::complex<double>>::Vector&& data);

    bool isValid() const;
    State getState() const;
    const CT<std::complex<double>>::Vector& getData() const;

    // Aligns this result's state with the other operand of an element-wise
    // operation: adopts its length as zeros when Empty, turns Invalid on an
    // Invalid operand or a length mismatch.
    void matchState(const OrvelDriverCalculationResult& other);

    // Marks the data as unusable (it stays readable through getData).
    void invalidate();

    // Hands the data vector (and with it its storage) to the caller and
    // leaves this result Empty.
    CT<std::complex<double>>::Vector takeData();
    // Becomes Valid with source's elements times factor (both parts), written
    // into this result's own storage when nothing else shares it.
    void assignScaled(const CT<std::complex<double>>::Vector& source, double factor);

    OrvelDriverCalculationResult& operator+=(const OrvelDriverCalculationResult& other);
    OrvelDriverCalculationResult& operator-=(const OrvelDriverCalculationResult& other);
    OrvelDriverCalculationResult& operator*=(const OrvelDriverCalculationResult& other);
    OrvelDriverCalculationResult& operator/=(const OrvelDriverCalculationResult& other);

    // Adding or subtracting a number changes the real parts only; multiplying
    // and dividing scale both parts. Nothing changes unless the result is Valid.
    OrvelDriverCalculationResult& operator+=(double d);
    OrvelDriverCalculationResult& operator-=(double d);
    OrvelDriverCalculationResult& operator*=(double d);
    OrvelDriverCalculationResult& operator/=(double d);

    // (|z|, 0) per element. The state carries over: a magnitude of nothing is
    // still nothing, and of unusable data still unusable.
    OrvelDriverCalculationResult getMagnitudes() const&;
    // The same, reusing this result's storage.
    OrvelDriverCalculationResult getMagnitudes() &&;
    // (unwrapped phase, 0) per element; a jump between neighbouring raw angles
    // beyond the threshold (radians) shifts all later elements by 2 pi. The
    // state carries over as for the magnitudes.
    OrvelDriverCalculationResult getPhases(double threshold) const&;
    OrvelDriverCalculationResult getPhases(double threshold) &&;

private:
    void toMagnitudes();
    void toPhases(double threshold);

    template <typename Op>
    OrvelDriverCalculationResult& combine(const OrvelDriverCalculationResult& other, Op op);
    template <void (*Kernel)(double*, const double*, int, OrvelDriverSampleKernels::Form)>
    OrvelDriverCalculationResult& combineParts(const OrvelDriverCalculationResult& other);

    CT<std::complex<double>>::Vector m_data;
    State m_state;
};

// The left operand is taken by value, so that a temporary's storage is reused.
OrvelDriverCalculationResult operator+(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b);
OrvelDriverCalculationResult operator-(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b);
OrvelDriverCalculationResult operator*(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b);
OrvelDriverCalculationResult operator/(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b);

OrvelDriverCalculationResult operator+(OrvelDriverCalculationResult r, double d);
OrvelDriverCalculationResult operator+(double d, OrvelDriverCalculationResult r);
OrvelDriverCalculationResult operator-(OrvelDriverCalculationResult r, double d);
OrvelDriverCalculationResult operator*(OrvelDriverCalculationResult r, double d);
OrvelDriverCalculationResult operator*(double d, OrvelDriverCalculationResult r);
OrvelDriverCalculationResult operator/(OrvelDriverCalculationResult r, double d);
