#pragma once

#include "OrvelDriverMeasurementPacket.h"
#include "OrvelTraits.h"

class OrvelDriverCalculation;
class OrvelDriverCalibration;

// What calculations, expression nodes and preprocessors read from the driver
// document. The driver document implements it; keeping it this narrow lets
// the calculation engine sit below the devices and the document.
class OrvelDriverIDocumentView
{
public:
    virtual ~OrvelDriverIDocumentView() = default;

    // Pixels per scan of the camera with this script number, for its binning.
    virtual int getCameraPixelCount(int cameraNumber) const = 0;
    virtual OrvelDriverMeasurementPacket getCameraBackground(int cameraNumber) const = 0;
    // A copy: the camera may be loading a new calibration on its own thread.
    virtual OrvelDriverCalibration getCameraCalibration(int cameraNumber) const = 0;
    virtual OrvelTraits::Binning getCameraBinning(int cameraNumber) const = 0;
    virtual bool isCameraReversed(int cameraNumber) const = 0;

    // The process record's process speed.
    virtual int getProcessSpeed() const = 0;
    // Wavelength bounds of the wavelength-to-wavenumber resampling.
    virtual double getLambdaMin() const = 0;
    virtual double getLambdaMax() const = 0;

    // The calculation at this position of the document's list.
    virtual const OrvelDriverCalculation& getCalculation(int index) const = 0;
};
