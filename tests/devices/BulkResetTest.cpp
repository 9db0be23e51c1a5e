#include "CameraTestSupport.h"

#include "OrvelDriverCommRequest.h"
#include "SimBootloaderResponder.h"
#include "SimPdDevice.h"
#include "TestWatchdog.h"

#include <chrono>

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

// Listed on the bus now, as a host's next look at it would find it.
bool listedNow(const sim::DeviceFirmware& device)
{
    const auto bridge = device.bridge();
    if (!bridge)
        return false;
    DWORD count = 0;
    sim::Bus::instance().createDeviceInfoList(&count);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    sim::Bus::instance().getDeviceInfoList(nodes.data(), &count);
    for (DWORD i = 0; i < count; ++i) {
        if (nodes[i].LocId == bridge->locationId(0))
            return true;
    }
    return false;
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

// How a reset device leaves the bus and comes back.
struct Leaving
{
    int departureMs;     // how long it stays on the bus after the reset
    int reenumerationMs; // how long it is away
};

class BulkReset : public CameraFixture
{
protected:
    Watchdog m_watchdog{std::chrono::seconds(60)};
};

class BulkResetLeaving : public BulkReset, public ::testing::WithParamInterface<Leaving>
{
protected:
    void SetUp() override
    {
        BulkReset::SetUp();
        sim::Bus::instance().setDepartureDelay(std::chrono::milliseconds(GetParam().departureMs));
        sim::Bus::instance().setReenumerationDelay(std::chrono::milliseconds(GetParam().reenumerationMs));
    }

    // Both reset cameras went away and are back: the operation waited for
    // each before it chose the next device or returned.
    static void expectBack(const Mixed& m)
    {
        for (const sim::CameraDevice* reset : {m.camera12.get(), m.camera18.get()}) {
            SCOPED_TRACE(reset->serialNumber());
            EXPECT_EQ(reset->bridge()->enumerations(), 2);
            EXPECT_TRUE(listedNow(*reset));
        }
    }
};

// The devices that must stay untouched come right after the reset cameras,
// so that a list position taken while a reset camera is still listed points
// at them once it has left. The PD module's own log shows it never got the
// key or the reset.
TEST_P(BulkResetLeaving, ResetsOnlyFreeCamerasOfTheResetModels)
{
    Mixed m = plugMixed();
    OrvelDriverCommRequest::resetAllDevices();

    for (sim::CameraDevice* reset : {m.camera12.get(), m.camera18.get()}) {
        EXPECT_EQ(reset->bootloader().state().resetCount, 1);
        EXPECT_EQ(immediates(*reset), (std::vector<int>{Responder::SendAccessKey, Responder::Reset}));
    }
    EXPECT_FALSE(everOpened(*m.camera24));
    EXPECT_FALSE(everOpened(*m.pd));
    EXPECT_EQ(m.camera24->bootloader().state().resetCount, 0);
    EXPECT_TRUE(immediates(*m.pd).empty());
    EXPECT_EQ(m.pd->bootloader().state().resetCount, 0);
    expectBack(m);
}

TEST_P(BulkResetLeaving, PortResetCyclesOnlyFreeCamerasOfTheResetModels)
{
    Mixed m = plugMixed();
    OrvelDriverCommRequest::resetAllPorts();

    EXPECT_EQ(portCycles(*m.camera12), 1);
    EXPECT_EQ(portCycles(*m.camera18), 1);
    EXPECT_EQ(portCycles(*m.pd), 0);
    EXPECT_EQ(portCycles(*m.camera24), 0);
    EXPECT_FALSE(everOpened(*m.camera24));
    EXPECT_FALSE(everOpened(*m.pd));
    expectBack(m);
}

// At once; away long enough that every later list position has moved while
// the reset device is away; leaving late, after the host has looked at the
// list again (at the latest when it next opens a device).
INSTANTIATE_TEST_SUITE_P(Reenumeration, BulkResetLeaving,
                         ::testing::Values(Leaving{0, 0}, Leaving{0, 150}, Leaving{150, 50}),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                             return "leave" + std::to_string(info.param.departureMs) + "ms_away"
                                    + std::to_string(info.param.reenumerationMs) + "ms";
                         });

// A camera that leaves late and is away for over a second is still waited
// for: when the operation returns it is back on the bus.
TEST_F(BulkReset, WaitsForACameraThatComesBackLate)
{
    for (const bool ports : {false, true}) {
        SCOPED_TRACE(ports ? "resetAllPorts" : "resetAllDevices");
        sim::Bus::instance().reset();
        sim::Bus::instance().setDepartureDelay(std::chrono::milliseconds(100));
        sim::Bus::instance().setReenumerationDelay(std::chrono::milliseconds(1500));
        const auto camera = sim::CameraDevice::plug(12, 1, 1);
        if (ports)
            OrvelDriverCommRequest::resetAllPorts();
        else
            OrvelDriverCommRequest::resetAllDevices();
        EXPECT_EQ(camera->bridge()->enumerations(), 2);
        EXPECT_TRUE(listedNow(*camera));
    }
}

// A bridge whose serial number does not parse is never opened; a camera
// that cannot be opened is passed over and the next one is still reset.
TEST_F(BulkReset, PassesOverUnparsableAndUnopenableCameras)
{
    sim::CameraDevice::Config badSerial;
    badSerial.deviceId = 12;
    badSerial.firmwareMajor = 1;
    badSerial.serialNumber = "KVBPX1201";
    ASSERT_FALSE(USBSerialNumber(QString::fromStdString(badSerial.serialNumber)).isValid());
    const auto unparsable = sim::CameraDevice::plug(badSerial);
    const auto busy = sim::CameraDevice::plug(12, 1, 1, 0, 1);
    const auto next = sim::CameraDevice::plug(12, 1, 1, 0, 2);
    sim::Fault refused;
    refused.call = "FT_Open";
    refused.status = FT_DEVICE_NOT_OPENED;
    refused.times = -1;
    refused.bridge = busy->bridge()->id();
    sim::Bus::instance().injectFault(refused);

    OrvelDriverCommRequest::resetAllDevices();

    bool triedUnparsable = false;
    int triedBusy = 0;
    for (const sim::Call& call : sim::Bus::instance().calls()) {
        triedUnparsable =
            triedUnparsable || (call.name == "FT_Open" && call.bridge == unparsable->bridge()->id());
        triedBusy += call.name == "FT_Open" && call.bridge == busy->bridge()->id();
    }
    EXPECT_FALSE(triedUnparsable);
    EXPECT_GE(triedBusy, 1);
    EXPECT_EQ(busy->bootloader().state().resetCount, 0);
    EXPECT_EQ(unparsable->bootloader().state().resetCount, 0);
    EXPECT_EQ(next->bootloader().state().resetCount, 1);
    EXPECT_EQ(immediates(*next), (std::vector<int>{Responder::SendAccessKey, Responder::Reset}));
}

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
