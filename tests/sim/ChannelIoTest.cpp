#include "SimBusFixture.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using sim::Bridge;
using sim::BridgeConfig;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::nanoseconds threadCpuTime()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::vector<uint8_t> pattern(std::size_t size)
{
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    return data;
}

TEST_F(SimBusTest, OpenIsExclusivePerChannelAndIndexMustExist)
{
    bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    FT_HANDLE a = nullptr, b = nullptr, again = nullptr;
    ASSERT_EQ(FT_Open(0, &a), FT_OK);
    ASSERT_EQ(FT_Open(1, &b), FT_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(FT_Open(0, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(FT_Open(2, &again), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &again), FT_DEVICE_NOT_FOUND);

    ASSERT_EQ(FT_Close(a), FT_OK);
    EXPECT_EQ(FT_Close(a), FT_INVALID_HANDLE);
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(a, &rx), FT_INVALID_HANDLE);
    ASSERT_EQ(FT_Open(0, &again), FT_OK);
    EXPECT_NE(again, a); // handles are never reused
}

TEST_F(SimBusTest, WritesReachTheFirmwareBeforeWriteReturns)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"), std::make_shared<sim::EchoFirmware>());
    FT_HANDLE handle = openSerial("KVAA00501");
    writeBytes(handle, {1, 2, 3});
    DWORD rx = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    EXPECT_EQ(rx, 3u);
    EXPECT_EQ(readBytes(handle, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(bridge->channel(0).hostWritten(), (std::vector<uint8_t>{1, 2, 3}));

    DWORD tx = 9, events = 9;
    writeBytes(handle, {4, 5});
    ASSERT_EQ(FT_GetStatus(handle, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 2u);
    EXPECT_EQ(tx, 0u);
}

TEST_F(SimBusTest, ReadReturnsShortAfterTheTimeoutWithoutSpinning)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    FT_HANDLE handle = openSerial("KVAA00501");
    ASSERT_EQ(FT_SetTimeouts(handle, 50, 50), FT_OK);
    // A first read times out on the empty queue: the measured read below then
    // pays no first-use costs (an emulator translates code when first run).
    EXPECT_TRUE(readBytes(handle, 1).empty());
    bridge->channel(0).send({9, 8});

    const auto cpuBefore = threadCpuTime();
    const auto before = Clock::now();
    FT_STATUS status = FT_OTHER_ERROR;
    const auto data = readBytes(handle, 10, &status);
    const auto elapsed = Clock::now() - before;
    const auto cpu = threadCpuTime() - cpuBefore;

    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(data, (std::vector<uint8_t>{9, 8}));
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    EXPECT_GE(elapsed, 50ms) << duration_cast<microseconds>(elapsed).count() << " us";
    EXPECT_LT(elapsed, 2000ms) << duration_cast<microseconds>(elapsed).count() << " us";
    // The reader sleeps on a condition; a polling reader would burn about
    // the whole 50 ms.
    EXPECT_LT(cpu, 25ms) << duration_cast<microseconds>(cpu).count() << " us of CPU";
}

TEST_F(SimBusTest, BlockedReadCompletesWhenTheDeviceSendsTheRest)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    FT_HANDLE handle = openSerial("KVAA00501"); // read time-out 0: no limit
    std::thread device([&] {
        std::this_thread::sleep_for(10ms);
        bridge->channel(0).send({1, 2});
        std::this_thread::sleep_for(10ms);
        bridge->channel(0).send({3, 4, 5});
    });
    EXPECT_EQ(readBytes(handle, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    device.join();
    EXPECT_EQ(readBytes(handle, 1), (std::vector<uint8_t>{5}));
}

TEST_F(SimBusTest, CloseFromAnotherThreadEndsABlockedRead)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    FT_HANDLE handle = openSerial("KVAA00501"); // read time-out 0: only the close ends the read
    bridge->channel(0).send({7});
    std::thread reader([&] {
        FT_STATUS status = FT_OK;
        const std::vector<uint8_t> got = readBytes(handle, 3, &status);
        EXPECT_EQ(status, FT_INVALID_HANDLE);
        EXPECT_EQ(got, (std::vector<uint8_t>{7})); // what it took before the close
    });
    // Close only once the reader has taken the byte and waits for more.
    while (bridge->channel(0).hostConsumed() == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    reader.join();
    EXPECT_FALSE(bridge->channel(0).isOpen());
}

TEST_F(SimBusTest, PurgeDropsWhatTheHostHasNotRead)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    FT_HANDLE handle = openSerial("KVAA00501");
    bridge->channel(0).send({1, 2, 3});
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    DWORD rx = 7;
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    EXPECT_EQ(rx, 0u);
    bridge->channel(0).send({4});
    EXPECT_EQ(readBytes(handle, 1), (std::vector<uint8_t>{4}));

    // Closing drops the queue as well.
    bridge->channel(0).send({5});
    ASSERT_EQ(FT_Close(handle), FT_OK);
    handle = openSerial("KVAA00501");
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    EXPECT_EQ(rx, 0u);
}

TEST_F(SimBusTest, ConfigurationIsAcceptedRecordedAndResetAtOpen)
{
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    FT_HANDLE handle = openSerial("KVBP01801A");
    EXPECT_EQ(FT_SetBitMode(handle, 0xFF, FT_BITMODE_SYNC_FIFO), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 500000), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN), FT_OK);
    EXPECT_EQ(FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    EXPECT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(handle, 200, 300), FT_OK);

    const sim::HostConfig config = bridge->fifo().hostConfig();
    EXPECT_EQ(config.bitMask, 0xFF);
    EXPECT_EQ(config.bitMode, FT_BITMODE_SYNC_FIFO);
    EXPECT_EQ(config.baudRate, 500000u);
    EXPECT_EQ(config.parity, FT_PARITY_EVEN);
    EXPECT_EQ(config.flowControl, FT_FLOW_RTS_CTS);
    EXPECT_EQ(config.latency, 2);
    EXPECT_EQ(config.inTransferSize, 65536u);
    EXPECT_EQ(config.outTransferSize, 0u);
    EXPECT_EQ(config.readTimeout, 200u);

    EXPECT_EQ(FT_SetUSBParameters(handle, 1000, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetFlowControl(handle, 0x1234, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 9, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBaudRate(handle, 0), FT_INVALID_BAUD_RATE);

    ASSERT_EQ(FT_Close(handle), FT_OK);
    handle = openSerial("KVBP01801A");
    EXPECT_EQ(bridge->fifo().hostConfig().readTimeout, 0u);
}

// ---- Block credits ---------------------------------------------------------------

TEST_F(SimBusTest, CreditsReleaseOneBlockPerAcknowledge)
{
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    sim::Channel& fifo = bridge->fifo();
    FT_HANDLE handle = openSerial("KVBP01801A");
    ASSERT_EQ(FT_SetTimeouts(handle, 20, 20), FT_OK);
    fifo.enableCredits(4096);
    const auto stream = pattern(10000);
    fifo.send(stream); // all of it waits on the device side

    DWORD rx = 1;
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(fifo.pendingBytes(), 10000u);

    // The host's way: acknowledge, read what the credit covers, repeat.
    std::vector<uint8_t> received;
    std::size_t credit = 0;
    while (received.size() < stream.size()) {
        if (credit == 0) {
            writeBytes(handle, {0x00});
            credit = 4096;
        }
        const DWORD n = static_cast<DWORD>(std::min(credit, stream.size() - received.size()));
        const auto chunk = readBytes(handle, n);
        ASSERT_EQ(chunk.size(), n);
        received.insert(received.end(), chunk.begin(), chunk.end());
        credit -= n;
    }
    EXPECT_EQ(received, stream);
    EXPECT_EQ(fifo.creditLog(), (std::vector<uint64_t>{0, 4096, 8192}));
    EXPECT_EQ(fifo.credit(), 4096u * 3 - 10000u);
    EXPECT_TRUE(fifo.hostWritten().empty()); // acknowledges are not device data
}

TEST_F(SimBusTest, PacketStraddlingABlockWaitsForTheNextCredit)
{
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    sim::Channel& fifo = bridge->fifo();
    FT_HANDLE handle = openSerial("KVBP01801A");
    ASSERT_EQ(FT_SetTimeouts(handle, 20, 20), FT_OK);
    fifo.enableCredits(8);
    fifo.send({0x07, 3, 0xA, 0xB, 0xC});  // 5 bytes
    fifo.send({0x07, 2, 0xD, 0xE});       // 4 bytes: its last byte is in the second block

    writeBytes(handle, {0x00});
    FT_STATUS status = FT_OTHER_ERROR;
    const auto first = readBytes(handle, 9, &status);
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(first.size(), 8u);
    EXPECT_EQ(fifo.pendingBytes(), 1u);
    writeBytes(handle, {0x00});
    EXPECT_EQ(readBytes(handle, 1), (std::vector<uint8_t>{0xE}));
}

TEST_F(SimBusTest, FullHostBufferHoldsTheDeviceBack)
{
    auto bridge = bus().plug(BridgeConfig::ft232h("KVAA00501"));
    sim::Channel& channel = bridge->channel(0);
    channel.setHostBufferSize(100);
    FT_HANDLE handle = openSerial("KVAA00501");
    channel.send(pattern(250));
    EXPECT_EQ(channel.hostQueued(), 100u);
    EXPECT_EQ(channel.pendingBytes(), 150u);
    EXPECT_FALSE(channel.waitForRoom(100, 1ms));

    std::thread device([&] { EXPECT_TRUE(channel.waitForRoom(100, 2000ms)); });
    EXPECT_EQ(readBytes(handle, 250), pattern(250));
    device.join();
}

// ---- Byte faults -----------------------------------------------------------------

TEST_F(SimBusTest, DroppedAndCorruptedDeviceBytes)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    sim::Channel& channel = bridge->channel(0);
    FT_HANDLE handle = openSerial("KVAA00501");
    channel.dropBytes(2);
    channel.corruptByte(3, 0xFF); // counted on the device's bytes, dropped ones included
    channel.send({1, 2, 3, 4, 5});
    channel.send({6});
    EXPECT_EQ(readBytes(handle, 4), (std::vector<uint8_t>{3, 0xFB, 5, 6}));
}

TEST_F(SimBusTest, DelayedBytesKeepTheirOrder)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    sim::Channel& channel = bridge->channel(0);
    FT_HANDLE handle = openSerial("KVAA00501");
    ASSERT_EQ(FT_SetTimeouts(handle, 200, 200), FT_OK);
    channel.delayBytes(30ms);
    const auto sent = Clock::now();
    channel.send({1, 2});
    channel.delayBytes(0ms);
    channel.send({3});

    // The delay runs from the send, so only these two bounds hold on any
    // machine: a look taken within the delay finds nothing (under an emulator
    // or on a loaded machine the look may come later), and the bytes never
    // arrive sooner. The read time-out outlasts the delay, so the read always
    // gets them.
    DWORD rx = 9;
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    if (Clock::now() - sent < 30ms) {
        EXPECT_EQ(rx, 0u);
    }
    EXPECT_EQ(readBytes(handle, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_GE(Clock::now() - sent, 30ms);
}

// ---- Latency timer -----------------------------------------------------------------

// Full USB packets reach the host at once; a short one only once it has
// waited the latency the host set (the chip's 16 ms after an open), unless
// more bytes fill it up first. Whether a look comes within the latency
// depends on the machine, so only such a look checks what is held.
TEST_F(SimBusTest, LatencyTimerSendsFullPacketsAtOnceAndAShortOneWhenItExpires)
{
    struct Case
    {
        const char* name;
        BridgeConfig config;
        std::string serial;
        int latency; // 0: as the open left it
        std::vector<std::size_t> sends;
        DWORD atOnce;
        std::size_t held;
    };
    const std::vector<Case> cases = {
        {"high speed, latency 40", BridgeConfig::ft2232h("KVBP01801"), "KVBP01801A", 40, {1120}, 1020, 100},
        {"full speed, after the open", BridgeConfig::ft232r("KVAA00501"), "KVAA00501", 0, {70}, 62, 8},
        {"a short packet filled up", BridgeConfig::ft2232h("KVBP01801"), "KVBP01801A", 40, {100, 410}, 510, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().reset();
        auto bridge = bus().plug(c.config);
        sim::Channel& channel = bridge->channel(0);
        channel.enableLatencyTimer();
        FT_HANDLE handle = openSerial(c.serial);
        ASSERT_EQ(FT_SetTimeouts(handle, 1000, 1000), FT_OK);
        if (c.latency != 0) {
            ASSERT_EQ(FT_SetLatencyTimer(handle, static_cast<UCHAR>(c.latency)), FT_OK);
        }
        const auto latency = std::chrono::milliseconds(channel.hostConfig().latency);
        EXPECT_EQ(latency, c.latency != 0 ? std::chrono::milliseconds(c.latency) : 16ms);

        std::vector<uint8_t> all;
        const auto sent = Clock::now();
        for (std::size_t size : c.sends) {
            const auto bytes = pattern(size);
            channel.send(bytes);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        DWORD rx = 0;
        ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
        const std::size_t held = channel.heldBytes();
        if (Clock::now() - sent < latency) {
            EXPECT_EQ(rx, c.atOnce);
            EXPECT_EQ(held, c.held);
        }
        EXPECT_GE(rx, c.atOnce);
        EXPECT_EQ(channel.hostQueued(), all.size());

        // A read waiting for the short packet wakes when it goes.
        EXPECT_EQ(readBytes(handle, static_cast<DWORD>(all.size())), all);
        if (c.held > 0) {
            EXPECT_GE(Clock::now() - sent, latency);
        }
        EXPECT_EQ(channel.heldBytes(), 0u);
    }
}

TEST_F(SimBusTest, LatencyTimerIsOffUntilSwitchedOnAndAPurgeDropsWhatItHolds)
{
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    sim::Channel& fifo = bridge->fifo();
    FT_HANDLE handle = openSerial("KVBP01801A");
    ASSERT_EQ(FT_SetLatencyTimer(handle, 200), FT_OK);
    DWORD rx = 0;

    EXPECT_FALSE(fifo.latencyTimerEnabled());
    fifo.send(pattern(100));
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    EXPECT_EQ(rx, 100u);

    // A purge empties the chip as well: the held packet never arrives.
    fifo.enableLatencyTimer();
    const auto sent = Clock::now();
    fifo.send(pattern(100));
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    if (Clock::now() - sent < 200ms) {
        EXPECT_EQ(rx, 100u);
    }
    EXPECT_EQ(fifo.hostQueued(), 200u);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(fifo.hostQueued(), 0u);
    EXPECT_EQ(fifo.heldBytes(), 0u);

    // Switched off, the chip sends what it holds at once.
    fifo.send(pattern(30));
    fifo.disableLatencyTimer();
    ASSERT_EQ(FT_GetQueueStatus(handle, &rx), FT_OK);
    EXPECT_EQ(rx, 30u);
}

TEST_F(SimBusTest, TruncatedWriteReportsTheShortCount)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    FT_HANDLE handle = openSerial("KVAA00501");
    bridge->channel(0).truncateNextWrite(1);
    uint8_t data[3] = {1, 2, 3};
    DWORD written = 0;
    ASSERT_EQ(FT_Write(handle, data, 3, &written), FT_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(bridge->channel(0).hostWritten(), (std::vector<uint8_t>{1}));
    ASSERT_EQ(FT_Write(handle, data, 3, &written), FT_OK);
    EXPECT_EQ(written, 3u);
}

} // namespace
