/*
 * Holds one camera's per-pixel gradient and offset vectors and applies them to each scan in place.
 * updateSettings reads the calibration for the camera's current binning and the document's process
 * speed and passes it to setCalibration. setCalibration copies both vectors, mirrors them for a
 * reversed camera, then checks their length against the pixel count. preprocess repeats the length
 * check against each scan before handing the raw data to the sample kernel.
 */
#include "OrvelDriverCalibratePreprocessor.h"

#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverSampleKernels.h"

#include <algorithm>


OrvelDriverCalibratePreprocessor::OrvelDriverCalibratePreprocessor(int cameraNumber) : m_cameraNumber(cameraNumber) {}

// Returns success without reading the document. The vectors are filled only by updateSettings or
// setCalibration; until then they are empty, so preprocess throws on any non-empty scan.
USBResult OrvelDriverCalibratePreprocessor::applyCameraInfo(const OrvelDriverIDocumentView&, int)
{
    return USBResult();
}

USBResult OrvelDriverCalibratePreprocessor::updateSettings(const OrvelDriverIDocumentView& document)
{
    const OrvelDriverCalibration calibration = document.getCameraCalibration(m_cameraNumber);
    // The document reports the speed as an int, and it is cast straight to an
    // OrvelTraits::ProcessSpeed.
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
    // The copies are stored before the count check below. A call that fails that check still
    // replaces the vectors, and preprocess then throws on every scan until a matching calibration
    // is set.
    if (reversed) {
        std::reverse(m_gradients.begin(), m_gradients.end());
        std::reverse(m_offsets.begin(), m_offsets.end());
    }
    // For example, 1024 gradients and 1024 offsets against a pixelCount of 512 give an Error
    // result naming all three counts.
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
    // Checked on every scan because a scan's length need not equal the pixelCount of the last
    // setCalibration call; the scan is left unchanged when this throws.
    if (m_gradients.count() != data.count() || m_offsets.count() != data.count()) {
        throw OrvelDriverCalculationException(
            QStringLiteral("The calibration of camera %1 holds %2 gradients and %3 offsets for a scan of %4 pixels.")
                .arg(m_cameraNumber)
                .arg(m_gradients.count())
                .arg(m_offsets.count())
                .arg(data.count()));
    }
    // The complex vector is passed as a flat array of doubles. The count passed is the number of
    // pixels, which matches one offset and one gradient per pixel.
    OrvelDriverSampleKernels::calibrate(reinterpret_cast<double*>(data.data()), m_offsets.constData(),
                                        m_gradients.constData(), data.count());
}
