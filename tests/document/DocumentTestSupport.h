#pragma once

// The document's tests run whole set-ups against emulated cameras and PD
// modules on the simulated bus: a fixture with a clean bus, device time a
// hundred times faster than real time and a watchdog over every test, helpers
// that plug an emulated device and add the matching driver to the document,
// and a virtual hub that records when a device searched for its module.

#include "TestWatchdog.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverCamera.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverDefaultSettingsMapper.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverPD.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "SimBridge.h"
#include "SimBus.h"
#include "SimCameraDevice.h"
#include "SimEmulation.h"
#include "SimPdDevice.h"
#include "SimProcessRecord.h"
#include "SimSensorConfiguration.h"
#include "USBIVirtualHub.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace doctest {

using OT = OrvelTraits;
using P = OrvelDriverProcessSettings;
using Complex = std::complex<double>;
using namespace std::chrono_literals;

using ::Watchdog;

// Records each time a device asked it for devices, in one order shared by
// all hubs, and offers none.
class RecordingHub : public USBIVirtualHub
{
public:
    explicit RecordingHub(std::shared_ptr<std::vector<std::string>> order, std::string name)
        : m_order(std::move(order))
        , m_name(std::move(name))
    {}

    QVector<CT<USBDevice>::Ptr> getDevices() const override
    {
        m_order->push_back(m_name);
        return {};
    }

private:
    std::shared_ptr<std::vector<std::string>> m_order;
    std::string m_name;
};

// What the message of every failed run ends with.
const char* const s_advice = "\nCheck the camera settings and connections.\nTry resetting the devices, when "
                             "the measurement fails repeatedly.";

inline USBSerialNumber serial(const std::string& text)
{
    return USBSerialNumber(QString::fromStdString(text));
}

inline std::string text(const USBResult& result)
{
    return result.getDescription().toStdString();
}

// An (18,1) camera with firmware 6 and the 1024-pixel sensor.
inline sim::CameraDevice::Config camera18(int instance, bool syncMaster = false)
{
    sim::CameraDevice::Config config;
    config.deviceId = 18;
    config.deviceVersion = 1;
    config.firmwareMajor = 6;
    config.instance = instance;
    config.sensorType = 3;
    config.syncMaster = syncMaster;
    return config;
}

inline sim::CameraDevice::Config cameraModel(int deviceId, int firmwareMajor, int instance)
{
    sim::CameraDevice::Config config;
    config.deviceId = deviceId;
    config.deviceVersion = 1;
    config.firmwareMajor = std::uint16_t(firmwareMajor);
    config.instance = instance;
    config.sensorType = 1;
    return config;
}

// The record the emulated camera holds, as it reads it.
inline sim::ProcessRecord heldRecord(const sim::CameraDevice& camera)
{
    const auto record = sim::ProcessRecord::read(camera.config().deviceId, camera.config().deviceVersion,
                                                 camera.config().firmwareMajor, camera.processRecord());
    EXPECT_TRUE(record.has_value());
    return record ? *record : sim::ProcessRecord::powerOn(18, 1, 6);
}

// Frames the emulated device received with this code, in order.
inline std::vector<sim::CommandRecord> received(const sim::DeviceFirmware& device, std::uint8_t code)
{
    return device.commands(code);
}

inline CT<OrvelDriverICalculationNode>::Ptr cameraNode(int number)
{
    return std::make_shared<OrvelDriverCameraCalculationNode>(number);
}

inline CT<OrvelDriverICalculationNode>::Ptr magnitude(CT<OrvelDriverICalculationNode>::Ptr child)
{
    return std::make_shared<OrvelDriverMagnitudeCalculationNode>(std::move(child));
}

inline OrvelDriverCalculation keepingCalculation(CT<OrvelDriverICalculationNode>::Ptr root,
                                                 const QString& name,
                                                 OrvelDriverCalculation::GatingInfo gating = {})
{
    return OrvelDriverCalculation(std::move(root), name, gating, true);
}

// A clean bus, fast device time and a watchdog for every test; the document
// and its drivers go before the bus is emptied.
class EmulatedSetUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_watchdog = std::make_unique<Watchdog>(100s);
        sim::Bus::instance().reset();
        sim::Emulation::reset();
        sim::Emulation::setTimeScale(0.01);
        m_order = std::make_shared<std::vector<std::string>>();
    }

    void TearDown() override
    {
        m_document.reset();
        sim::Bus::instance().reset();
        sim::Emulation::reset();
        m_watchdog.reset();
    }

    OrvelDriverDocument& document()
    {
        if (!m_document)
            m_document = std::make_unique<OrvelDriverDocument>();
        return *m_document;
    }

    // A fresh document in place of the current one (which disconnects).
    OrvelDriverDocument& newDocument()
    {
        m_document.reset();
        return document();
    }

    // The driver of the emulated camera with this serial number, added under
    // `number`; each device searches its own recording hub.
    CT<OrvelDriverCamera>::Ptr addCamera(int number, const std::string& serialText, bool master,
                                         OT::Binning binning = OT::Binning_none)
    {
        auto camera = std::make_shared<OrvelDriverCamera>(master, false, binning);
        camera->setSerialNumber(serial(serialText), number);
        document().setVirtualHub(std::make_shared<RecordingHub>(m_order, "camera " + std::to_string(number)));
        document().addCamera(number, camera);
        return camera;
    }

    CT<OrvelDriverCamera>::Ptr addCamera(int number, const sim::CameraDevice& device, bool master,
                                         OT::Binning binning = OT::Binning_none)
    {
        return addCamera(number, device.serialNumber(), master, binning);
    }

    CT<OrvelDriverPD>::Ptr addPD(int number, const sim::PdDevice& device,
                                 const QSet<OrvelDriverPD::Channel>& channels = {OrvelDriverPD::PD1,
                                                                                 OrvelDriverPD::PD2})
    {
        auto pd = std::make_shared<OrvelDriverPD>(channels, QSet<OrvelDriverPD::Channel>());
        pd->setSerialNumber(serial(device.serialNumber()), number);
        document().setVirtualHub(std::make_shared<RecordingHub>(m_order, "pd " + std::to_string(number)));
        document().addPD(number, pd);
        return pd;
    }

    void connect()
    {
        const USBResult result = document().connectToDevices();
        ASSERT_TRUE(result.isValid()) << text(result);
    }

    // Connects and downloads the calibrations.
    void connectAndCalibrate()
    {
        ASSERT_NO_FATAL_FAILURE(connect());
        const USBResult result = document().retrieveCalibrations(nullptr);
        ASSERT_TRUE(result.isValid()) << text(result);
    }

    USBResult run(int scans)
    {
        document().getProcessSettings().setProperty(P::ScanCount, scans);
        OrvelDriverDefaultSettingsMapper mapper(&document());
        return document().runCalculationsInline(&mapper);
    }

    USBResult capture()
    {
        OrvelDriverDefaultSettingsMapper mapper(&document());
        return document().captureBackgrounds(&mapper, nullptr);
    }

    std::vector<std::string> searchOrder() const { return *m_order; }

private:
    std::unique_ptr<Watchdog> m_watchdog;
    std::unique_ptr<OrvelDriverDocument> m_document;
    std::shared_ptr<std::vector<std::string>> m_order;
};

} // namespace doctest
