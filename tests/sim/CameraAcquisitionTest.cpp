// What an emulated camera streams once started: how many scans, what they
// hold, in which format, and how the FIFO channel's block credits hold the
// stream back.
#include "EmulatedDeviceFixture.h"
#include "ScanStreamReader.h"
#include "SimCameraDevice.h"

using namespace simtest;
using sim::CameraDevice;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5000ms;

std::uint8_t startCode(const CameraDevice& camera)
{
    return camera.commandCode(sim::CameraCommandSet::StartAcquisition);
}

std::uint8_t writeCode(const CameraDevice& camera)
{
    return camera.commandCode(sim::CameraCommandSet::WriteProcessSettings);
}

// Writes the record and starts the camera; the replies must be clean.
void start(HostChannel& commands, const CameraDevice& camera, const Acquisition& acquisition)
{
    const sim::CameraDevice::Config& c = camera.config();
    const std::optional<Packet> written = commands.call(
        901, writeCode(camera), processRecord(c.deviceId, c.deviceVersion, c.firmwareMajor, acquisition));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->status, 0);
    const std::optional<Packet> started = commands.call(902, startCode(camera));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 0);
}

} // namespace

class CameraAcquisitionTest : public EmulatedDeviceTest
{
protected:
    void SetUp() override
    {
        EmulatedDeviceTest::SetUp();
        sim::Emulation::setTimeScale(0.01); // a 1 ms trigger period takes 10 us
    }
};

TEST_F(CameraAcquisitionTest, ScanCountScansEachTheAverageOfItsRawScansThenStops)
{
    auto camera = CameraDevice::plug(11, 1, 3);
    camera->setPixelFunction(
        [](std::uint64_t scan, int pixel) { return std::uint16_t(10 * scan + pixel % 7); });
    HostChannel host(camera->serialNumber());
    Acquisition a;
    a.averaging = 2; // four raw scans per scan
    a.scanCount = 3;
    a.integrationUs = 100;
    a.frequencyX10 = 10000; // 1000 Hz: a 1 ms period, longer than the integration
    start(host, *camera, a);

    std::vector<std::uint32_t> ticks;
    for (std::uint64_t j = 0; j < 3; ++j) {
        const std::optional<Packet> packet = host.streamPacket();
        ASSERT_TRUE(packet) << j;
        EXPECT_EQ(packet->type, 0x05);
        EXPECT_EQ(packet->id, 0u);
        ASSERT_EQ(packet->data.size(), 4100u);
        const auto pixels = readPlain(packet->data, 4, 2048);
        ASSERT_TRUE(pixels);
        // Raw scans 4j .. 4j+3: the mean of 10k is 40j + 15, rounded down.
        for (int p : {0, 1, 6, 2047})
            EXPECT_EQ((*pixels)[std::size_t(p)], 40 * j + 15 + p % 7) << "scan " << j << " pixel " << p;
        ticks.push_back(readU32(packet->data, 0));
    }
    // Four 1 ms periods per scan at 50 ns a tick (process speed 1).
    EXPECT_EQ(ticks[1] - ticks[0], 80000u);
    EXPECT_EQ(ticks[2] - ticks[1], 80000u);

    ASSERT_TRUE(camera->waitUntilIdle(kWait));
    EXPECT_EQ(camera->scansSent(), 3u);
    EXPECT_EQ(host.queued(), 0u);
}

TEST_F(CameraAcquisitionTest, OnlyTheInternalTriggerRunsAtTheTriggerFrequency)
{
    // 100 us of integration, a 1000 Hz trigger frequency: source 1 starts a
    // scan every 1 ms, a free-running camera (source 0) every 100 us.
    struct Case
    {
        unsigned source;
        std::uint32_t ticksPerScan; // 50 ns a tick (process speed 1)
    };
    for (const Case c : {Case{1, 20000}, Case{0, 2000}}) {
        SCOPED_TRACE(c.source);
        sim::Bus::instance().reset();
        auto camera = CameraDevice::plug(11, 1, 3);
        HostChannel host(camera->serialNumber());
        Acquisition a;
        a.scanCount = 3;
        a.triggerSource = c.source;
        a.integrationUs = 100;
        a.frequencyX10 = 10000;
        start(host, *camera, a);
        std::vector<std::uint32_t> ticks;
        for (int j = 0; j < 3; ++j) {
            const std::optional<Packet> packet = host.streamPacket();
            ASSERT_TRUE(packet) << j;
            ticks.push_back(readU32(packet->data, 0));
        }
        EXPECT_EQ(ticks[1] - ticks[0], c.ticksPerScan);
        EXPECT_EQ(ticks[2] - ticks[1], c.ticksPerScan);
        ASSERT_TRUE(camera->waitUntilIdle(kWait));
    }
}

TEST_F(CameraAcquisitionTest, FormatAndPixelCountFollowModelFirmwareAndBinning)
{
    struct Case
    {
        int id, version, firmware;
        bool binning;
        bool compressed;
        std::size_t header, pixels;
    };
    const Case cases[] = {
        {5, 1, 2, false, false, 4, 1024},  {20, 1, 1, false, false, 4, 2048},
        {18, 1, 4, false, false, 8, 2048}, {18, 1, 5, false, true, 8, 2048},
        {18, 1, 6, true, true, 8, 1024},   {18, 2, 6, false, true, 8, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("(" + std::to_string(c.id) + "," + std::to_string(c.version) + ") firmware "
                     + std::to_string(c.firmware));
        sim::Bus::instance().reset();
        auto camera = CameraDevice::plug(c.id, c.version, std::uint16_t(c.firmware));
        camera->setPixelFunction(
            [](std::uint64_t scan, int pixel) { return std::uint16_t(3 * pixel + scan); });
        const bool fifo = c.id == 18;
        HostChannel commands(camera->serialNumber() + (fifo ? "B" : ""));
        Acquisition a;
        a.scanCount = 2;
        a.binning = c.binning;
        start(commands, *camera, a);

        HostChannel streamSide;
        HostChannel* stream = &commands;
        if (fifo) {
            ASSERT_TRUE(streamSide.open(camera->serialNumber() + "A"));
            streamSide.setBlockSize(camera->usbBlockSize());
            stream = &streamSide;
        }
        for (std::uint64_t scan = 0; scan < 2; ++scan) {
            const std::optional<Packet> packet = fifo ? stream->readPacket(true) : stream->streamPacket();
            ASSERT_TRUE(packet);
            const auto pixels = c.compressed ? readCompressed(packet->data, c.header, c.pixels)
                                             : readPlain(packet->data, c.header, c.pixels);
            ASSERT_TRUE(pixels) << packet->data.size() << " bytes";
            for (std::size_t p : {std::size_t(0), std::size_t(5), c.pixels - 1}) {
                // Binned: the mean of pixels 2p and 2p + 1, rounded down.
                const std::size_t expected = c.binning ? 6 * p + 1 + scan : 3 * p + scan;
                EXPECT_EQ((*pixels)[p], expected) << p;
            }
        }
    }
}

TEST_F(CameraAcquisitionTest, StateByteCarriesAuxPortAndCycleState)
{
    auto camera = CameraDevice::plug(18, 1, 4);
    camera->setAuxPort([](std::uint64_t scan) { return scan % 2 == 1; });
    HostChannel commands(camera->serialNumber() + "B");
    Acquisition a;
    a.scanCount = 5;
    a.outCycleCount = 3;
    start(commands, *camera, a);
    HostChannel stream(camera->serialNumber() + "A");
    stream.setBlockSize(0xFF00);
    for (unsigned scan = 0; scan < 5; ++scan) {
        const std::optional<Packet> packet = stream.readPacket(true);
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->data.size(), 8u + 4096u);
        EXPECT_EQ(packet->data[4], (scan % 2) | ((scan % 3) << 1)) << scan;
        EXPECT_EQ(Bytes(packet->data.begin() + 5, packet->data.begin() + 8), (Bytes{0, 0, 0}));
    }
}

TEST_F(CameraAcquisitionTest, CreditsHoldTheStreamBackAndAPacketStraddlesBlocks)
{
    constexpr std::size_t kBlock = 1000;
    auto camera = CameraDevice::plug(18, 1, 6);
    HostChannel commands(camera->serialNumber() + "B");
    ASSERT_EQ(commands.call(1, 0x29, u32(kBlock))->status, 0);
    HostChannel stream(camera->serialNumber() + "A");
    stream.setBlockSize(kBlock);
    Acquisition a;
    a.scanCount = 6;
    start(commands, *camera, a);

    sim::Channel& fifo = camera->bridge()->fifo();
    // Nothing flows before the first credit, whatever the camera has ready.
    ASSERT_TRUE(camera->waitForScans(1, kWait));
    EXPECT_EQ(stream.queued(), 0u);
    EXPECT_GT(fifo.pendingBytes(), 0u);

    // One credit lets exactly one block through, cutting the first packet.
    ASSERT_EQ(stream.write({0x00}), FT_OK);
    ASSERT_TRUE(camera->waitForScans(6, kWait));
    EXPECT_EQ(stream.queued(), kBlock);
    EXPECT_EQ(fifo.credit(), 0u);
    const Bytes first = stream.read(kBlock);
    ASSERT_EQ(first.size(), kBlock);
    const std::size_t firstPacket = 8 + (first[6] | (first[7] << 8));
    EXPECT_GT(firstPacket, kBlock);

    // The rest, a credit per block read: six whole packets.
    Bytes rest = stream.readCredited(firstPacket - kBlock);
    for (int scan = 0; scan < 6; ++scan) {
        if (scan > 0) {
            const std::optional<Packet> packet = stream.readPacket(true);
            ASSERT_TRUE(packet) << scan;
            EXPECT_TRUE(readCompressed(packet->data, 8, 2048)) << scan;
        } else {
            const Bytes whole = concat({first, rest});
            EXPECT_TRUE(readCompressed(Bytes(whole.begin() + 8, whole.end()), 8, 2048));
        }
    }
    // Each credit came after the previous block had been read whole, and the
    // host never held more than it had been granted.
    const std::vector<std::uint64_t> credits = fifo.creditLog();
    for (std::size_t i = 0; i < credits.size(); ++i)
        EXPECT_EQ(credits[i], i * kBlock);
    EXPECT_LE(fifo.hostConsumed() + fifo.hostQueued(), credits.size() * kBlock);
}

TEST_F(CameraAcquisitionTest, ExternalTriggersMakeOneRawScanEach)
{
    auto camera = CameraDevice::plug(13, 1, 2);
    HostChannel host(camera->serialNumber());
    camera->fireTriggers(5); // not acquiring yet: lost
    Acquisition a;
    a.scanCount = 3;
    a.triggerSource = 2;
    start(host, *camera, a);
    EXPECT_FALSE(camera->waitForScans(1, 50ms));

    camera->fireTriggers(2);
    ASSERT_TRUE(camera->waitForScans(2, kWait));
    EXPECT_FALSE(camera->waitForScans(3, 50ms));
    camera->fireTriggers(1);
    ASSERT_TRUE(camera->waitUntilIdle(kWait));
    EXPECT_EQ(camera->scansSent(), 3u);
    for (int scan = 0; scan < 3; ++scan)
        EXPECT_TRUE(host.streamPacket()) << scan;
}

// A camera triggered while it is busy loses the trigger once its queue is
// full: every trigger becomes a scan or is counted as lost. The burst comes
// while the camera cannot take a trigger (firing holds the camera), so at
// most one is taken and two wait.
TEST_F(CameraAcquisitionTest, ATriggerThatFindsTheQueueFullIsLost)
{
    CameraDevice::Config config;
    config.deviceId = 13;
    config.firmwareMajor = 2;
    config.triggerCapacity = 2;
    auto camera = CameraDevice::plug(config);
    HostChannel host(camera->serialNumber());
    Acquisition a;
    a.scanCount = 0; // until stopped: only the triggers bound it
    a.triggerSource = 2;
    start(host, *camera, a);

    camera->fireTriggers(1000);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (camera->scansSent() + camera->triggersLost() < 1000 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(camera->scansSent() + camera->triggersLost(), 1000u);
    EXPECT_GE(camera->triggersLost(), 997u);
    EXPECT_FALSE(camera->waitForScans(camera->scansSent() + 1, 50ms));
    for (std::uint64_t scan = 0; scan < camera->scansSent(); ++scan)
        EXPECT_TRUE(host.streamPacket()) << scan;

    // Each Start begins with an empty queue and no loss.
    start(host, *camera, a);
    EXPECT_EQ(camera->triggersLost(), 0u);
    camera->fireTriggers(2);
    EXPECT_TRUE(camera->waitForScans(2, kWait));
}

TEST_F(CameraAcquisitionTest, StopEndsEarlyAndNoScanFollowsItsReply)
{
    sim::Emulation::setPacing(false);
    auto camera = CameraDevice::plug(12, 1, 1);
    HostChannel host(camera->serialNumber());
    Acquisition a;
    a.scanCount = 0; // until stopped
    start(host, *camera, a);
    ASSERT_TRUE(camera->waitForScans(3, kWait));

    host.request(903, camera->commandCode(sim::CameraCommandSet::StopAcquisition));
    ASSERT_TRUE(host.reply(903));
    EXPECT_FALSE(camera->acquiring());
    EXPECT_EQ(host.queued(), 0u);
    // Stop when idle is acknowledged too.
    EXPECT_EQ(host.call(904, camera->commandCode(sim::CameraCommandSet::StopAcquisition))->status, 0);
}
