#pragma once

#include "OrvelDriverIPreprocessor.h"

// Applies the camera's per-pixel calibration: (value + offset) * gradient.
class OrvelDriverCalibratePreprocessor : public OrvelDriverIPreprocessor
{
public:
    explicit OrvelDriverCalibratePreprocessor(int cameraNumber);

    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document, int cameraNumber) override;
    void preprocess(CT<std::complex<double>>::Vector& data) override;
    // Takes the calibration for the camera's binning and the run's process speed.
    USBResult updateSettings(const OrvelDriverIDocumentView& document) override;

    // Stores the vectors in the sensor's pixel order, reversed for a camera
    // mounted the other way round; both must hold pixelCount values.
    USBResult setCalibration(const CT<float>::Vector& gradients, const CT<float>::Vector& offsets, bool reversed,
                             int pixelCount);
    const CT<float>::Vector& getGradients() const;
    const CT<float>::Vector& getOffsets() const;

private:
    int m_cameraNumber;
    CT<float>::Vector m_offsets;
    CT<float>::Vector m_gradients;
};
