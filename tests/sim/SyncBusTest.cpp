// The sync cable between emulated devices: cameras with trigger source 0 and
// PD modules started before the master see exactly the master's raw triggers.
#include "EmulatedDeviceFixture.h"
#include "SimCameraDevice.h"
#include "SimPdDevice.h"
#include "SimSyncBus.h"

using namespace simtest;
using sim::CameraDevice;
using sim::PdDevice;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5000ms;

std::shared_ptr<CameraDevice> plugMaster()
{
    CameraDevice::Config config;
    config.syncMaster = true;
    config.instance = 9;
    return CameraDevice::plug(config);
}

// Starts the master on its command channel B: internal trigger, 1 ms period.
void startMaster(CameraDevice& master, unsigned averaging, unsigned scans)
{
    HostChannel commands(master.serialNumber() + "B");
    Acquisition a;
    a.averaging = averaging;
    a.scanCount = scans;
    a.integrationUs = 1000;
    ASSERT_EQ(commands.call(1, 0x21, processRecord(18, 1, 6, a))->status, 0);
    ASSERT_EQ(commands.call(2, 0x2C)->status, 0);
}

} // namespace

class SyncBusTest : public EmulatedDeviceTest
{
protected:
    void SetUp() override
    {
        EmulatedDeviceTest::SetUp();
        sim::Emulation::setTimeScale(0.01);
    }
};

TEST_F(SyncBusTest, FollowerStartedFirstGetsExactlyTheMastersTriggers)
{
    auto master = plugMaster();
    auto follower = CameraDevice::plug(11, 1, 3);
    HostChannel host(follower->serialNumber());
    Acquisition a;
    a.scanCount = 0; // until stopped: only the triggers bound it
    a.triggerSource = 0;
    ASSERT_EQ(host.call(1, 0x21, processRecord(11, 1, 3, a))->status, 0);
    ASSERT_EQ(host.call(2, 0x29)->status, 0);
    EXPECT_FALSE(follower->waitForScans(1, 50ms)); // no master running: no trigger

    const std::uint64_t emitted = sim::SyncBus::instance().emitted();
    startMaster(*master, 1, 3); // three scans of two raw scans each
    ASSERT_TRUE(master->waitUntilIdle(kWait));
    EXPECT_EQ(sim::SyncBus::instance().emitted() - emitted, 6u);
    ASSERT_TRUE(follower->waitForScans(6, kWait));
    EXPECT_FALSE(follower->waitForScans(7, 100ms));
    EXPECT_TRUE(follower->acquiring());

    // One scan per master trigger, 1 ms apart: 20000 ticks of 50 ns.
    std::uint32_t previous = 0;
    for (int scan = 0; scan < 6; ++scan) {
        const std::optional<Packet> packet = host.streamPacket();
        ASSERT_TRUE(packet) << scan;
        const std::uint32_t ticks = readU32(packet->data, 0);
        if (scan > 0) {
            EXPECT_EQ(ticks - previous, 20000u) << scan;
        }
        previous = ticks;
    }
}

TEST_F(SyncBusTest, WithoutAMasterOnTheBusTriggerSourceZeroRunsFree)
{
    auto master = plugMaster();
    auto camera = CameraDevice::plug(12, 1, 1);
    master->setSyncMaster(false);
    EXPECT_FALSE(sim::SyncBus::instance().hasMaster());
    HostChannel host(camera->serialNumber());
    Acquisition a;
    a.scanCount = 2;
    a.triggerSource = 0;
    ASSERT_EQ(host.call(1, 0x21, processRecord(12, 1, 1, a))->status, 0);
    ASSERT_EQ(host.call(2, 0x29)->status, 0);
    EXPECT_TRUE(camera->waitUntilIdle(kWait));
    EXPECT_EQ(camera->scansSent(), 2u);

    // The master leaving the bus takes its sync-out with it.
    master->setSyncMaster(true);
    EXPECT_TRUE(sim::SyncBus::instance().hasMaster());
    master->bridge()->vanish();
    EXPECT_FALSE(sim::SyncBus::instance().hasMaster());
}

TEST_F(SyncBusTest, PdStartedFirstSendsTwoToTheAveragingPacketsPerMasterScan)
{
    for (unsigned averaging : {0u, 2u}) {
        SCOPED_TRACE("averaging " + std::to_string(averaging));
        sim::Bus::instance().reset();
        auto master = plugMaster();
        auto pd = PdDevice::plug();
        HostChannel host(pd->serialNumber());
        const Bytes pd1Only = {0x01, 0x0A, 0x00, 0x02, 0x00, 0x01, 0x00, 0x40, 0x42, 0x0F, 0x00};
        ASSERT_EQ(host.call(1, 0x20, pd1Only)->status, 0);
        ASSERT_EQ(host.call(2, 0x24)->status, 0);
        EXPECT_EQ(host.dropStream(), 0u); // the replies came before any packet

        startMaster(*master, averaging, 2);
        ASSERT_TRUE(master->waitUntilIdle(kWait));
        const std::uint64_t window = 1u << averaging;
        ASSERT_TRUE(pd->waitForPackets(2 * window, kWait));
        EXPECT_FALSE(pd->waitForPackets(2 * window + 1, 100ms));

        std::uint32_t previous = 0;
        for (std::uint64_t n = 0; n < 2 * window; ++n) {
            const std::optional<Packet> packet = host.streamPacket();
            ASSERT_TRUE(packet) << n;
            ASSERT_EQ(packet->type, 0x07);
            ASSERT_EQ(packet->data.size(), 7u); // flags, ticks, PD1
            EXPECT_EQ(packet->data[0], 0x03);
            const std::uint32_t ticks = readU32(packet->data, 1);
            if (n > 0) {
                EXPECT_EQ(ticks - previous, 4000u) << n; // 1 ms at 250 ns a tick
            }
            previous = ticks;
        }
    }
}
