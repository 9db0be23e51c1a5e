#pragma once

// The host side of the camera-driver tests: a fixture over the simulated bus,
// a document view and a settings mapper as small as the camera needs, a
// calculation that records what the processor received, and preprocessors
// whose effect a test can see.

#include <gtest/gtest.h>

#include <QVector>

#include <memory>
#include <string>
#include <vector>

#include "OrvelDriverCalculation.h"
#include "OrvelDriverCamera.h"
#include "OrvelDriverDelaySettings.h"
#include "OrvelDriverICustomCalculation.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverISettingsMapper.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverProcessSettings.h"
#include "OrvelDriverThreadContext.h"
#include "SimBus.h"
#include "SimCameraDevice.h"
#include "SimEmulation.h"
#include "TransportTestUtil.h"

namespace cameratest {

using Bytes = std::vector<std::uint8_t>;

// Every wait of these tests ends after this long and fails the test.
constexpr int WatchdogMs = 10000;

inline QString serialText(int id, int version, int instance = 1)
{
    return QString::fromStdString(sim::CameraDevice::serialFor(id, version, instance));
}

inline Bytes toBytes(const CT<unsigned char>::Vector& data)
{
    return Bytes(data.begin(), data.end());
}

// The document as the camera and its preprocessors see it: one or more
// cameras, by number; the end of a run stops them, as the document does.
class CameraDocumentView : public OrvelDriverIDocumentView
{
public:
    QMap<int, OrvelDriverCamera*> cameras;
    int processSpeed = 0;

    int getCameraPixelCount(int n) const override { return cameras.value(n)->getPixelCount(); }
    OrvelDriverMeasurementPacket getCameraBackground(int n) const override
    {
        return cameras.value(n)->getBackground();
    }
    OrvelDriverCalibration getCameraCalibration(int n) const override
    {
        return cameras.value(n)->getCalibration();
    }
    OrvelTraits::Binning getCameraBinning(int n) const override { return cameras.value(n)->getBinning(); }
    bool isCameraReversed(int n) const override { return cameras.value(n)->isReversed(); }
    int getProcessSpeed() const override { return processSpeed; }
    double getLambdaMin() const override { return 1.0; }
    double getLambdaMax() const override { return 2.0; }
    const OrvelDriverCalculation& getCalculation(int) const override
    {
        static const OrvelDriverCalculation none;
        return none;
    }
    QVector<int> getCameraNumbers() const override { return cameras.keys().toVector(); }
    QVector<int> getPDNumbers() const override { return {}; }
    QSet<int> getPDEnabledChannels(int) const override { return {}; }
    int getMinimumScanTimeout() const override { return 0; }
    void onRunCompleted() override
    {
        for (OrvelDriverCamera* camera : cameras)
            camera->calculationsCompleted();
    }
};

// The settings of one capture or run: the process record's fields a test
// sets, plus scan count and process speed.
class CameraMapper : public OrvelDriverISettingsMapper
{
public:
    int scanCount = 1;
    int processSpeed = 0;
    int integrationTime = 10;
    int averaging = 0;

    OrvelDriverProcessSettings mapProcessSettings(OrvelDriverCamera*) override
    {
        OrvelDriverProcessSettings settings;
        settings.setProperty(OrvelDriverProcessSettings::ScanCount, scanCount);
        settings.setProperty(OrvelDriverProcessSettings::ProcessSpeed, processSpeed);
        settings.setProperty(OrvelDriverProcessSettings::IntegrationTime, integrationTime);
        settings.setProperty(OrvelDriverProcessSettings::Averaging, averaging);
        return settings;
    }
    OrvelDriverDelaySettings mapDelaySettings(OrvelDriverCamera*) override
    {
        return OrvelDriverDelaySettings();
    }
    int getScanCount() override { return scanCount; }
    int getProcessSpeed() override { return processSpeed; }
};

// Keeps every packet the processor received from one camera.
class PacketRecorder : public OrvelDriverICustomCalculation
{
public:
    explicit PacketRecorder(int cameraNumber)
        : m_cameraNumber(cameraNumber)
    {}

    QVector<OrvelDriverMeasurementPacket> packets;

    void update(const OrvelDriverIDocumentView&) override {}
    void init(int) override { packets.clear(); }
    bool processMeasurement(OrvelDriverCalculationContext& context, QString&, int) override
    {
        packets.append(context.packets.value(m_cameraNumber));
        return true;
    }
    void finalise(bool) override {}

private:
    int m_cameraNumber;
};

// value * factor + offset on every pixel: a transform whose place in a list
// shows in the result.
class LinearPreprocessor : public OrvelDriverIPreprocessor
{
public:
    LinearPreprocessor(double factor, double offset)
        : m_factor(factor)
        , m_offset(offset)
    {}

    USBResult applyCameraInfo(const OrvelDriverIDocumentView&, int) override { return USBResult(); }
    void preprocess(CT<std::complex<double>>::Vector& data) override
    {
        for (std::complex<double>& value : data)
            value = value * m_factor + m_offset;
    }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override { return USBResult(); }

private:
    double m_factor;
    double m_offset;
};

// Resets the simulated bus and the emulation around every test; cameras are
// destroyed (and so disconnected) before the bus goes.
class CameraFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
        sim::Emulation::setTimeScale(0.001);
    }

    void TearDown() override
    {
        m_cameras.clear();
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }

    OrvelDriverCamera* makeCamera(const QString& serial, int number = 1, bool master = true,
                                  OrvelTraits::Binning binning = OrvelTraits::Binning_none,
                                  bool reversed = false)
    {
        m_cameras.push_back(std::make_unique<OrvelDriverCamera>(master, reversed, binning));
        OrvelDriverCamera* camera = m_cameras.back().get();
        camera->setSerialNumber(USBSerialNumber(serial), number);
        camera->setThreadContext(&context);
        view.cameras.insert(number, camera);
        return camera;
    }

    // The document's connection steps for one camera; the first failure.
    USBResult connect(OrvelDriverCamera* camera)
    {
        USBResult result = camera->connectToCamera();
        if (!result.isValid())
            return result;
        result = camera->configureUSB();
        if (!result.isValid())
            return result;
        camera->downloadInfo();
        camera->startProtocols();
        if (!waitForQueue(camera))
            return USBResult(QStringLiteral("request queue did not drain"), USBResult::Error);
        result = camera->checkCameraInfo();
        if (!result.isValid())
            return result;
        return camera->applyCameraInfo(view);
    }

    static bool waitForQueue(OrvelDriverCamera* camera)
    {
        return usbtest::waitFor([camera] { return camera->isRequestQueueEmpty(); }, WatchdogMs);
    }

    bool waitUntilFree()
    {
        return usbtest::waitFor([this] { return !context.isBusy(); }, WatchdogMs);
    }

    // The calibration download as the document runs it.
    USBResult calibrate(OrvelDriverCamera* camera)
    {
        context.clear();
        camera->retrieveCalibration();
        EXPECT_TRUE(waitUntilFree()) << "calibration download did not end";
        return context.getNettResult();
    }

    // One whole inline run of one camera through the real packet processor.
    USBResult run(OrvelDriverCamera* camera, CameraMapper& mapper, PacketRecorder* recorder = nullptr)
    {
        OrvelDriverPacketProcessor processor;
        processor.setThreadContext(&context);
        processor.setTimeout(WatchdogMs);
        std::shared_ptr<PacketRecorder> owned;
        if (recorder) {
            owned = std::shared_ptr<PacketRecorder>(recorder, [](PacketRecorder*) {});
            processor.addCustomCalculation(owned);
        }
        processor.initRun(&view);
        camera->runCalculation(&mapper, &processor);
        processor.runInline(mapper.getScanCount());
        return processor.getResult();
    }

    OrvelDriverThreadContext context;
    CameraDocumentView view;

private:
    std::vector<std::unique_ptr<OrvelDriverCamera>> m_cameras;
};

} // namespace cameratest
