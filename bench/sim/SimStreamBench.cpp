// Stream throughput of the simulated bus: a device thread pushes bytes into
// one channel and the host drains it through FT_Read, so an end-to-end
// benchmark can tell whether the bus or the library is its bottleneck.

#include "SimBus.h"
#include "d2xx.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Pushes fixed chunks as fast as the channel takes them.
class StreamingFirmware : public sim::Firmware {
public:
    StreamingFirmware(int channel, std::size_t chunk, std::size_t maxPending)
        : m_channel(channel)
        , m_chunk(chunk, 0xA5)
        , m_maxPending(maxPending)
    {
    }

    void connected(sim::Bridge& bridge) override
    {
        sim::Channel& channel = bridge.channel(m_channel);
        m_thread = std::thread([this, &channel] {
            while (channel.waitForRoom(m_maxPending, 1000ms))
                channel.send(m_chunk);
        });
    }
    void disconnected(sim::Bridge&) override
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    void received(sim::Bridge&, int, const uint8_t*, std::size_t) override {}

private:
    int m_channel;
    std::vector<uint8_t> m_chunk;
    std::size_t m_maxPending;
    std::thread m_thread;
};

FT_HANDLE openFirst()
{
    DWORD count = 0;
    FT_CreateDeviceInfoList(&count);
    FT_HANDLE handle = nullptr;
    FT_Open(0, &handle);
    FT_SetTimeouts(handle, 1000, 1000);
    return handle;
}

// A plain channel: the device is paced only by the host's receive buffer.
void BM_StreamRead(benchmark::State& state)
{
    const auto readSize = static_cast<DWORD>(state.range(0));
    sim::Bus& bus = sim::Bus::instance();
    bus.reset();
    bus.setRecording(false);
    auto bridge = bus.plug(sim::BridgeConfig::ft232h("KVAA00501"),
                           std::make_shared<StreamingFirmware>(0, 65536, 65536));
    FT_HANDLE handle = openFirst();
    std::vector<uint8_t> buffer(readSize);
    uint64_t total = 0;
    for (auto _ : state) {
        DWORD got = 0;
        if (FT_Read(handle, buffer.data(), readSize, &got) != FT_OK || got != readSize) {
            state.SkipWithError("short read");
            break;
        }
        total += got;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    FT_Close(handle);
    bus.reset();
}
BENCHMARK(BM_StreamRead)->Arg(4096)->Arg(65536)->UseRealTime();

// The FT2232H FIFO channel with block credits: one acknowledge per block,
// then reads bounded by the credit, as the stream socket does.
void BM_CreditedStreamRead(benchmark::State& state)
{
    const auto blockSize = static_cast<std::size_t>(state.range(0));
    sim::Bus& bus = sim::Bus::instance();
    bus.reset();
    bus.setRecording(false);
    auto bridge = bus.plug(sim::BridgeConfig::ft2232h("KVBP01801"),
                           std::make_shared<StreamingFirmware>(sim::Bridge::ChannelA, 65536, 65536));
    bridge->fifo().enableCredits(blockSize);
    FT_HANDLE handle = openFirst(); // list index 0 is channel A
    std::vector<uint8_t> buffer(blockSize);
    uint8_t ack = 0x00;
    uint64_t total = 0;
    for (auto _ : state) {
        DWORD n = 0;
        FT_Write(handle, &ack, 1, &n);
        DWORD got = 0;
        if (FT_Read(handle, buffer.data(), static_cast<DWORD>(blockSize), &got) != FT_OK
            || got != blockSize) {
            state.SkipWithError("short read");
            break;
        }
        total += got;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    FT_Close(handle);
    bus.reset();
}
BENCHMARK(BM_CreditedStreamRead)->Arg(16384)->Arg(65536)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
