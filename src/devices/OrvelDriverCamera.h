#pragma once

#include <QFile>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <vector>

#include "CT.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverCameraIDecoder.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverCommRequest.h"
#include "OrvelDriverDataBlock.h"
#include "OrvelDriverFlashPage.h"
#include "OrvelDriverIPreprocessor.h"
#include "OrvelDriverMeasurementPacket.h"
#include "OrvelDriverSensorConfiguration.h"
#include "OrvelTraits.h"
#include "Range.h"
#include "USBDriver.h"
#include "USBFirmwareVersion.h"
#include "USBIProtocol.h"
#include "USBIVirtualHub.h"
#include "USBPacketProtocol.h"
#include "USBResult.h"
#include "USBSerialNumber.h"

class OrvelDriverIDocumentView;
class OrvelDriverISettingsMapper;
class OrvelDriverLEDSettings;
class OrvelDriverPacketProcessor;
class OrvelDriverTestMode;
class OrvelDriverThreadContext;

// The driver of one line-scan camera: finds and opens its device, reads its
// sensor configuration and calibration, captures a background and streams
// the scans of a run to the packet processor.
//
// A camera has two packet protocols, both with the camera as direct packet
// handler: protocol 0 on the command channel (on a single-channel bridge
// also the scan stream) and protocol 1 on the stream channel of a
// two-channel bridge. During a run the protocol workers only queue the raw
// streams, at the camera's pace and up to the run's scan count however far
// processing falls behind; the camera's own thread (run) time-stamps,
// decodes and preprocesses them and hands each scan to the processor.
//
// Threads:
// - The owner's thread (the document's): every public operation except the
//   callbacks. One call at a time; the document calls the connection steps
//   in the order connectToCamera, configureUSB, downloadInfo, (queues
//   drained), checkCameraInfo, startProtocols, applyCameraInfo,
//   retrieveCalibration.
// - The protocol workers: handlePackage, handleDataStream and handleSocket
//   are serialised by the handler lock, since they share the reply and
//   capture state. handleError takes no camera lock: the protocol calls it
//   under its own lock, while handlePackage holds the handler lock when it
//   queues follow-ups (which takes the protocol's), so taking the handler
//   lock there could deadlock; it only touches the thread context, which
//   guards itself. isDataStream takes none either: it reads no state. The
//   workers follow USBIProtocol's rules: they queue follow-up requests but
//   never wait for a protocol.
// - The consumer thread (run), between runCalculation and
//   calculationsCompleted.
// An allocation that fails on a protocol worker or the consumer thread fails
// the run (or capture, or download) with the out-of-memory error in the
// thread context, as a device error does; the threads go on.
// Lock order: handler lock, then queue lock or background lock, then the
// thread context's or the processor's activity lock. The consumer thread
// holds no camera lock while it preprocesses a scan or hands it on, so a full
// hand-off slot stalls only it.
class OrvelDriverCamera : public QThread,
                          public USBIProtocol::IDirectPacketHandler,
                          public USBIProtocol::IDirectStreamHandler
{
public:
    // Baud rate every camera model is opened with.
    static constexpr int BaudRate = 500000;
    // How long calculationsCompleted waits for the consumer thread. The
    // thread ends at its next turn once the processor has closed its
    // hand-off (which it does before it tells the devices the run ended).
    static constexpr int ConsumerJoinTimeoutMs = 10000;
    // How long the USB comms test waits without receiving a byte.
    static constexpr int DefaultCommsTestIdleTimeoutMs = 10000;
    // Bytes the USB comms test collects.
    static constexpr int CommsTestByteCount = 0x4000000;

    OrvelDriverCamera(bool master, bool reversed, OrvelTraits::Binning binning);
    // Does not send commands; the document ends runs and disconnects first.
    // Waits for a consumer thread still running.
    ~OrvelDriverCamera() override;

    OrvelDriverCamera(const OrvelDriverCamera&) = delete;
    OrvelDriverCamera& operator=(const OrvelDriverCamera&) = delete;

    // ---- Identity and set-up (owner's thread) --------------------------------
    // The serial number must be valid (the script reader checks it).
    void setSerialNumber(const USBSerialNumber& serial, int number);
    USBSerialNumber getSerialNumber() const;
    int getNumber() const;
    void setThreadContext(OrvelDriverThreadContext* context);
    void setVirtualHub(CT<USBIVirtualHub>::Ptr hub);

    // ---- Connection (owner's thread) -----------------------------------------
    // Searches the bus (then the virtual hub) for a free device of this
    // camera and opens it. Identity, firmware and decoder are known after a
    // valid result, and the device is marked held in the process until
    // disconnectFromCamera. Devices are examined one at a time
    // (OrvelDriverDeviceSearch): searches on other threads go on meanwhile,
    // and one that reaches a device this one is examining waits for it.
    USBResult connectToCamera();
    // Clears the protocol queues, detaches the sockets and closes the device.
    void disconnectFromCamera();
    bool isConnected() const;
    // Tells the camera its stream block size (where the model takes one) and
    // gives the stream channel its block size. A model that streams through
    // a FIFO channel on a bridge without one cannot run: an error.
    USBResult configureUSB();
    // Queues the sensor-configuration read where the model has one,
    // otherwise builds the camera information at once.
    void downloadInfo();
    // After the request queues have drained: whether the camera information
    // is usable. An error when the sensor configuration could not be read,
    // was malformed or describes no usable sensor, or when configureUSB
    // failed; the connection must then fail.
    USBResult checkCameraInfo() const;
    // Starts the protocol workers on a drained stream channel, so that the
    // connection does not begin with what the camera held back for an
    // earlier one.
    void startProtocols();
    // Hands the camera information to the camera-wide preprocessors and
    // resets the calibration to neutral values. The first failing
    // preprocessor's result, or an error when the information is unusable.
    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document);
    // Downloads the calibration from flash. Marks the camera busy in the
    // thread context until the download ends; errors go there too. A model
    // without flash commands keeps neutral values and is never marked busy.
    void retrieveCalibration();
    // True when no device is open.
    bool isRequestQueueEmpty() const;

    // ---- Configuration --------------------------------------------------------
    // A copy: the download writes it on a protocol worker.
    OrvelDriverCalibration getCalibration() const;
    void setCalibration(const OrvelDriverCalibration& calibration);
    QVector<CT<OrvelDriverIPreprocessor>::Ptr> getPreprocessors() const;
    // Camera-wide preprocessors, applied in list order to every scan. Only
    // while no run or capture is going.
    void addPreprocessor(CT<OrvelDriverIPreprocessor>::Ptr preprocessor);
    bool isMaster() const;
    bool isReversed() const;
    OrvelTraits::Binning getBinning() const;
    // Stores the binning and resets the background.
    void setBinning(OrvelTraits::Binning binning);

    OrvelDriverCameraInfo getCameraInfo() const;
    OrvelDriverSensorConfiguration getSensorConfiguration() const;
    USBFirmwareVersion getFirmwareVersion() const;

    // ---- Capabilities: need an opened device ---------------------------------
    bool supportsClockSpeed() const;
    bool supportsTriggerFrequency() const;
    bool supportsCycleOutModes() const;
    bool supportsPortInversion() const;
    bool supportsDACTestMode() const;
    QSet<OrvelTraits::IntegrationtMode> getSupportedIntegrationModes() const;
    QSet<OrvelTraits::PortOutMode> getSupportedSyncOutModes() const;
    QSet<OrvelTraits::PortOutMode> getSupportedAuxOutModes() const;
    QSet<OrvelTraits::TriggerSource> getSupportedTriggerSources() const;
    QSet<OrvelTraits::Resolution> getSupportedResolutions() const;
    QSet<OrvelTraits::ADCGain> getSupportedADCGains() const;
    Range<int> getIntegrationTimeRange() const;
    Range<double> getTriggerFrequencyRange() const;
    // ---- Capabilities without a device ----------------------------------------
    OrvelTraits::Averaging getMaximumHWAveraging() const;
    QSet<OrvelTraits::Averaging> getSupportedHWAveraging() const;
    // 0 while the camera information is not known.
    int getPixelCount() const;
    int getFullScaleValue() const;

    // ---- Acquisition (owner's thread) -----------------------------------------
    // Marks the camera busy, writes the mapped settings and starts one scan,
    // which becomes the background (after the camera-wide preprocessors that
    // stand before the background subtraction) and frees the camera. A
    // stream channel that failed earlier is reopened first; when that is not
    // possible the capture fails at once (error in the thread context).
    void captureBackground(OrvelDriverISettingsMapper* mapper);
    // Ends a capture that got no scan: stops the camera and frees it.
    void abortBackgroundCapture();
    void commitCameraSettings(OrvelDriverISettingsMapper* mapper);
    // Prepares the run, starts the consumer thread and the camera. Like a
    // capture, it reopens a failed stream channel or fails at once.
    void runCalculation(OrvelDriverISettingsMapper* mapper, OrvelDriverPacketProcessor* processor);
    // Stops the camera and joins the consumer thread (bounded; an error in
    // the thread context when it does not end in time). The consumer ends
    // also when the Stop cannot be queued; a Stop that found no memory is
    // tried once more after the consumer has ended.
    void calculationsCompleted();
    // After a run that failed, once the camera has answered its Stop: the
    // scans it sent before the Stop and still holds for the host's block
    // credit are read off and dropped, so that the channel is left clean for
    // whatever uses the camera next. Best effort; reports nothing.
    void settleStreamChannel();
    void applyTestMode(const OrvelDriverTestMode& testMode);
    void commitLEDSettings(const OrvelDriverLEDSettings& settings);
    // Collects raw stream data into a file. Ends when the data has arrived,
    // on a read failure, or with an error when no byte arrives for
    // idleTimeoutMs.
    USBResult runUSBCommsTest(const QString& path, int idleTimeoutMs = DefaultCommsTestIdleTimeoutMs);

    // ---- Background and run data -----------------------------------------------
    void resetBackground();
    void setBackground(const OrvelDriverMeasurementPacket& background);
    void setBackground(const QVector<double>& background);
    OrvelDriverMeasurementPacket getBackground() const;
    // The last run's data; complete once calculationsCompleted has returned.
    QVector<double> getTimeStamps() const;
    QVector<unsigned char> getStates() const;
    double getTimeStampFactor() const;
    qint64 getProcessedByteCount() const;
    qint64 getUncompressedByteCount() const;

    // ---- Protocol callbacks (workers) -------------------------------------------
    void handlePackage(const USBIProtocol::RequestPackage& package, USBResult result) override;
    void handleError(USBResult error, const QPointer<QObject>& errorHandler) override;
    void handleDataStream(int packetID, const CT<unsigned char>::Vector& data) override;
    bool isDataStream(int packetID) const override;
    void handleSocket(CT<USBISocket>::Ptr socket) override;

protected:
    // The consumer thread of a run.
    void run() override;

private:
    // Builds and queues one command on the command channel; an error when
    // the model has no such command or no device is open.
    USBResult queueCommand(OrvelDriverCommRequest::Action action,
                           const CT<unsigned char>::Vector& payload = {}, quint32* pRequestID = nullptr);
    // Queues Stop where a device is open, its result in `result`. False when
    // building or queueing it threw (the exception is in the thread context).
    bool queueStop(USBResult& result);
    void addError(const USBResult& result);
    // Inside a catch block: the exception as an error in the thread context.
    void addCaughtException();
    void acquireBusy();
    void releaseBusy();
    QString cameraText() const;
    USBDeviceDescriptor deviceDescriptor() const;
    USBFirmwareVersion deviceFirmware() const;
    // Every stream-carrying channel has a worker that can read it: a worker
    // that ended on a transport error is given its channel again.
    USBResult ensureStreamChannels();
    // A camera stopped while it streamed may still hold scans it sent before
    // the Stop, waiting for block credit in its own buffer, where a purge of
    // the chip does not reach them; they would arrive in the middle of a
    // packet at the stream channel's next read. Grants credit and purges
    // until the camera sends nothing more, for a bounded time. Only while no
    // worker reads the channel; nothing to do on a channel without block
    // credits.
    void drainStreamChannel();
    USBResult identifyOpenedDevice(const CT<USBDevice>::Ptr& device, const QVector<int>& acceptedMajors);

    // Reply handling, under the handler lock.
    void onSensorConfiguration(const CT<unsigned char>::Vector& data);
    void onStartFlashPage(const CT<unsigned char>::Vector& data);
    void onFlashPage(quint32 requestID, const CT<unsigned char>::Vector& data);
    // found: the flash held calibration data (or the download could not tell).
    void finishCalibration(bool found);
    void captureStream(const CT<unsigned char>::Vector& data);
    QVector<CT<OrvelDriverIPreprocessor>::Ptr> preprocessorsBeforeBackgroundSubtraction() const;

    // The consumer thread's work on one stream.
    void consume(const CT<unsigned char>::Vector& stream);
    // Lets go of the raw streams held for the run and takes no more of its
    // streams. Under the queue lock.
    void endRunStreamsLocked();
    // Inside a catch block, when memory ran out for a stream of the run (on
    // a worker or the consumer thread) or its processing threw: the run
    // fails with that error (the out-of-memory error for an allocation), and
    // the camera ends the run's streams and lets go of its spare buffers.
    void dropRunStreams();

    // Set by the owner while no worker or consumer thread uses them.
    USBSerialNumber m_serialNumber;
    USBFirmwareVersion m_firmwareVersion;
    int m_number = 0;
    bool m_master;
    bool m_reversed;
    OrvelTraits::Binning m_binning;
    QVector<CT<OrvelDriverIPreprocessor>::Ptr> m_preprocessors;
    OrvelDriverThreadContext* m_pContext = nullptr;
    CT<USBIVirtualHub>::Ptr m_pVirtualHub;
    CT<USBPacketProtocol>::Ptr m_pProtocol0;
    CT<USBPacketProtocol>::Ptr m_pProtocol1;
    USBDriver m_driver;
    CT<OrvelDriverCameraIDecoder>::Ptr m_pDecoder;
    // The serial text registered as held by this process while connected.
    QString m_heldSerialText;

    // [handler] written by the reply handler, read by the owner once the
    // queues are drained.
    mutable QMutex m_handlerLock;
    OrvelDriverSensorConfiguration m_sensorConfiguration;
    OrvelDriverCameraInfo m_cameraInfo;
    USBResult m_setupResult;
    OrvelDriverCalibration m_calibration;
    OrvelDriverDataBlock m_dataBlock;
    bool m_awaitingStartPage = false;
    bool m_startPageEchoed = true;
    bool m_calibrationRequired = false;
    QSet<quint32> m_requestIDs;
    QVector<OrvelDriverFlashPage> m_flashPages;

    // [background]
    mutable QMutex m_backgroundLock;
    OrvelDriverMeasurementPacket m_background;
    std::atomic<bool> m_capturingBackground{false};

    // [queue] the raw streams of a run, the stop flag and the run's data.
    mutable QMutex m_queueLock;
    std::deque<CT<unsigned char>::Vector> m_rawStreams;
    // Buffers the consumer thread has finished with, for the workers to fill
    // again: in steady state a run allocates nothing per scan, and the
    // protocol keeps reusing its own packet buffer, which is never shared.
    std::vector<CT<unsigned char>::Vector> m_spareStreams;
    // The consumer thread sleeps on this while the queue is empty; the
    // workers wake it only while it sleeps.
    QWaitCondition m_streamQueued;
    bool m_consumerSleeping = false;
    bool m_stop = false;
    // Raw streams the run asked for, and those queued so far: the workers
    // hold no more than the run can use.
    int m_runStreamLimit = 0;
    int m_runStreamsQueued = 0;
    QVector<double> m_timeStamps;
    QVector<unsigned char> m_states;
    // The processor of the run in progress, told of answers and queued
    // streams; null outside a run.
    OrvelDriverPacketProcessor* m_pRunActivity = nullptr;

    // Written by runCalculation before the consumer thread starts; only read
    // by it afterwards.
    OrvelDriverPacketProcessor* m_pProcessor = nullptr;
    OrvelDriverCameraInfo m_runInfo;
    QVector<CT<OrvelDriverIPreprocessor>::Ptr> m_runPreprocessors;
    double m_timeStampFactor = 0.0;
    double m_timeStampCorrection = 0.0;

    // [comms] the USB comms test.
    mutable QMutex m_commsTestLock;
    QFile m_commsDump;
    bool m_commsTestActive = false;
    int m_commsBytesRemaining = 0;
};
