/*
 * Resamples a scan taken at evenly spaced wavelengths onto points evenly spaced in wavenumber, by
 * linear interpolation of the real parts. The constructor precomputes three tables for each output
 * index: the fractional input position, the offset of its lower neighbour in a flat double array,
 * and the weight of its upper neighbour. Outputs whose position lands on the last input are listed
 * separately. interpolate and interpolateReal both apply these tables, the latter in float through
 * the sample kernel, and then set the listed outputs from the last input.
 */
#include "OrvelDriverInterpolator.h"

#include "OrvelAssert.h"
#include "OrvelDriverSampleKernels.h"

#include <algorithm>
#include <cmath>


OrvelDriverInterpolator::OrvelDriverInterpolator() : m_pixelCount(0) {}

// When the range check fails, m_pixelCount stays 0 and the tables stay empty, so isValid is false.
OrvelDriverInterpolator::OrvelDriverInterpolator(double lambdaMin, double lambdaMax, int pixelCount)
    : m_pixelCount(0)
{
    if (!checkRange(lambdaMin, lambdaMax, pixelCount).isValid())
        return;
    m_pixelCount = pixelCount;
    m_positions.resize(pixelCount);
    m_lowerOffsets.resize(pixelCount);
    m_upperWeights.resize(pixelCount);
    // Input pixel p lies at lambdaMin·(1 + p·step), and output i maps to the wavelength
    // lambdaMax/(1 + i·step). Output 0 is therefore the longest wavelength. For example, lambdaMin
    // 500, lambdaMax 1000 and 3 pixels give ratio 2 and step 0.5, and positions 2, 0.667 and 0.
    const double ratio = lambdaMax / lambdaMin;
    const double step = (ratio - 1.0) / (pixelCount - 1);
    const int last = pixelCount - 1;
    for (int i = 0; i < pixelCount; ++i) {
        // Rounding may carry the ends a hair outside the input range.
        const double position = std::clamp((ratio / (i * step + 1.0) - 1.0) / step, 0.0, double(last));
        m_positions[i] = position;
        // Truncation gives the lower neighbour: position 0.667 gives n = 0 with weight 0.667, and
        // position 2 gives n = 2, the last pixel.
        const int n = static_cast<int>(position);
        ORVEL_ASSERT(n >= 0 && n < pixelCount);
        // The last pixel has no upper neighbour, so the pair moves back one pixel with weight 1.0,
        // which reads the last pixel as the upper value.
        if (n == last) {
            m_lowerOffsets[i] = 2 * (last - 1);
            m_upperWeights[i] = 1.0;
            m_lastPixelOutputs.append(i);
        } else {
            // Offsets count doubles, two per complex pixel, because the kernel walks the scan as a
            // flat array; interpolate halves them back to complex indices.
            m_lowerOffsets[i] = 2 * std::uint32_t(n);
            m_upperWeights[i] = position - n;
        }
    }
}

USBResult OrvelDriverInterpolator::checkRange(double lambdaMin, double lambdaMax, int pixelCount)
{
    if (pixelCount < 2) {
        return USBResult(
            QStringLiteral("Unable to resample %1 pixels from wavelength to wavenumber: at least 2 are needed.")
                .arg(pixelCount),
            USBResult::Error);
    }
    const double ratio = lambdaMax / lambdaMin;
    // The negated comparisons also reject NaN, since every comparison with NaN is false. lambdaMin
    // 1000 with lambdaMax 500 fails on the order check.
    if (!std::isfinite(lambdaMin) || !std::isfinite(lambdaMax) || !(lambdaMin > 0.0) || !(lambdaMin < lambdaMax)
        || !std::isfinite(ratio) || !(ratio > 1.0)) {
        return USBResult(QStringLiteral("Invalid wavelengths for the resampling to wavenumbers: LambdaMin %1, "
                                        "LambdaMax %2.")
                             .arg(lambdaMin)
                             .arg(lambdaMax),
                         USBResult::Error);
    }
    return USBResult();
}

bool OrvelDriverInterpolator::isValid() const
{
    // Only the constructor sets m_pixelCount, and only after checkRange has required at least 2.
    return m_pixelCount >= 2;
}

int OrvelDriverInterpolator::getPixelCount() const
{
    return m_pixelCount;
}

const QVector<double>& OrvelDriverInterpolator::getPositions() const
{
    return m_positions;
}

CT<std::complex<double>>::Vector OrvelDriverInterpolator::interpolate(const CT<std::complex<double>>::Vector& data) const
{
    ORVEL_ASSERT(data.count() == m_pixelCount);
    CT<std::complex<double>>::Vector result(m_pixelCount);
    const std::complex<double>* in = data.constData();
    std::complex<double>* out = result.data();
    for (int i = 0; i < m_pixelCount; ++i) {
        // Only real parts are read, and every output's imaginary part is set to 0.
        const std::complex<double>* lower = in + m_lowerOffsets[i] / 2;
        const double low = lower[0].real();
        const double high = lower[1].real();
        out[i] = std::complex<double>(low + (high - low) * m_upperWeights[i], 0.0);
    }
    // Runs after the main loop, so it overrides the weighted value for these outputs.
    for (int i : m_lastPixelOutputs)
        out[i] = std::complex<double>(in[m_pixelCount - 1].real(), 0.0);
    return result;
}

void OrvelDriverInterpolator::interpolateReal(const std::complex<double>* data, std::complex<float>* out) const
{
    OrvelDriverSampleKernels::resample(reinterpret_cast<const double*>(data), m_lowerOffsets.constData(),
                                       m_upperWeights.constData(), reinterpret_cast<float*>(out), m_pixelCount);
    // The same fix-up as in interpolate, with the last input's real part narrowed to float.
    for (int k : m_lastPixelOutputs)
        out[k] = std::complex<float>(static_cast<float>(data[m_pixelCount - 1].real()), 0.0f);
}
