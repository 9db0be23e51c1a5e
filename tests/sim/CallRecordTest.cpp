/*
 * Tests the simulated bus's call record and its fault injection through the FT_ functions. Each
 * call made through a handle is logged with its formatted text, its own argument record, its
 * status and result, and its bridge and channel. The log can be read for the whole bus, per handle
 * or per channel. Faults are matched by call name, use count, bridge and channel, and a matching
 * call returns the injected status without acting. The record can be cleared, capped or switched
 * off, and the last test runs traffic on a worker thread while the main thread re-enumerates,
 * injects faults and removes the bridge.
 */
#include "SimBusFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using sim::Bridge;
using sim::BridgeConfig;
using sim::Fault;

namespace {

TEST_F(SimBusTest, RecordsEveryCallWithItsArgumentsPerHandle)
{
    // The FT2232H bridge has two channels. FT_Open(0) below reaches channel A, as
    // calls.front().channel confirms, while other is opened on channel B through its serial.
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    FT_HANDLE other = openSerial("KVBP01801B");
    // Clearing after the setup open keeps openSerial's own calls out of the expected list, so the
    // record starts at FT_Open.
    bus().clearCalls();

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    // data{} zeroes every field, so Signature1 is recorded as 0 ahead of Signature2 and Version.
    FT_PROGRAM_DATA data{};
    char strings[4][64] = {};
    data.Signature2 = FT_EE_SIGNATURE2;
    data.Version = 3;
    data.Manufacturer = strings[0];
    data.ManufacturerId = strings[1];
    data.Description = strings[2];
    data.SerialNumber = strings[3];
    // All output pointers are null, and the call's text shows no arguments.
    ASSERT_EQ(FT_GetDeviceInfo(handle, nullptr, nullptr, nullptr, nullptr, nullptr), FT_OK);
    ASSERT_EQ(FT_EE_Read(handle, &data), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle, 0xFF, 0x00), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(other, 16), FT_OK); // another handle: not in this one's record
    ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
    // FT_FLOW_RTS_CTS is 0x0100, printed as 256. FT_PURGE_RX | FT_PURGE_TX below is 1 | 2 = 3.
    ASSERT_EQ(FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    uint8_t buffer[4];
    DWORD got = 0;
    ASSERT_EQ(FT_SetTimeouts(handle, 1, 1), FT_OK);
    // With a 1 ms read timeout, FT_Read asks for 4 bytes but only these 2 arrive. The call's text
    // therefore shows the requested 4, while its result is 2.
    bridge->fifo().send({1, 2});
    ASSERT_EQ(FT_Read(handle, buffer, 4, &got), FT_OK);

    const std::vector<std::string> expected = {
        "FT_Open(0)",
        "FT_GetDeviceInfo()",
        "FT_EE_Read(0, 4294967295, 3)",
        "FT_SetBitMode(255, 0)",
        "FT_SetLatencyTimer(2)",
        "FT_SetUSBParameters(65536, 0)",
        "FT_SetFlowControl(256, 0, 0)",
        "FT_Purge(3)",
        "FT_SetTimeouts(1, 1)",
        "FT_Read(4)",
    };
    EXPECT_EQ(sim::texts(bus().callsOn(handle)), expected);
    // The same ten calls appear through the channel the handle uses, so fifo() here is channel A.
    EXPECT_EQ(sim::texts(bridge->fifo().calls()), expected);
    const auto calls = bus().callsOn(handle);
    EXPECT_EQ(calls.back().result, 2);
    EXPECT_EQ(calls.front().channel, Bridge::ChannelA);
    EXPECT_EQ(calls.front().bridge, bridge->id());
    // Each call's arguments come as its own record.
    const auto* usb = calls[5].argsAs<sim::USBParametersArgs>();
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->inTransferSize, 65536u);
    // argsAs returns null when the stored argument record is of another type, so callers check
    // before dereferencing.
    EXPECT_EQ(calls[5].argsAs<sim::ReadArgs>(), nullptr);
    ASSERT_NE(calls.back().argsAs<sim::ReadArgs>(), nullptr);
    EXPECT_EQ(calls.back().argsAs<sim::ReadArgs>()->count, 4u);
    // The bus-wide record adds the single FT_SetLatencyTimer on other: 10 + 1 = 11.
    EXPECT_EQ(bus().calls().size(), expected.size() + 1);

    // With recording off, the purge still runs and returns FT_OK but leaves no entry.
    bus().setRecording(false);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(bus().callsOn(handle).size(), expected.size());
}

TEST_F(SimBusTest, RecordKeepsTheEarliestCallsUpToItsLimit)
{
    // Five list calls plus FT_Rescan make six. With a limit of 2, the first two are kept and the
    // other 4 are only counted, so calls[0] is a list call and not the later FT_Rescan.
    bus().setRecordLimit(2);
    DWORD count = 0;
    for (int i = 0; i < 5; ++i)
        FT_CreateDeviceInfoList(&count);
    FT_Rescan();
    const auto calls = bus().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "FT_CreateDeviceInfoList");
    EXPECT_EQ(bus().unrecordedCalls(), 4u);
}

TEST_F(SimBusTest, InjectedStatusHitsTheNthMatchingUse)
{
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"));
    FT_HANDLE a = openSerial("KVBP01801A");
    FT_HANDLE b = openSerial("KVBP01801B");

    Fault fault;
    fault.call = "FT_SetLatencyTimer";
    fault.status = FT_INVALID_PARAMETER;
    // The second matching use and the one after it fail. With latencies 2, 3, 4 and 5 on b, the
    // calls with 3 and 4 fail and 5 succeeds.
    fault.nth = 2;
    fault.times = 2;
    // Only calls on channel B advance the count, so the call on a does not move it.
    fault.channel = Bridge::ChannelB;
    bus().injectFault(fault);

    EXPECT_EQ(FT_SetLatencyTimer(a, 2), FT_OK); // other channel: not counted
    EXPECT_EQ(FT_SetLatencyTimer(b, 2), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(b, 3), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetLatencyTimer(b, 4), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetLatencyTimer(b, 5), FT_OK);
    // A failed call has no effect, and it is recorded with its status.
    EXPECT_EQ(bridge->serial().hostConfig().latency, 5);
    const auto calls = bus().callsOn(b);
    // The second-to-last call on b is the one with latency 4, the last injected failure.
    EXPECT_EQ(calls[calls.size() - 2].status, static_cast<FT_STATUS>(FT_INVALID_PARAMETER));
}

TEST_F(SimBusTest, InjectedFaultsOnOpenListAndIo)
{
    auto bridge = bus().plug(BridgeConfig::ft232r("KVAA00501"));
    // The brace order follows Fault: call, status, nth, times, bridge, channel. The read fault
    // with times -1 keeps failing until clearFaults.
    bus().injectFault({"FT_Open", FT_DEVICE_NOT_OPENED, 1, 1, -1, -1});
    bus().injectFault({"FT_CreateDeviceInfoList", FT_IO_ERROR, 1, 1, -1, -1});
    bus().injectFault({"FT_Read", FT_IO_ERROR, 1, -1, bridge->id(), -1});

    DWORD count = 0;
    // Each fault counts uses of its own call name only, so this list call does not spend the
    // FT_Open fault.
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_IO_ERROR);
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    // A failed open leaves the channel closed, and the next FT_Open on the same index succeeds.
    EXPECT_FALSE(bridge->channel(0).isOpen());
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);

    bridge->channel(0).send({1});
    for (int i = 0; i < 3; ++i) {
        FT_STATUS status = FT_OK;
        EXPECT_TRUE(readBytes(handle, 1, &status).empty());
        EXPECT_EQ(status, FT_IO_ERROR);
    }
    bus().clearFaults();
    EXPECT_EQ(readBytes(handle, 1), (std::vector<uint8_t>{1})); // the failed reads took nothing
}

TEST_F(SimBusTest, ConcurrentHostAndDeviceTrafficStaysConsistent)
{
    // Worker threads write and read while the test re-plugs around them.
    auto bridge = bus().plug(BridgeConfig::ft2232h("KVBP01801"), std::make_shared<sim::EchoFirmware>());
    FT_HANDLE handle = openSerial("KVBP01801B");
    ASSERT_EQ(FT_SetTimeouts(handle, 5, 5), FT_OK);
    std::atomic<bool> stop{false};
    // A failed write skips the read and retries. The read and queue-status results are not
    // checked.
    std::thread worker([&] {
        uint8_t out[64], in[64];
        for (int i = 0; i < 64; ++i)
            out[i] = static_cast<uint8_t>(i);
        while (!stop) {
            DWORD n = 0;
            if (FT_Write(handle, out, sizeof out, &n) != FT_OK)
                continue;
            FT_Read(handle, in, sizeof in, &n);
            DWORD rx = 0;
            FT_GetQueueStatus(handle, &rx);
        }
    });
    // Each round enumerates devices, arms a one-shot FT_Write fault and feeds the fifo channel
    // from the device side while the worker runs.
    for (int i = 0; i < 20; ++i) {
        deviceList();
        bus().injectFault({"FT_Write", FT_IO_ERROR, 2, 1, -1, -1});
        bridge->fifo().send({1, 2, 3});
        std::this_thread::sleep_for(1ms);
    }
    // The bridge vanishes before stop is set, so the worker keeps calling on a handle whose device
    // is gone. Closing that handle afterwards must still return FT_OK.
    bridge->vanish();
    stop = true;
    worker.join();
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

} // namespace
