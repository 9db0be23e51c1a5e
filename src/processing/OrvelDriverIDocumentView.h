#pragma once

#include "OrvelDriverMeasurementPacket.h"
#include "OrvelTraits.h"

#include <QSet>
#include <QVector>

class OrvelDriverCalculation;
class OrvelDriverCalibration;

// What calculations, expression nodes, preprocessors and the packet processor
// read from the driver document. The driver document implements it; keeping
// it this narrow lets the calculation engine sit below the devices and the
// document.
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

    // What the packet processor reads when it prepares a run (initRun, on the
    // caller's thread, before any device is started) and what it calls when
    // the run has ended.

    // Script numbers of the cameras and of the PD modules, ascending.
    virtual QVector<int> getCameraNumbers() const = 0;
    virtual QVector<int> getPDNumbers() const = 0;
    // The enabled channels of a PD module: 0 for the first, 1 for the second.
    virtual QSet<int> getPDEnabledChannels(int pdNumber) const = 0;
    // The least time in milliseconds the run's settings may legitimately
    // leave between two output scans, with a margin; the scan time-out never
    // waits less. 0 when the settings set no minimum.
    virtual int getMinimumScanTimeout() const = 0;
    // Milliseconds a device may take beyond the time-out before its first
    // item of a run: its start commands answered and the first data through
    // the transport. 0 by default.
    virtual int getRunStartAllowance() const { return 0; }
    // The processing loop has ended and the calculations are finalised: stop
    // the devices and store the run's statistics. Called once per run on the
    // loop's thread (the caller's thread for an inline run).
    virtual void onRunCompleted() = 0;
};
