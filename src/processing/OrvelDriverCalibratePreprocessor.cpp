#include "OrvelDriverCalibratePreprocessor.h"

#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverIDocumentView.h"

#include <algorithm>

#if defined(__SSE2__) || defined(_M_X64)
#define ORVEL_USE_SSE2
#include <emmintrin.h>
#endif

namespace {
// Pixel i is elements 2i (real) and 2i + 1 (imaginary) of a plain array. The
// compiler does not vectorise the interleaved layout by itself, and this pass
// is a fair part of a scan's preprocessing, so x86 gets it spelled out; the
// arithmetic is the same in both forms.
void calibrate(double* __restrict out, const float* __restrict offsets, const float* __restrict gradients, int count)
{
    int i = 0;
#if defined(ORVEL_USE_SSE2)
    const __m128d zero = _mm_setzero_pd();
    for (; i + 2 <= count; i += 2) {
        const __m128d first = _mm_loadu_pd(out + 2 * i);
        const __m128d second = _mm_loadu_pd(out + 2 * i + 2);
        const __m128d real = _mm_unpacklo_pd(first, second);
        const __m128d offset = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(offsets + i))));
        const __m128d gradient =
            _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(gradients + i))));
        const __m128d value = _mm_mul_pd(_mm_add_pd(real, offset), gradient);
        _mm_storeu_pd(out + 2 * i, _mm_unpacklo_pd(value, zero));
        _mm_storeu_pd(out + 2 * i + 2, _mm_unpackhi_pd(value, zero));
    }
#endif
    for (; i < count; ++i) {
        out[2 * i] = (out[2 * i] + double(offsets[i])) * double(gradients[i]);
        out[2 * i + 1] = 0.0;
    }
}
} // namespace

OrvelDriverCalibratePreprocessor::OrvelDriverCalibratePreprocessor(int cameraNumber) : m_cameraNumber(cameraNumber) {}

USBResult OrvelDriverCalibratePreprocessor::applyCameraInfo(const OrvelDriverIDocumentView&, int)
{
    return USBResult();
}

USBResult OrvelDriverCalibratePreprocessor::updateSettings(const OrvelDriverIDocumentView& document)
{
    const OrvelDriverCalibration calibration = document.getCameraCalibration(m_cameraNumber);
    const auto speed = static_cast<OrvelTraits::ProcessSpeed>(document.getProcessSpeed());
    const OrvelTraits::Binning binning = document.getCameraBinning(m_cameraNumber);
    return setCalibration(calibration.getGradients(binning, speed), calibration.getOffsets(binning, speed),
                          document.isCameraReversed(m_cameraNumber), document.getCameraPixelCount(m_cameraNumber));
}

USBResult OrvelDriverCalibratePreprocessor::setCalibration(const CT<float>::Vector& gradients,
                                                           const CT<float>::Vector& offsets, bool reversed,
                                                           int pixelCount)
{
    m_gradients = gradients;
    m_offsets = offsets;
    if (reversed) {
        std::reverse(m_gradients.begin(), m_gradients.end());
        std::reverse(m_offsets.begin(), m_offsets.end());
    }
    if (m_gradients.count() != pixelCount || m_offsets.count() != pixelCount) {
        return USBResult(QStringLiteral("The calibration of camera %1 holds %2 gradients and %3 offsets, but the "
                                        "camera delivers %4 pixels.")
                             .arg(m_cameraNumber)
                             .arg(m_gradients.count())
                             .arg(m_offsets.count())
                             .arg(pixelCount),
                         USBResult::Error);
    }
    return USBResult();
}

const CT<float>::Vector& OrvelDriverCalibratePreprocessor::getGradients() const
{
    return m_gradients;
}

const CT<float>::Vector& OrvelDriverCalibratePreprocessor::getOffsets() const
{
    return m_offsets;
}

void OrvelDriverCalibratePreprocessor::preprocess(CT<std::complex<double>>::Vector& data)
{
    if (m_gradients.count() != data.count() || m_offsets.count() != data.count()) {
        throw OrvelDriverCalculationException(
            QStringLiteral("The calibration of camera %1 holds %2 gradients and %3 offsets for a scan of %4 pixels.")
                .arg(m_cameraNumber)
                .arg(m_gradients.count())
                .arg(m_offsets.count())
                .arg(data.count()));
    }
    calibrate(reinterpret_cast<double*>(data.data()), m_offsets.constData(), m_gradients.constData(), data.count());
}
