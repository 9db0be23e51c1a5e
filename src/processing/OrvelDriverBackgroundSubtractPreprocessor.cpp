/*
 * Keeps one camera's background as a complex vector and subtracts it in place from each scan.
 * updateSettings reloads it from the document and checks its length against the camera's pixel
 * count. setBackground replaces it without that check. preprocess compares the length again
 * against the actual scan and throws OrvelDriverCalculationException on a mismatch, which the
 * calculation turns into an error of the run.
 */
#include "OrvelDriverBackgroundSubtractPreprocessor.h"

#include "OrvelDriverCalculationException.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverSampleKernels.h"

OrvelDriverBackgroundSubtractPreprocessor::OrvelDriverBackgroundSubtractPreprocessor(int cameraNumber)
    : m_cameraNumber(cameraNumber)
{
}

// Camera information has no effect on this preprocessor, so the call always succeeds.
USBResult OrvelDriverBackgroundSubtractPreprocessor::applyCameraInfo(const OrvelDriverIDocumentView&, int)
{
    return USBResult();
}

USBResult OrvelDriverBackgroundSubtractPreprocessor::updateSettings(const OrvelDriverIDocumentView& document)
{
    m_background = document.getCameraBackground(m_cameraNumber).getData();
    const int pixelCount = document.getCameraPixelCount(m_cameraNumber);
    // An empty background passes whatever the pixel count, since preprocess then does nothing;
    // 1024 stored values for a 2048-pixel camera are refused.
    if (!m_background.isEmpty() && m_background.count() != pixelCount) {
        return USBResult(QStringLiteral("The background of camera %1 holds %2 values, but the camera delivers %3 pixels.")
                             .arg(m_cameraNumber)
                             .arg(m_background.count())
                             .arg(pixelCount),
                         USBResult::Error);
    }
    return USBResult();
}

void OrvelDriverBackgroundSubtractPreprocessor::setBackground(const CT<std::complex<double>>::Vector& background)
{
    m_background = background;
}

const CT<std::complex<double>>::Vector& OrvelDriverBackgroundSubtractPreprocessor::getBackground() const
{
    return m_background;
}

void OrvelDriverBackgroundSubtractPreprocessor::preprocess(CT<std::complex<double>>::Vector& data)
{
    if (m_background.isEmpty())
        return;
    // Checked for every scan as well, because setBackground skips the updateSettings check and a
    // scan's length may differ from the document's pixel count.
    if (m_background.count() != data.count()) {
        throw OrvelDriverCalculationException(
            QStringLiteral("The background of camera %1 holds %2 values for a scan of %3 pixels.")
                .arg(m_cameraNumber)
                .arg(m_background.count())
                .arg(data.count()));
    }
    // Real and imaginary parts alike.
    OrvelDriverSampleKernels::subtract(reinterpret_cast<double*>(data.data()),
                                       reinterpret_cast<const double*>(m_background.constData()), 2 * data.count());
}
