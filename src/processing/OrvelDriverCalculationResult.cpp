/*
 * Implements the complex vector with a state that holds scan results, sums and averages. Every
 * element-wise operation with another result first calls matchState: an Empty left side becomes
 * zeros of the other's length, and an Invalid operand or a length mismatch makes it Invalid. Only
 * a Valid result is then combined. Sums and differences run through the sample kernels over the
 * interleaved doubles, while products and quotients use a complex loop over the elements. The free
 * operators take their left side by value and apply the compound operator to it.
 */
#include "OrvelDriverCalculationResult.h"

#include "ExclusiveStorage.h"
#include "OrvelDriverSampleKernels.h"
#include "OrvelDriverVectorMath.h"

#include <utility>

OrvelDriverCalculationResult::OrvelDriverCalculationResult() : m_state(Empty) {}

OrvelDriverCalculationResult::OrvelDriverCalculationResult(const CT<std::complex<double>>::Vector& data)
    : m_data(data), m_state(Valid)
{
}

OrvelDriverCalculationResult::OrvelDriverCalculationResult(CT<std::complex<double>>::Vector&& data)
    : m_data(std::move(data))
    , m_state(Valid)
{}

bool OrvelDriverCalculationResult::isValid() const
{
    return m_state == Valid;
}

OrvelDriverCalculationResult::State OrvelDriverCalculationResult::getState() const
{
    return m_state;
}

const CT<std::complex<double>>::Vector& OrvelDriverCalculationResult::getData() const
{
    return m_data;
}

void OrvelDriverCalculationResult::matchState(const OrvelDriverCalculationResult& other)
{
    if (other.m_state == Invalid) {
        m_state = Invalid;
        return;
    }
    if (m_state == Empty) {
        // An Empty sum meeting a 3-element step becomes three zeros, so the first += yields
        // exactly that step's values.
        m_data = CT<std::complex<double>>::Vector(other.m_data.count(), std::complex<double>(0.0, 0.0));
        m_state = Valid;
        return;
    }
    // Lengths of 3 and 4 give Invalid; the data keeps its own length and values.
    if (m_data.count() != other.m_data.count())
        m_state = Invalid;
}

void OrvelDriverCalculationResult::invalidate()
{
    m_state = Invalid;
}

CT<std::complex<double>>::Vector OrvelDriverCalculationResult::takeData()
{
    m_state = Empty;
    return std::move(m_data);
}

void OrvelDriverCalculationResult::assignScaled(const CT<std::complex<double>>::Vector& source, double factor)
{
    const int count = source.count();
    // Reuses m_data's storage when nothing shares it and it already has count elements, otherwise
    // allocates without copying; the loop then writes every element.
    std::complex<double>* data = exclusiveStorage(m_data, count);
    const std::complex<double>* in = source.constData();
    for (int i = 0; i < count; ++i)
        data[i] = std::complex<double>(in[i].real() * factor, in[i].imag() * factor);
    m_state = Valid;
}

template <typename Op>
OrvelDriverCalculationResult& OrvelDriverCalculationResult::combine(const OrvelDriverCalculationResult& other, Op op)
{
    matchState(other);
    // An Invalid result stays untouched, data included.
    if (m_state != Valid)
        return *this;
    // QVector::data() detaches shared storage, so other results sharing it keep their values;
    // matchState has already made both lengths equal.
    std::complex<double>* data = m_data.data();
    const std::complex<double>* rhs = other.m_data.constData();
    const int count = m_data.count();
    for (int i = 0; i < count; ++i)
        data[i] = op(data[i], rhs[i]);
    return *this;
}

// Sums and differences of complex values are those of their parts, so they
// run as one loop over the doubles.
template <void (*Kernel)(double*, const double*, int, OrvelDriverSampleKernels::Form)>
OrvelDriverCalculationResult&
OrvelDriverCalculationResult::combineParts(const OrvelDriverCalculationResult& other)
{
    matchState(other);
    if (m_state != Valid)
        return *this;
    // Holding the operand's data makes a result combined with itself write
    // into a copy: the loops take their two arrays as distinct.
    const CT<std::complex<double>>::Vector operand = other.m_data;
    // The count is doubled because each complex element is two doubles, real then imaginary; 1024
    // pixels give 2048 doubles.
    Kernel(reinterpret_cast<double*>(m_data.data()), reinterpret_cast<const double*>(operand.constData()),
           2 * m_data.count(), OrvelDriverSampleKernels::bestForm());
    return *this;
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator+=(const OrvelDriverCalculationResult& other)
{
    return combineParts<OrvelDriverSampleKernels::add>(other);
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator-=(const OrvelDriverCalculationResult& other)
{
    return combineParts<OrvelDriverSampleKernels::subtract>(other);
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator*=(const OrvelDriverCalculationResult& other)
{
    // Complex products mix the two parts, for example (1,2)*(3,4) = (-5,10), so they cannot use
    // the part-by-part kernels.
    return combine(other, [](std::complex<double> a, std::complex<double> b) { return a * b; });
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator/=(const OrvelDriverCalculationResult& other)
{
    return combine(other, [](std::complex<double> a, std::complex<double> b) { return a / b; });
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator+=(double d)
{
    if (m_state == Valid) {
        // For example, (1,2) + 3 gives (4,2).
        for (std::complex<double>& z : m_data)
            z.real(z.real() + d);
    }
    return *this;
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator-=(double d)
{
    if (m_state == Valid) {
        for (std::complex<double>& z : m_data)
            z.real(z.real() - d);
    }
    return *this;
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator*=(double d)
{
    if (m_state == Valid) {
        for (std::complex<double>& z : m_data)
            z = std::complex<double>(z.real() * d, z.imag() * d);
    }
    return *this;
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator/=(double d)
{
    if (m_state == Valid) {
        for (std::complex<double>& z : m_data)
            z = std::complex<double>(z.real() / d, z.imag() / d);
    }
    return *this;
}

void OrvelDriverCalculationResult::toMagnitudes()
{
    // Works on the data whatever the state, which is how the state carries over unchanged.
    OrvelDriverVectorMath::magnitudes(m_data.data(), m_data.count());
}

void OrvelDriverCalculationResult::toPhases(double threshold)
{
    OrvelDriverVectorMath::unwrappedPhases(m_data.data(), m_data.count(), threshold);
}

OrvelDriverCalculationResult OrvelDriverCalculationResult::getMagnitudes() const&
{
    // Applies the rvalue version to a copy, leaving this result as it was.
    return OrvelDriverCalculationResult(*this).getMagnitudes();
}

OrvelDriverCalculationResult OrvelDriverCalculationResult::getMagnitudes() &&
{
    toMagnitudes();
    // Moved out so that the caller receives the converted storage.
    return std::move(*this);
}

OrvelDriverCalculationResult OrvelDriverCalculationResult::getPhases(double threshold) const&
{
    return OrvelDriverCalculationResult(*this).getPhases(threshold);
}

OrvelDriverCalculationResult OrvelDriverCalculationResult::getPhases(double threshold) &&
{
    toPhases(threshold);
    return std::move(*this);
}

OrvelDriverCalculationResult operator+(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b)
{
    a += b;
    return a;
}

OrvelDriverCalculationResult operator-(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b)
{
    a -= b;
    return a;
}

OrvelDriverCalculationResult operator*(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b)
{
    a *= b;
    return a;
}

OrvelDriverCalculationResult operator/(OrvelDriverCalculationResult a, const OrvelDriverCalculationResult& b)
{
    a /= b;
    return a;
}

OrvelDriverCalculationResult operator+(OrvelDriverCalculationResult r, double d)
{
    r += d;
    return r;
}

OrvelDriverCalculationResult operator+(double d, OrvelDriverCalculationResult r)
{
    r += d;
    return r;
}

OrvelDriverCalculationResult operator-(OrvelDriverCalculationResult r, double d)
{
    r -= d;
    return r;
}

OrvelDriverCalculationResult operator*(OrvelDriverCalculationResult r, double d)
{
    r *= d;
    return r;
}

OrvelDriverCalculationResult operator*(double d, OrvelDriverCalculationResult r)
{
    r *= d;
    return r;
}

OrvelDriverCalculationResult operator/(OrvelDriverCalculationResult r, double d)
{
    r /= d;
    return r;
}
