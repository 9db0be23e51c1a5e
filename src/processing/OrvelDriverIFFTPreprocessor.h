#pragma once

#include "OrvelDriverIPreprocessor.h"
#include "OrvelDriverInterpolator.h"

#include <fftw3.h>

// Replaces a scan by its inverse discrete Fourier transform, scaled by 1/N,
// in single precision on a measured plan; by default the scan is first
// resampled from wavelength to wavenumber. The transform has the scan's
// length N: no window, no zero padding.
class OrvelDriverIFFTPreprocessor : public OrvelDriverIPreprocessor
{
public:
    explicit OrvelDriverIFFTPreprocessor(bool interpolate);
    OrvelDriverIFFTPreprocessor(const OrvelDriverIDocumentView& document, bool interpolate);
    ~OrvelDriverIFFTPreprocessor() override;

    OrvelDriverIFFTPreprocessor(const OrvelDriverIFFTPreprocessor&) = delete;
    OrvelDriverIFFTPreprocessor& operator=(const OrvelDriverIFFTPreprocessor&) = delete;

    // Plans the transform for the camera's pixel count and the document's wavelengths.
    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document, int cameraNumber) override;
    void preprocess(CT<std::complex<double>>::Vector& data) override;
    // Reads the source scan straight into the transform, without a copy.
    void preprocessInto(const CT<std::complex<double>>::Vector& source,
                        CT<std::complex<double>>::Vector& target) override;
    // Refreshes the resampling from the document's wavelengths; the plan stays.
    USBResult updateSettings(const OrvelDriverIDocumentView& document) override;

    // Sets up the transform of length n and the resampling.
    USBResult forceSettings(double lambdaMin, double lambdaMax, int n);

    int getN() const;
    bool isInterpolating() const;

private:
    USBResult setInterpolator(double lambdaMin, double lambdaMax);
    // Throws OrvelDriverCalculationException when a scan of this length
    // cannot be transformed.
    void checkScan(int pixelCount) const;
    void transform(const std::complex<double>* source, std::complex<double>* target);
    void release();

    int m_N;
    fftwf_complex* m_pIn;
    fftwf_complex* m_pOut;
    fftwf_plan m_plan;
    OrvelDriverInterpolator m_interpolator;
    bool m_interpolate;
};
