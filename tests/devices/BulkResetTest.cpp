#include "CameraTestSupport.h"

#include "OrvelDriverCommRequest.h"
#include "SimBootloaderResponder.h"
#include "SimPdDevice.h"

using namespace cameratest;

namespace {

using Responder = sim::BootloaderResponder;

bool everOpened(const sim::DeviceFirmware& device)
{
    const auto bridge = device.bridge();
    for (const sim::Call& call : sim::Bus::instance().calls()) {
        if (call.name == "FT_Open" && call.status == FT_OK && bridge && call.bridge == bridge->id())
            return true;
    }
    return false;
}

// What the device's bootloader received: the access key, then the reset.
std::vector<int> immediates(sim::DeviceFirmware& device)
{
    std::vector<int> codes;
    for (const Responder::Event& event : device.bootloader().events()) {
        if (event.kind == sim::HostFrameDecoder::Item::Immediate)
            codes.push_back(event.code);
    }
    return codes;
}

int portCycles(const sim::DeviceFirmware& device)
{
    const auto bridge = device.bridge();
    int cycles = 0;
    for (const sim::Call& call : sim::Bus::instance().calls())
        cycles +=
            call.name == "FT_CyclePort" && call.status == FT_OK && bridge && call.bridge == bridge->id();
    return cycles;
}

struct Mixed
{
    std::shared_ptr<sim::CameraDevice> camera12;
    std::shared_ptr<sim::CameraDevice> camera18;
    std::shared_ptr<sim::CameraDevice> camera24;
    std::shared_ptr<sim::PdDevice> pd;
};

// The two cameras to reset first, then the ones that must stay untouched,
// so that a list position taken before a reset points at them afterwards.
Mixed plugMixed()
{
    Mixed m;
    m.camera12 = sim::CameraDevice::plug(12, 1, 1);
    m.camera18 = sim::CameraDevice::plug(18, 2, 6);
    m.pd = sim::PdDevice::plug(1);
    m.camera24 = sim::CameraDevice::plug(24, 1, 1);
    return m;
}

class BulkReset : public CameraFixture, public ::testing::WithParamInterface<int>
{};

// Re-enumeration takes no time, or long enough that every later list
// position has moved while the reset device is away.
TEST_P(BulkReset, ResetsOnlyFreeCamerasOfTheResetModels)
{
    sim::Bus::instance().setReenumerationDelay(std::chrono::milliseconds(GetParam()));
    Mixed m = plugMixed();
    OrvelDriverCommRequest::resetAllDevices();

    for (sim::CameraDevice* reset : {m.camera12.get(), m.camera18.get()}) {
        EXPECT_EQ(reset->bootloader().state().resetCount, 1);
        EXPECT_EQ(immediates(*reset), (std::vector<int>{Responder::SendAccessKey, Responder::Reset}));
    }
    EXPECT_FALSE(everOpened(*m.camera24));
    EXPECT_FALSE(everOpened(*m.pd));
    EXPECT_EQ(m.camera24->bootloader().state().resetCount, 0);
}

TEST_P(BulkReset, PortResetCyclesOnlyFreeCamerasOfTheResetModels)
{
    sim::Bus::instance().setReenumerationDelay(std::chrono::milliseconds(GetParam()));
    Mixed m = plugMixed();
    OrvelDriverCommRequest::resetAllPorts();

    EXPECT_EQ(portCycles(*m.camera12), 1);
    EXPECT_EQ(portCycles(*m.camera18), 1);
    EXPECT_FALSE(everOpened(*m.camera24));
    EXPECT_FALSE(everOpened(*m.pd));
}

INSTANTIATE_TEST_SUITE_P(Reenumeration, BulkReset, ::testing::Values(0, 150));

// A camera a document of this process holds stays connected and is never
// reset, whether the bus hides open devices from the list or lists them.
TEST_F(BulkReset, CameraHeldOpenIsUntouched)
{
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden);
        sim::Bus::instance().reset();
        sim::Bus::instance().setOpenedEntriesHidden(hidden);
        auto held = sim::CameraDevice::plug(12, 1, 1, 0, 1);
        auto free = sim::CameraDevice::plug(12, 1, 1, 0, 2);
        OrvelDriverCamera* camera = makeCamera(serialText(12, 1, 1));
        ASSERT_TRUE(connect(camera).isValid());

        OrvelDriverCommRequest::resetAllDevices();
        OrvelDriverCommRequest::resetAllPorts();
        EXPECT_EQ(held->bootloader().state().resetCount, 0);
        EXPECT_EQ(portCycles(*held), 0);
        EXPECT_EQ(free->bootloader().state().resetCount, 1);

        // The held camera still answers its driver.
        held->clearCommands();
        ASSERT_TRUE(calibrate(camera).isValid());
        EXPECT_FALSE(held->commands().empty());
        camera->disconnectFromCamera();
    }
}

TEST_F(BulkReset, EmptyBusReturnsAtOnce)
{
    OrvelDriverCommRequest::resetAllDevices();
    OrvelDriverCommRequest::resetAllPorts();
    EXPECT_TRUE(sim::Bus::instance().bridges().empty());
}

} // namespace
