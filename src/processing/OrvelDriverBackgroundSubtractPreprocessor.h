/*
 * Declares the background-subtracting preprocessor for one camera, whose background comes either
 * from the document or from setBackground.
 */
#pragma once

#include "OrvelDriverIPreprocessor.h"

// Subtracts the camera's captured background from every scan.
class OrvelDriverBackgroundSubtractPreprocessor : public OrvelDriverIPreprocessor
{
public:
    explicit OrvelDriverBackgroundSubtractPreprocessor(int cameraNumber);

    // Both arguments are ignored; nothing from the camera information is used.
    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document, int cameraNumber) override;
    // An empty background leaves scans unchanged.
    void preprocess(CT<std::complex<double>>::Vector& data) override;
    USBResult updateSettings(const OrvelDriverIDocumentView& document) override;

    void setBackground(const CT<std::complex<double>>::Vector& background);
    const CT<std::complex<double>>::Vector& getBackground() const;

private:
    // Fixed at construction; it picks the background and the pixel count that updateSettings
    // reads.
    int m_cameraNumber;
    CT<std::complex<double>>::Vector m_background;
};
