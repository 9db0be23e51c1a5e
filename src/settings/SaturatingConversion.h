#pragma once

#include <QtGlobal>

// Conversions from a double to an unsigned integer of a fixed width: raw
// device-record fields, scan files and integer scan getters. A value the
// target cannot carry saturates at its bounds instead of wrapping (a slightly
// negative sample after background subtraction must not turn into full scale,
// nor a too-large setting into a plausible smaller one), NaN gives 0, and the
// fraction is dropped. Every such conversion goes through here so that they
// all agree.

// value truncated toward zero and clamped into [0, maximum]; NaN gives 0.
inline quint64 toSaturatedUnsigned(double value, quint64 maximum)
{
    if (!(value > 0.0)) // also catches NaN
        return 0;
    if (value >= static_cast<double>(maximum))
        return maximum;
    return static_cast<quint64>(value);
}

inline quint16 toSaturatedUInt16(double value)
{
    return static_cast<quint16>(toSaturatedUnsigned(value, 0xFFFF));
}
