#include "OrvelDriverIFFTPreprocessor.h"

#include "OrvelDriverCalculationException.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverSampleKernels.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>

namespace {
// FFTW's planner (and plan destruction) may not run on two threads at once;
// only fftwf_execute is thread-safe. Preprocessors are set up from whatever
// thread drives a document, so every plan goes through this lock. Built on
// first use, so that set-up during static initialisation finds it.
QMutex& plannerMutex()
{
    static QMutex s_mutex;
    return s_mutex;
}

std::complex<float>* asComplex(fftwf_complex* buffer)
{
    // FFTW guarantees fftwf_complex is layout-compatible with std::complex<float>.
    return reinterpret_cast<std::complex<float>*>(buffer);
}

} // namespace

OrvelDriverIFFTPreprocessor::OrvelDriverIFFTPreprocessor(bool interpolate)
    : m_N(0), m_pIn(nullptr), m_pOut(nullptr), m_plan(nullptr), m_interpolate(interpolate)
{
}

OrvelDriverIFFTPreprocessor::OrvelDriverIFFTPreprocessor(const OrvelDriverIDocumentView&, bool interpolate)
    : OrvelDriverIFFTPreprocessor(interpolate)
{
}

OrvelDriverIFFTPreprocessor::~OrvelDriverIFFTPreprocessor()
{
    release();
}

void OrvelDriverIFFTPreprocessor::release()
{
    if (m_plan) {
        QMutexLocker lock(&plannerMutex());
        fftwf_destroy_plan(m_plan);
        m_plan = nullptr;
    }
    fftwf_free(m_pIn);
    fftwf_free(m_pOut);
    m_pIn = nullptr;
    m_pOut = nullptr;
}

USBResult OrvelDriverIFFTPreprocessor::applyCameraInfo(const OrvelDriverIDocumentView& document, int cameraNumber)
{
    return forceSettings(document.getLambdaMin(), document.getLambdaMax(), document.getCameraPixelCount(cameraNumber));
}

USBResult OrvelDriverIFFTPreprocessor::updateSettings(const OrvelDriverIDocumentView& document)
{
    return setInterpolator(document.getLambdaMin(), document.getLambdaMax());
}

USBResult OrvelDriverIFFTPreprocessor::setInterpolator(double lambdaMin, double lambdaMax)
{
    // Without resampling the wavelengths play no part.
    if (!m_interpolate)
        return USBResult();
    const USBResult range = OrvelDriverInterpolator::checkRange(lambdaMin, lambdaMax, m_N);
    m_interpolator = OrvelDriverInterpolator(lambdaMin, lambdaMax, m_N);
    return range;
}

USBResult OrvelDriverIFFTPreprocessor::forceSettings(double lambdaMin, double lambdaMax, int n)
{
    release();
    m_N = 0;
    m_interpolator = OrvelDriverInterpolator();
    if (n < 2) {
        return USBResult(QStringLiteral("Unable to set up an inverse FFT of %1 points: at least 2 are needed.").arg(n),
                         USBResult::Error);
    }
    m_N = n;
    const USBResult interpolation = setInterpolator(lambdaMin, lambdaMax);

    m_pIn = fftwf_alloc_complex(static_cast<size_t>(n));
    m_pOut = fftwf_alloc_complex(static_cast<size_t>(n));
    if (!m_pIn || !m_pOut) {
        release();
        return USBResult(QStringLiteral("Unable to allocate the buffers of an inverse FFT of %1 points.").arg(n),
                         USBResult::Error);
    }

    QElapsedTimer timer;
    timer.start();
    {
        QMutexLocker lock(&plannerMutex());
        // Preserving the input (the default for this kind of transform) keeps the
        // imaginary parts that resampling leaves at zero.
        m_plan = fftwf_plan_dft_1d(n, m_pIn, m_pOut, FFTW_BACKWARD, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
    }
    if (!m_plan) {
        release();
        return USBResult(QStringLiteral("Unable to plan an inverse FFT of %1 points.").arg(n), USBResult::Error);
    }
    qDebug("Set-up in %d ms", static_cast<int>(timer.nsecsElapsed() / 1000000));

    // Measuring overwrote both buffers; resampling writes only the real parts.
    std::complex<float>* in = asComplex(m_pIn);
    for (int i = 0; i < n; ++i)
        in[i].imag(0.0f);
    return interpolation;
}

int OrvelDriverIFFTPreprocessor::getN() const
{
    return m_N;
}

bool OrvelDriverIFFTPreprocessor::isInterpolating() const
{
    return m_interpolate;
}

void OrvelDriverIFFTPreprocessor::checkScan(int pixelCount) const
{
    if (!m_plan)
        throw OrvelDriverCalculationException(QStringLiteral("The inverse FFT is not set up."));
    if (pixelCount != m_N) {
        throw OrvelDriverCalculationException(
            QStringLiteral("A scan of %1 pixels does not fit the inverse FFT of %2 points.")
                .arg(pixelCount)
                .arg(m_N));
    }
    if (m_interpolate && m_interpolator.getPixelCount() != m_N)
        throw OrvelDriverCalculationException(QStringLiteral("The wavelength resampling is not set up."));
}

void OrvelDriverIFFTPreprocessor::preprocess(CT<std::complex<double>>::Vector& data)
{
    checkScan(data.count());
    std::complex<double>* scan = data.data();
    transform(scan, scan);
}

void OrvelDriverIFFTPreprocessor::preprocessInto(const CT<std::complex<double>>::Vector& source,
                                                 CT<std::complex<double>>::Vector& target)
{
    checkScan(source.count());
    transform(source.constData(), exclusiveStorage(target, m_N));
}

// The source is read completely into the transform's input before the
// target is written, so both may be the same scan.
void OrvelDriverIFFTPreprocessor::transform(const std::complex<double>* source, std::complex<double>* target)
{
    if (m_interpolate) {
        m_interpolator.interpolateReal(source, asComplex(m_pIn));
    } else {
        OrvelDriverSampleKernels::narrow(reinterpret_cast<const double*>(source),
                                         reinterpret_cast<float*>(m_pIn), 2 * m_N);
    }

    fftwf_execute(m_plan);

    OrvelDriverSampleKernels::widenScaled(reinterpret_cast<const float*>(m_pOut),
                                          reinterpret_cast<double*>(target), 2 * m_N, 1.0 / m_N);
}
