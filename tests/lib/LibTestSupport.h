#pragma once

// The library interface's tests drive OrvelLibDocument through its public
// header only, against emulated cameras and PD modules on the simulated bus:
// a fixture with a clean bus, device time a hundred times faster than real
// time and a watchdog over every test, helpers that plug the emulated
// devices a set-up needs, write a script file, and check a thrown
// OrvelLibException.

#include "TestWatchdog.h"
#include "OrvelLibDocument.h"

#include "SimBus.h"
#include "SimCameraDevice.h"
#include "SimEmulation.h"
#include "SimPdDevice.h"
#include "SimProcessRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace libtest {

using Doc = OrvelLibDocument;
using Ex = OrvelLibException;
using namespace std::chrono_literals;

using ::Watchdog;

// What a call threw: the code and texts of an OrvelLibException, or a note
// that it threw something else or nothing.
struct Thrown
{
    bool libException = false;
    Ex exception;
    std::string other; // "nothing", or what else came out
};

inline Thrown thrownBy(const std::function<void()>& call)
{
    Thrown thrown;
    try {
        call();
        thrown.other = "nothing";
    } catch (const Ex& e) {
        thrown.libException = true;
        thrown.exception = e;
    } catch (const std::exception& e) {
        thrown.other = std::string("std::exception: ") + e.what();
    } catch (...) {
        thrown.other = "an unknown exception";
    }
    return thrown;
}

inline ::testing::AssertionResult throwsCode(const std::function<void()>& call, Ex::ErrorCode code,
                                             const std::string& description = std::string())
{
    const Thrown thrown = thrownBy(call);
    if (!thrown.libException)
        return ::testing::AssertionFailure() << "threw " << thrown.other;
    if (thrown.exception.getErrorCode() != code)
        return ::testing::AssertionFailure()
               << "code " << int(thrown.exception.getErrorCode()) << " (" << thrown.exception.getDescription()
               << "), expected " << int(code);
    if (!description.empty() && thrown.exception.getDescription() != description)
        return ::testing::AssertionFailure() << "description \"" << thrown.exception.getDescription()
                                             << "\", expected \"" << description << "\"";
    if (thrown.exception.getFileName() != "src/OrvelLibDocument" || thrown.exception.getLineNumber() <= 0)
        return ::testing::AssertionFailure()
               << "thrown at " << thrown.exception.getFileName() << ":" << thrown.exception.getLineNumber();
    return ::testing::AssertionSuccess();
}

// The emulated camera of each single-device type, with a firmware its
// driver accepts.
struct Model
{
    int deviceId;
    int deviceVersion;
    int firmwareMajor;
};

inline sim::CameraDevice::Config cameraConfig(const Model& model, int instance = 1, bool syncMaster = true)
{
    sim::CameraDevice::Config config;
    config.deviceId = model.deviceId;
    config.deviceVersion = model.deviceVersion;
    config.firmwareMajor = std::uint16_t(model.firmwareMajor);
    config.instance = instance;
    // The (18,x) sensor with 1024 pixels; other models ignore it.
    config.sensorType = model.deviceId == 18 ? 3 : 1;
    config.syncMaster = syncMaster;
    return config;
}

inline std::shared_ptr<sim::CameraDevice> plugCamera(const Model& model, int instance = 1,
                                                     bool syncMaster = true)
{
    return sim::CameraDevice::plug(cameraConfig(model, instance, syncMaster));
}

// The record the emulated camera holds, as it reads it.
inline sim::ProcessRecord heldRecord(const sim::CameraDevice& camera)
{
    const auto record = sim::ProcessRecord::read(camera.config().deviceId, camera.config().deviceVersion,
                                                 camera.config().firmwareMajor, camera.processRecord());
    EXPECT_TRUE(record.has_value());
    return record ? *record : sim::ProcessRecord::powerOn(18, 1, 6);
}

// A folder of its own for each test, removed with it.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path()
                 / ("orvel-lib-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::string file(const std::string& name) const { return (m_path / name).string(); }

    std::string write(const std::string& name, const std::string& content) const
    {
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

private:
    std::filesystem::path m_path;
};

// A clean bus, fast device time and a watchdog for every test.
class EmulatedBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_watchdog = std::make_unique<Watchdog>(120s);
        sim::Bus::instance().reset();
        sim::Emulation::reset();
        sim::Emulation::setTimeScale(0.01);
    }

    void TearDown() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
        m_watchdog.reset();
    }

    ScratchFolder m_scratch;

private:
    std::unique_ptr<Watchdog> m_watchdog;
};

// A camera element of a script.
inline std::string cameraElement(const sim::CameraDevice& camera, int number, bool master)
{
    return "<camera serial=\"" + camera.serialNumber() + "\" number=\"" + std::to_string(number)
           + "\" master=\"" + (master ? "1" : "0") + "\"/>";
}

inline std::string script(const std::string& body)
{
    return "<config>" + body + "</config>";
}

} // namespace libtest
