#pragma once

#include "CT.h"
#include "USBResult.h"

#include <complex>
#include <cstdint>

// Resamples a scan whose pixels are linear in wavelength (lambdaMin at the
// first pixel, lambdaMax at the last) onto a grid linear in wavenumber, from
// 1/lambdaMax at the first output to 1/lambdaMin at the last, by linear
// interpolation of the real parts.
class OrvelDriverInterpolator
{
public:
    OrvelDriverInterpolator();
    // Needs pixelCount >= 2 and finite 0 < lambdaMin < lambdaMax (see
    // checkRange); otherwise the interpolator stays empty and invalid.
    OrvelDriverInterpolator(double lambdaMin, double lambdaMax, int pixelCount);

    static USBResult checkRange(double lambdaMin, double lambdaMax, int pixelCount);

    bool isValid() const;
    int getPixelCount() const;
    // For each output index, the fractional input index it samples.
    const QVector<double>& getPositions() const;

    // The resampled scan with imaginary parts 0; data must hold the pixel count.
    CT<std::complex<double>>::Vector interpolate(const CT<std::complex<double>>::Vector& data) const;
    // The same, written as single-precision values into a buffer of the
    // pixel count; saves the intermediate vector on the transform's hot path.
    void interpolateReal(const std::complex<double>* data, std::complex<float>* out) const;

private:
    QVector<double> m_positions;
    int m_pixelCount;
    // The positions split once into the lower input pixel, as the offset of
    // its real part among the scan's doubles (twice its index), and the
    // weight of the upper one. Outputs that fall on the last input pixel use
    // pixel pixelCount - 2 with weight 1 and are then set to that pixel exactly.
    QVector<std::uint32_t> m_lowerOffsets;
    QVector<double> m_upperWeights;
    QVector<int> m_lastPixelOutputs;
};
