#include "SimBusFixture.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using sim::Bridge;
using sim::BridgeConfig;

namespace {

// Records the firmware's view of the bridge's life.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;

    void add(std::string event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(events);
    }
};

// The log is shared with the firmware, which outlives the test body (the
// fixture unplugs it afterwards).
std::shared_ptr<sim::CallbackFirmware> loggingFirmware(const std::shared_ptr<EventLog>& log)
{
    auto firmware = std::make_shared<sim::CallbackFirmware>();
    firmware->onConnected = [log](Bridge&) { log->add("connected"); };
    firmware->onDisconnected = [log](Bridge&) { log->add("disconnected"); };
    firmware->onOpened = [log](Bridge&, int channel) { log->add("opened " + std::to_string(channel)); };
    firmware->onClosed = [log](Bridge&, int channel) { log->add("closed " + std::to_string(channel)); };
    return firmware;
}

TEST_F(SimBusTest, VanishedBridgeFailsIoAndComesBackAsANewInstance)
{
    auto log = std::make_shared<EventLog>();
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"), loggingFirmware(log));
    FT_HANDLE handle = openSerial("KVAA00501");

    std::thread reader([&] {
        FT_STATUS status = FT_OK;
        readBytes(handle, 1, &status); // no time-out: only the vanish ends it
        EXPECT_EQ(status, FT_IO_ERROR);
    });
    std::this_thread::sleep_for(10ms);
    bridge->vanish();
    reader.join();

    EXPECT_TRUE(deviceList().empty());
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &rx), FT_IO_ERROR);
    uint8_t byte = 1;
    DWORD written = 0;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &written), FT_IO_ERROR);
    bridge->channel(0).send({1}); // lost: nobody is on the other end
    FT_HANDLE none = nullptr;
    EXPECT_EQ(FT_Open(0, &none), FT_DEVICE_NOT_FOUND);

    bridge->reappear();
    EXPECT_EQ(deviceList().size(), 1u);
    EXPECT_EQ(FT_GetQueueStatus(handle, &rx), FT_IO_ERROR); // the old handle stays dead
    FT_HANDLE fresh = openSerial("KVAA00501");             // the old one no longer holds it
    EXPECT_EQ(FT_GetQueueStatus(fresh, &rx), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(FT_GetQueueStatus(fresh, &rx), FT_OK); // closing the dead handle left the new one alone
    EXPECT_EQ(bridge->enumerations(), 2);

    EXPECT_EQ(log->take(), (std::vector<std::string>{"connected", "opened 0", "disconnected",
                                                    "connected", "opened 0"}));
}

TEST_F(SimBusTest, CyclePortReenumeratesTheWholeBridge)
{
    auto log = std::make_shared<EventLog>();
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"), loggingFirmware(log));
    FT_HANDLE b = openSerial("KVBP01801B");
    FT_HANDLE a = openSerial("KVBP01801A");
    bridge->fifo().send({1, 2, 3});
    log->take();

    ASSERT_EQ(FT_CyclePort(b), FT_OK);
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(a, &rx), FT_IO_ERROR);
    EXPECT_EQ(FT_CyclePort(b), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(b), FT_OK);
    EXPECT_EQ(FT_Close(a), FT_OK);
    EXPECT_EQ(log->take(), (std::vector<std::string>{"disconnected", "connected"}));

    a = openSerial("KVBP01801A");
    ASSERT_EQ(FT_GetQueueStatus(a, &rx), FT_OK);
    EXPECT_EQ(rx, 0u); // the device rebooted: nothing left from before
    EXPECT_EQ(bridge->enumerations(), 2);
}

TEST_F(SimBusTest, ReenumerationDelayKeepsTheBridgeOffTheList)
{
    bus().setReenumerationDelay(30ms);
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    const auto started = std::chrono::steady_clock::now();
    bridge->reenumerate();
    // Only a list taken within the delay must miss the bridge: under an
    // emulator or on a loaded machine the first look may come later.
    const auto early = deviceList();
    if (std::chrono::steady_clock::now() - started < 30ms) {
        EXPECT_TRUE(early.empty());
    }
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(deviceList().size(), 1u);
}

TEST_F(SimBusTest, UnpluggedBridgeIsGoneForGood)
{
    auto log = std::make_shared<EventLog>();
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"), loggingFirmware(log));
    FT_HANDLE handle = openSerial("KVAA00501");
    bridge->unplug();
    bridge->reappear();
    EXPECT_TRUE(deviceList().empty());
    EXPECT_TRUE(bus().bridges().empty());
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &rx), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(log->take(), (std::vector<std::string>{"connected", "opened 0", "disconnected"}));
}

TEST_F(SimBusTest, FirmwareMayReenumerateFromItsOwnCallback)
{
    // A device reset instruction: the firmware drops off the bus while the
    // host's write is still being delivered.
    auto firmware = std::make_shared<sim::CallbackFirmware>();
    firmware->onReceived = [](Bridge& bridge, int, const std::vector<uint8_t>& data) {
        if (!data.empty() && data[0] == 0xEE)
            bridge.reenumerate();
    };
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"), firmware);
    FT_HANDLE handle = openSerial("KVAA00501");
    writeBytes(handle, {0xEE});
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &rx), FT_IO_ERROR);
    EXPECT_EQ(bridge->enumerations(), 2);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(SimBusTest, StreamingThreadStopsWhenTheBridgeLeaves)
{
    // A device with its own streaming thread, paced by the host's reads.
    struct Streamer : sim::Firmware {
        std::thread thread;
        void connected(Bridge& bridge) override
        {
            thread = std::thread([&bridge] {
                const std::vector<uint8_t> chunk(1024, 0x5A);
                while (bridge.channel(0).waitForRoom(4096, 1000ms))
                    bridge.channel(0).send(chunk);
            });
        }
        void disconnected(Bridge&) override { thread.join(); }
        void received(Bridge&, int, const uint8_t*, std::size_t) override {}
    };
    auto bridge = bus().plug(BridgeConfig::ft232h("KVAA00501"), std::make_shared<Streamer>());
    bridge->channel(0).setHostBufferSize(8192);
    FT_HANDLE handle = openSerial("KVAA00501");
    EXPECT_EQ(readBytes(handle, 100000), std::vector<uint8_t>(100000, 0x5A));
    bridge->unplug(); // joins the thread; a hang here fails the test by time-out
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

} // namespace
