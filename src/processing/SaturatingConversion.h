#pragma once

#include <QtGlobal>

#include <cmath>

// Converts a sample value to the 16-bit range that scan files and integer
// scan getters carry. Values outside 0..65535 saturate instead of wrapping
// (a slightly negative value after background subtraction must not turn into
// full scale), NaN gives 0, and the fraction is dropped. Every double-to-16-bit
// conversion of scan data goes through here so that they all agree.
inline quint16 toSaturatedUInt16(double value)
{
    if (std::isnan(value) || value <= 0.0)
        return 0;
    if (value >= 65535.0)
        return 65535;
    return static_cast<quint16>(value);
}
