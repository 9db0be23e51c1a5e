#pragma once

#include "CT.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverCamera.h"
#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverICustomCalculation.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverPD.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverTestMode.h"
#include "OrvelPDDriverProcessSettings.h"
#include "OrvelTraits.h"
#include "Properties.h"
#include "Range.h"
#include "USBIVirtualHub.h"
#include "USBResult.h"

#include <QElapsedTimer>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVector>

#include <memory>

class OrvelDriverISettingsMapper;
class OrvelDriverLEDSettings;
class OrvelDriverThreadContext;
class QSettings;

class OrvelDriverDocumentTraits
{
public:
    enum Property
    {
        // Wavelength bounds of the wavelength-to-wavenumber resampling.
        LambdaMin = 0,
        LambdaMax = 1,
        // Statistics of the last run, written when it ends.
        MeasurementDuration = 2, // seconds
        ScanRate = 3,            // measurement steps per second
        CompressionRatio = 4     // streamed bytes over what uncompressed streams would have taken
    };
};

// One measurement set-up: its cameras and PD modules by script number, its
// acquisition settings, its calculations (held by the packet processor), and
// what is done with them: connecting, calibrating, capturing backgrounds and
// running measurements.
//
// Ownership: the document owns its settings records and the processor by
// value, shares its devices with whoever added them, and owns the thread
// context that it hands to the processor and to every device it is given.
//
// Threads: every operation runs on the caller's thread, one at a time; the
// document takes no lock. The devices' protocol workers and the cameras'
// consumer threads report into the thread context. While a capture, a
// calibration or an inline run is in progress the caller is inside the
// document; while a run started with runCalculationsOnThread is in progress
// (until its callback's completed) the host leaves the document alone, except
// to destroy it, which ends the run first.
//
// Every wait is bounded by what the work legitimately takes (see
// OrvelDriverRunTiming) and ends with an error that names the device.
class OrvelDriverDocument : public OrvelDriverDocumentTraits,
                            public Properties<OrvelDriverDocumentTraits>,
                            public OrvelDriverIDocumentView
{
public:
    // A host's hook into the document's waiting loops: called after every
    // pause of a loop that waits for cameras to finish a calibration
    // download or a background capture.
    class ITimeslice
    {
    public:
        virtual ~ITimeslice() = default;
        virtual void onTimeslice() = 0;
    };

    OrvelDriverDocument();
    // Ends a threaded run still in progress, disconnects every device, and
    // deletes the thread context only once no device thread can report into
    // it any more.
    ~OrvelDriverDocument() override;

    OrvelDriverDocument(const OrvelDriverDocument&) = delete;
    OrvelDriverDocument& operator=(const OrvelDriverDocument&) = delete;

    // ---- Settings records ---------------------------------------------------
    OrvelDriverDelaySettings& getDelaySettings();
    const OrvelDriverDelaySettings& getDelaySettings() const;
    OrvelDriverProcessSettings& getProcessSettings();
    const OrvelDriverProcessSettings& getProcessSettings() const;
    OrvelPDDriverProcessSettings& getPDProcessSettings();
    OrvelDriverTestMode& getTestMode();
    // Trigger source 2: every scan waits for the external trigger input, so
    // runs and background captures wait for their scans without a limit.
    bool waitsForExternalTrigger() const;

    // ---- Devices --------------------------------------------------------------
    // Hands the device the virtual hub and the thread context and stores it
    // under the number, replacing a device stored there. Not null.
    void addCamera(int number, CT<OrvelDriverCamera>::Ptr camera);
    void addPD(int number, CT<OrvelDriverPD>::Ptr pd);
    bool hasCamera(int number) const;
    bool hasPD(int number) const;
    // Whether a device's serial number matches (an instance wildcard on
    // either side matches any instance).
    bool hasCamera(const QString& serial) const;
    bool hasPD(const QString& serial) const;
    // The number must be present (callers check with hasCamera / hasPD).
    CT<OrvelDriverCamera>::Ptr getCamera(int number) const;
    CT<OrvelDriverPD>::Ptr getPD(int number) const;
    QVector<int> getCameraNumbers() const override;
    QVector<int> getPDNumbers() const override;
    QVector<CT<OrvelDriverCamera>::Ptr> getCameras() const;
    QVector<CT<OrvelDriverPD>::Ptr> getPDs() const;
    // Devices added from now on search this hub after the USB bus.
    void setVirtualHub(CT<USBIVirtualHub>::Ptr hub);

    // ---- Device state -----------------------------------------------------------
    // Waits for the request queues, then closes every camera and PD module,
    // each also when something before it threw.
    void disconnectFromDevices();
    // Waits until no camera or PD module has a request waiting. Bounded: a
    // device whose queue does not drain in time gives an error naming it.
    USBResult waitForDeviceQueues();
    // Whether the first camera received a scan in the last run.
    bool wasMeasurementRun() const;
    // The processing loop has ended: stops every device and stores the run's
    // statistics. Called by the processor on the loop's thread.
    void onRunCompleted() override;

    // ---- Calculations -------------------------------------------------------------
    void addCalculation(const OrvelDriverCalculation& calculation);
    const QVector<OrvelDriverCalculation>& getCalculations() const;
    // The index must be below the calculation count.
    const OrvelDriverCalculation& getCalculation(int index) const override;
    // The name must be present (callers check with hasCalculation).
    int getCalculationIndex(const QString& name) const;
    bool hasCalculation(const QString& name) const;
    bool usesAUXGating() const;
    void setCalculationScanDumbFile(int index, const QString& path);
    void addCustomCalculation(CT<OrvelDriverICustomCalculation>::Ptr calculation);
    void setProgessTrackingEnabled(bool enabled);
    int getMaxKeptScanCount() const;
    // How long a device the next measurement step waits for may stay silent,
    // in milliseconds (negative: no limit); the run never waits less than
    // getMinimumScanTimeout.
    void setTimeout(int milliseconds);

    // ---- Connection -----------------------------------------------------------------
    // Connects every camera, then every PD module, in number order, reads the
    // cameras' sensor configurations, starts their protocols and hands the
    // camera information to preprocessors and calculations. The first
    // failure is returned after every device has been disconnected again.
    USBResult connectToDevices();

    // ---- Capabilities of the set-up (meaningful once connected) ------------------------
    bool supportsClockSpeed() const;
    bool supportsTriggerFrequency() const;
    bool supportsPortInversion() const;
    bool supportsCycleOutModes() const;
    Range<int> getIntegrationTimeRange() const;
    Range<double> getTriggerFrequencyRange() const;
    int getMaximumHWAveraging() const;
    QSet<OrvelTraits::Averaging> getSupportedHWAveraging() const;
    QSet<OrvelTraits::TriggerSource> getSupportedTriggerSources() const;
    QSet<OrvelTraits::IntegrationtMode> getSupportedIntegrationModes() const;
    QSet<OrvelTraits::PortOutMode> getSupportedSyncOutModes() const;
    QSet<OrvelTraits::PortOutMode> getSupportedAuxOutModes() const;
    QSet<OrvelTraits::Resolution> getSupportedResolutions() const;

    // ---- Validation, calibration, capture and runs ---------------------------------------
    // False with `message` replaced when the set-up cannot run.
    bool validateSettings(QString& message) const;
    // Takes the aux-out mode that aux gating needs and refreshes every
    // camera-wide preprocessor and every calculation from the settings; the
    // first failure is returned, after every one was refreshed.
    USBResult updateSettings();
    // Has every camera download its calibration; the merged result.
    USBResult retrieveCalibrations(ITimeslice* hook);
    // One background scan per camera, the master last; the process record is
    // left as it was. The merged result. What throws (memory running out)
    // reaches the caller with the record restored and every camera's
    // capture ended.
    USBResult captureBackgrounds(OrvelDriverISettingsMapper* mapper, ITimeslice* hook);
    // One whole run, processed on the caller's thread; the merged result.
    // Whatever fails once the devices start (memory running out included)
    // ends the run as a device error does: every device is told the run
    // ended, and the next run or capture may start at once.
    // Either form is refused ("still running") while a run is in progress,
    // and also when the thread of the last threaded run has not left its
    // completed report within OrvelDriverPacketProcessor's bound (a report
    // that waits for the thread starting the next run, say).
    USBResult runCalculationsInline(OrvelDriverISettingsMapper* mapper);
    // Starts a run processed on the processor's thread and returns; the end
    // is reported through the callback on that thread. The mapper must stay
    // valid until then. A refused start is reported through the callback at
    // once, on the caller's thread.
    void runCalculationsOnThread(OrvelDriverISettingsMapper* mapper,
                                 OrvelDriverPacketProcessor::ICallback* callback);

    // ---- Offered to a host -----------------------------------------------------------------
    // Moves the process record onto what the connected cameras support.
    void matchSettings();
    void commitCameraSettings(OrvelDriverISettingsMapper* mapper);
    void commitLEDSettings(const OrvelDriverLEDSettings& settings);
    void saveToGlobalSettings(QSettings& settings) const;
    void loadFromGlobalSettings(QSettings& settings);
    // Only for a set-up of exactly one camera.
    USBResult runUSBCommsTest(const QString& path);
    // Inverse-FFT throughput on this machine, with and without resampling.
    QString testIFFTPerformance();

    // ---- What the calculation engine reads (OrvelDriverIDocumentView) ----------------------
    // An absent camera number reads as a camera without pixels, background or
    // calibration.
    int getCameraPixelCount(int cameraNumber) const override;
    OrvelDriverMeasurementPacket getCameraBackground(int cameraNumber) const override;
    OrvelDriverCalibration getCameraCalibration(int cameraNumber) const override;
    OrvelTraits::Binning getCameraBinning(int cameraNumber) const override;
    bool isCameraReversed(int cameraNumber) const override;
    int getProcessSpeed() const override;
    double getLambdaMin() const override;
    double getLambdaMax() const override;
    QSet<int> getPDEnabledChannels(int pdNumber) const override;
    // Twice one output scan with the process and delay records, and what the
    // transport and the host's threads may add, in milliseconds.
    int getMinimumScanTimeout() const override;
    int getRunStartAllowance() const override;

private:
    // Steps 1 to 7 of a run, shared by both forms: refreshes the settings,
    // prepares the processor and starts the devices, the master last. Once
    // the hand-off is open the processing loop must run (it closes it): what
    // throws from then on goes into the thread context, where the loop finds
    // it at its first turn. False, with nothing done, when the processor
    // cannot take a new run; an exception before the processor was prepared
    // (memory running out) leaves nothing started and reaches the caller.
    bool startRun(OrvelDriverISettingsMapper* mapper);
    // Starts the devices of a prepared run, the master last.
    void startDevices(OrvelDriverISettingsMapper* mapper);
    // The capture itself; the caller restores `kept` and stops every camera
    // when it throws.
    USBResult captureEveryBackground(OrvelDriverISettingsMapper* mapper, ITimeslice* hook,
                                     const OrvelDriverProcessSettings& kept);
    USBResult runningError() const;
    CT<OrvelDriverCamera>::Ptr findMaster() const;
    // Waits until the thread context holds no busy camera, calling the hook
    // after every pause; a camera still busy after timeoutMs is reported
    // with `what` and freed, and its number returned. A negative timeoutMs
    // waits without limit until an error is in the thread context; the
    // cameras still busy then are returned.
    QSet<int> waitWhileBusy(ITimeslice* hook, int timeoutMs, const QString& what);
    // Waits for the request queues of these cameras, then of every PD module
    // when `withPDs`; an error naming the first device still busy when the
    // bound has passed.
    USBResult waitForQueues(const QVector<int>& cameraNumbers, bool withPDs);
    // Whether the master's internal trigger frequency may pace the run.
    bool pacesWithInternalTrigger() const;
    QString cameraName(int number) const;
    QString pdName(int number) const;
    // After a run that ended on an error: every camera's stream channel is
    // cleared of what the camera sent before its Stop.
    void settleCamerasAfterFailedRun();
    // The run's duration, scan rate and compression ratio, into the
    // document's properties.
    void storeRunStatistics();

    OrvelDriverDelaySettings m_delaySettings;
    OrvelDriverProcessSettings m_processSettings;
    OrvelPDDriverProcessSettings m_pdProcessSettings;
    OrvelDriverTestMode m_testMode;
    QMap<int, CT<OrvelDriverCamera>::Ptr> m_cameras;
    QMap<int, CT<OrvelDriverPD>::Ptr> m_PDs;
    OrvelDriverPacketProcessor m_processor;
    // Deleted by the destructor once no device thread can reach it.
    std::unique_ptr<OrvelDriverThreadContext> m_pThreadContext;
    CT<USBIVirtualHub>::Ptr m_virtualHub;
    QElapsedTimer m_runTimer;
};
