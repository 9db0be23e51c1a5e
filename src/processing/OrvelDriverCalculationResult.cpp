#include "OrvelDriverCalculationResult.h"

#include <cmath>

namespace {
const double s_twoPi = 6.283185307179586;
}

OrvelDriverCalculationResult::OrvelDriverCalculationResult() : m_state(Empty) {}

OrvelDriverCalculationResult::OrvelDriverCalculationResult(const CT<std::complex<double>>::Vector& data)
    : m_data(data), m_state(Valid)
{
}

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
        m_data = CT<std::complex<double>>::Vector(other.m_data.count(), std::complex<double>(0.0, 0.0));
        m_state = Valid;
        return;
    }
    if (m_data.count() != other.m_data.count())
        m_state = Invalid;
}

void OrvelDriverCalculationResult::invalidate()
{
    m_state = Invalid;
}

template <typename Op>
OrvelDriverCalculationResult& OrvelDriverCalculationResult::combine(const OrvelDriverCalculationResult& other, Op op)
{
    matchState(other);
    if (m_state != Valid)
        return *this;
    std::complex<double>* data = m_data.data();
    const std::complex<double>* rhs = other.m_data.constData();
    const int count = m_data.count();
    for (int i = 0; i < count; ++i)
        data[i] = op(data[i], rhs[i]);
    return *this;
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator+=(const OrvelDriverCalculationResult& other)
{
    return combine(other, [](std::complex<double> a, std::complex<double> b) { return a + b; });
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator-=(const OrvelDriverCalculationResult& other)
{
    return combine(other, [](std::complex<double> a, std::complex<double> b) { return a - b; });
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator*=(const OrvelDriverCalculationResult& other)
{
    return combine(other, [](std::complex<double> a, std::complex<double> b) { return a * b; });
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator/=(const OrvelDriverCalculationResult& other)
{
    return combine(other, [](std::complex<double> a, std::complex<double> b) { return a / b; });
}

OrvelDriverCalculationResult& OrvelDriverCalculationResult::operator+=(double d)
{
    if (m_state == Valid) {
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

OrvelDriverCalculationResult OrvelDriverCalculationResult::getMagnitudes() const
{
    OrvelDriverCalculationResult result;
    result.m_state = m_state;
    result.m_data.resize(m_data.count());
    std::complex<double>* out = result.m_data.data();
    const std::complex<double>* in = m_data.constData();
    for (int i = 0; i < m_data.count(); ++i)
        out[i] = std::complex<double>(std::hypot(in[i].real(), in[i].imag()), 0.0);
    return result;
}

OrvelDriverCalculationResult OrvelDriverCalculationResult::getPhases(double threshold) const
{
    OrvelDriverCalculationResult result;
    result.m_state = m_state;
    result.m_data.resize(m_data.count());
    std::complex<double>* out = result.m_data.data();
    const std::complex<double>* in = m_data.constData();
    double previous = 0.0;
    double offset = 0.0;
    for (int i = 0; i < m_data.count(); ++i) {
        const double angle = std::atan2(in[i].imag(), in[i].real());
        if (angle - previous > threshold)
            offset -= s_twoPi;
        if (angle - previous < -threshold)
            offset += s_twoPi;
        out[i] = std::complex<double>(angle + offset, 0.0);
        previous = angle;
    }
    return result;
}

OrvelDriverCalculationResult operator+(const OrvelDriverCalculationResult& a, const OrvelDriverCalculationResult& b)
{
    OrvelDriverCalculationResult result(a);
    return result += b;
}

OrvelDriverCalculationResult operator-(const OrvelDriverCalculationResult& a, const OrvelDriverCalculationResult& b)
{
    OrvelDriverCalculationResult result(a);
    return result -= b;
}

OrvelDriverCalculationResult operator*(const OrvelDriverCalculationResult& a, const OrvelDriverCalculationResult& b)
{
    OrvelDriverCalculationResult result(a);
    return result *= b;
}

OrvelDriverCalculationResult operator/(const OrvelDriverCalculationResult& a, const OrvelDriverCalculationResult& b)
{
    OrvelDriverCalculationResult result(a);
    return result /= b;
}

OrvelDriverCalculationResult operator+(const OrvelDriverCalculationResult& r, double d)
{
    OrvelDriverCalculationResult result(r);
    return result += d;
}

OrvelDriverCalculationResult operator+(double d, const OrvelDriverCalculationResult& r)
{
    OrvelDriverCalculationResult result(r);
    return result += d;
}

OrvelDriverCalculationResult operator-(const OrvelDriverCalculationResult& r, double d)
{
    OrvelDriverCalculationResult result(r);
    return result -= d;
}

OrvelDriverCalculationResult operator*(const OrvelDriverCalculationResult& r, double d)
{
    OrvelDriverCalculationResult result(r);
    return result *= d;
}

OrvelDriverCalculationResult operator*(double d, const OrvelDriverCalculationResult& r)
{
    OrvelDriverCalculationResult result(r);
    return result *= d;
}

OrvelDriverCalculationResult operator/(const OrvelDriverCalculationResult& r, double d)
{
    OrvelDriverCalculationResult result(r);
    return result /= d;
}
