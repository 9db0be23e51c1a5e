// Stream throughput of the transport: ID-0 packets of one 4096-byte scan each
// from the stream channel of an emulated two-channel bridge with block
// credits, through the buffered socket and the packet protocol's worker to a
// direct packet handler, compared with the bus's raw FT_Read throughput on
// the same kind of channel in the same run.
//
// The device has its data ready before the clock starts (a camera with a full
// FIFO), so both sides measure how fast the host takes the stream rather than
// how a device thread gets scheduled. The paths are measured in alternating
// pairs and the median of the per-pair ratios is printed.

#include "SimBus.h"
#include "SimPacketEncoder.h"
#include "USBDriver.h"
#include "USBPacketProtocol.h"
#include "d2xx.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t ScanBytes = 4096;  // data bytes per stream packet
constexpr int BlockSize = 0xF800;        // the default credit block
constexpr uint64_t StreamBytes = 256ull << 20;

// Packets of one scan each, StreamBytes in all (rounded up to whole packets).
const std::vector<uint8_t>& streamData()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> scan(ScanBytes);
        for (std::size_t i = 0; i < ScanBytes; ++i)
            scan[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> out;
        out.reserve(StreamBytes + ScanBytes + 8);
        while (out.size() < StreamBytes)
            sim::PacketEncoder::appendReply(out, 0, 0, scan);
        return out;
    }();
    return data;
}

std::shared_ptr<sim::Bridge> plugBridge()
{
    sim::Bus& bus = sim::Bus::instance();
    bus.reset();
    bus.setRecording(false);
    return bus.plug(sim::BridgeConfig::ft2232h("KVBP01802"));
}

void prefill(sim::Channel& channel)
{
    channel.setHostBufferSize(1 << 20);
    channel.send(streamData());
}

// The bus alone: FT_Read in large chunks; with credits, one acknowledge and
// one read per block.
double rawSeconds(bool credits)
{
    auto bridge = plugBridge();
    DWORD count = 0;
    FT_CreateDeviceInfoList(&count);
    FT_HANDLE handle = nullptr;
    FT_Open(sim::Bridge::ChannelA, &handle);
    FT_SetTimeouts(handle, 1000, 1000);
    if (credits)
        bridge->fifo().enableCredits(BlockSize);
    prefill(bridge->fifo());

    const uint64_t total = streamData().size();
    std::vector<uint8_t> buffer(65536);
    const auto start = Clock::now();
    uint64_t got = 0;
    bool ok = true;
    while (got < total && ok) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), total - got));
        if (credits) {
            unsigned char ack = 0;
            DWORD written = 0;
            ok = FT_Write(handle, &ack, 1, &written) == FT_OK;
            want = static_cast<DWORD>(std::min<uint64_t>(BlockSize, total - got));
        }
        DWORD n = 0;
        ok = ok && FT_Read(handle, buffer.data(), want, &n) == FT_OK && n == want;
        got += n;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    FT_Close(handle);
    bridge->unplug();
    return ok ? elapsed.count() : 0;
}

// Counts the stream bytes the protocol delivers, packet headers included so
// both sides count the same wire bytes, and wakes the waiting thread once
// everything has arrived.
class CountingHandler : public USBIProtocol::IDirectPacketHandler
{
public:
    explicit CountingHandler(uint64_t target) : m_target(target) {}

    void handlePackage(const USBIProtocol::RequestPackage&, USBResult) override {}
    void handleError(USBResult error, const QPointer<QObject>&) override
    {
        std::fprintf(stderr, "stream error: %s\n", error.getDescription().toLocal8Bit().constData());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
        m_done.notify_all();
    }
    void handleDataStream(int, const CT<unsigned char>::Vector& data) override
    {
        const uint64_t size = static_cast<uint64_t>(data.size()) + sim::PacketEncoder::ReplyHeaderSize;
        if (m_bytes == 0) {
            // The clock runs from the first packet on: thread start-up and
            // the waiter's wake-up are scheduling, not transport.
            m_first = Clock::now();
            m_firstSize = size;
        }
        m_bytes += size;
        if (m_bytes >= m_target) {
            m_last = Clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reached = true;
            m_done.notify_all();
        }
    }

    // Seconds for everything after the first packet, scaled to all bytes.
    double seconds() const
    {
        const std::chrono::duration<double> elapsed = m_last - m_first;
        return elapsed.count() * static_cast<double>(m_bytes) / static_cast<double>(m_bytes - m_firstSize);
    }
    bool isDataStream(int packetID) const override { return packetID == 0; }

    // Blocks rather than polls, so the waiting thread takes no CPU from the
    // worker.
    bool waitUntilDone()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, 30s, [&] { return m_reached || m_failed; }) && !m_failed;
    }

private:
    const uint64_t m_target;
    uint64_t m_bytes = 0; // worker thread only, as are the times
    uint64_t m_firstSize = 0;
    Clock::time_point m_first;
    Clock::time_point m_last;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_reached = false;
    bool m_failed = false;
};

// The library's path: credits, buffered socket, packet protocol worker.
double protocolSeconds()
{
    auto bridge = plugBridge();
    bridge->fifo().enableCredits(BlockSize);
    auto command = std::make_shared<USBPacketProtocol>();
    auto stream = std::make_shared<USBPacketProtocol>();
    CountingHandler handler(streamData().size());
    USBDriver driver(command);
    driver.setProtocol(stream, 1);
    driver.setDirectPacketHandlerMode(&handler, 1);
    const auto devices = driver.getDevices(true);
    if (devices.size() != 1 || !driver.openDevice(devices.first(), 500000).isValid())
        return 0;
    stream->getTargetSocket()->setBlockSize(BlockSize);
    driver.setSleepPeriod(50); // what a camera run uses
    prefill(bridge->fifo());

    stream->startThread();
    const bool ok = handler.waitUntilDone();
    driver.closeDevice();
    bridge->unplug();
    return ok ? handler.seconds() : 0;
}

template <typename Fn>
void runManual(benchmark::State& state, Fn seconds)
{
    for (auto _ : state) {
        const double s = seconds();
        if (s <= 0) {
            state.SkipWithError("stream failed");
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamData().size()));
}

void BM_RawFtRead(benchmark::State& state)
{
    runManual(state, [] { return rawSeconds(false); });
}

void BM_RawFtReadWithCredits(benchmark::State& state)
{
    runManual(state, [] { return rawSeconds(true); });
}

void BM_ProtocolStream(benchmark::State& state)
{
    runManual(state, [] { return protocolSeconds(); });
}

BENCHMARK(BM_RawFtRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawFtReadWithCredits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProtocolStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int Pairs = 9;
    const double megabytes = static_cast<double>(streamData().size()) / 1e6;
    std::vector<double> ratios;
    std::vector<double> creditRatios;
    for (int i = 0; i < Pairs; ++i) {
        const double raw = rawSeconds(false);
        const double rawCredits = rawSeconds(true);
        const double protocol = protocolSeconds();
        if (raw <= 0 || rawCredits <= 0 || protocol <= 0) {
            std::printf("round %d failed\n", i);
            continue;
        }
        ratios.push_back(raw / protocol);
        creditRatios.push_back(rawCredits / protocol);
        std::printf("round %d: raw FT_Read %.0f MB/s, raw with credits %.0f MB/s, protocol stream %.0f MB/s\n", i,
                    megabytes / raw, megabytes / rawCredits, megabytes / protocol);
    }
    if (ratios.empty())
        return 1;
    std::printf("median ratio protocol stream / raw FT_Read: %.2f\n", median(ratios));
    std::printf("median ratio protocol stream / raw FT_Read with credits: %.2f\n", median(creditRatios));
    return 0;
}
