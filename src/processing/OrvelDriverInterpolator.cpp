#include "OrvelDriverInterpolator.h"

#include "OrvelAssert.h"

#include <algorithm>
#include <cmath>

OrvelDriverInterpolator::OrvelDriverInterpolator() : m_pixelCount(0) {}

OrvelDriverInterpolator::OrvelDriverInterpolator(double lambdaMin, double lambdaMax, int pixelCount)
    : m_pixelCount(0)
{
    if (!checkRange(lambdaMin, lambdaMax, pixelCount).isValid())
        return;
    m_pixelCount = pixelCount;
    m_positions.resize(pixelCount);
    const double ratio = lambdaMax / lambdaMin;
    const double step = (ratio - 1.0) / (pixelCount - 1);
    const double last = pixelCount - 1;
    for (int i = 0; i < pixelCount; ++i) {
        // Rounding may carry the ends a hair outside the input range.
        const double position = (ratio / (i * step + 1.0) - 1.0) / step;
        m_positions[i] = std::clamp(position, 0.0, last);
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

double OrvelDriverInterpolator::sample(const std::complex<double>* data, int outputIndex) const
{
    const double position = m_positions[outputIndex];
    const int n = static_cast<int>(position);
    ORVEL_ASSERT(n >= 0 && n < m_pixelCount);
    if (n + 1 == m_pixelCount)
        return data[m_pixelCount - 1].real();
    const double low = data[n].real();
    return low + (data[n + 1].real() - low) * (position - n);
}

CT<std::complex<double>>::Vector OrvelDriverInterpolator::interpolate(const CT<std::complex<double>>::Vector& data) const
{
    ORVEL_ASSERT(data.count() == m_pixelCount);
    CT<std::complex<double>>::Vector result(m_pixelCount);
    std::complex<double>* out = result.data();
    const std::complex<double>* in = data.constData();
    for (int i = 0; i < m_pixelCount; ++i)
        out[i] = std::complex<double>(sample(in, i), 0.0);
    return result;
}

void OrvelDriverInterpolator::interpolate(const std::complex<double>* data, std::complex<float>* out) const
{
    for (int i = 0; i < m_pixelCount; ++i)
        out[i] = std::complex<float>(static_cast<float>(sample(data, i)), 0.0f);
}
