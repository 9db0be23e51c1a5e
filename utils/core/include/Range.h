#pragma once

#include <limits>

// A closed interval [minimum, maximum] that may also be absent. An absent
// range reads as [0, 0] so callers can test membership without a branch.
template <typename T>
class Range
{
public:
    Range() : m_minimum(defaultValue()), m_maximum(defaultValue()), m_valid(false) {}
    Range(T minimum, T maximum) : m_minimum(minimum), m_maximum(maximum), m_valid(true) {}

    T getMin() const { return m_valid ? m_minimum : defaultValue(); }
    T getMax() const { return m_valid ? m_maximum : defaultValue(); }
    bool isValid() const { return m_valid; }

    static T defaultValue() { return T(0); }

    static T getNaN()
    {
        if constexpr (std::numeric_limits<T>::has_quiet_NaN)
            return std::numeric_limits<T>::quiet_NaN();
        else
            return T(0);
    }

    static bool hasNaN() { return std::numeric_limits<T>::has_quiet_NaN; }

private:
    T m_minimum;
    T m_maximum;
    bool m_valid;
};
