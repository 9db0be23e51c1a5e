// Scans per second that emulated cameras deliver through raw FT_Read with
// pacing off, next to the bare channel rate of the simulated bus in the same
// run, so that an end-to-end benchmark can tell whether the emulation or the
// host under test sets its pace. Each figure is reported as scans/s of 2048
// pixels (the bare channel as its bytes divided by one plain scan packet).

#include "SimBus.h"
#include "SimCameraDevice.h"
#include "SimEmulation.h"
#include "d2xx.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPlainScanPacket = 8 + 4 + 2 * 2048;

FT_HANDLE openSerial(const std::string& serial)
{
    DWORD count = 0;
    FT_CreateDeviceInfoList(&count);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    FT_GetDeviceInfoList(nodes.data(), &count);
    for (DWORD i = 0; i < count; ++i) {
        if (serial == nodes[i].SerialNumber) {
            FT_HANDLE handle = nullptr;
            FT_Open(int(i), &handle);
            FT_SetTimeouts(handle, 1000, 1000);
            return handle;
        }
    }
    return nullptr;
}

void write(FT_HANDLE handle, std::vector<std::uint8_t> bytes)
{
    DWORD written = 0;
    FT_Write(handle, bytes.data(), DWORD(bytes.size()), &written);
}

std::vector<std::uint8_t> frame(std::uint8_t code, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> out(8 + payload.size());
    out[0] = 0x05;
    out[1] = 1; // request id 1
    out[5] = code;
    out[6] = std::uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

// Counts the packets in a byte stream that arrives in arbitrary pieces.
class PacketCounter
{
public:
    void feed(const std::uint8_t* data, std::size_t size)
    {
        while (size > 0) {
            if (m_remaining == 0 && m_headerGot < 8) {
                m_header[m_headerGot++] = *data++;
                --size;
                if (m_headerGot == 8)
                    m_remaining = std::size_t(m_header[6] | (m_header[7] << 8));
                else
                    continue;
                if (m_remaining == 0)
                    finish();
                continue;
            }
            const std::size_t n = std::min(size, m_remaining);
            data += n;
            size -= n;
            m_remaining -= n;
            if (m_remaining == 0)
                finish();
        }
    }
    std::uint64_t packets() const { return m_packets; }

private:
    void finish()
    {
        ++m_packets;
        m_headerGot = 0;
    }

    std::uint8_t m_header[8] = {};
    std::size_t m_headerGot = 0;
    std::size_t m_remaining = 0;
    std::uint64_t m_packets = 0;
};

void prepareBus()
{
    sim::Bus& bus = sim::Bus::instance();
    bus.reset();
    bus.setRecording(false);
    sim::Emulation::reset();
    sim::Emulation::setPacing(false);
}

void finish(benchmark::State& state, std::uint64_t scans)
{
    state.counters["scans_per_s"] = benchmark::Counter(double(scans), benchmark::Counter::kIsRate);
    sim::Bus::instance().reset();
    sim::Emulation::reset();
}

// (18,1) firmware 6: 2048 pixels, compressed, on the FIFO channel under
// block credits granted as the host's stream socket grants them.
void BM_Camera18CompressedScans(benchmark::State& state)
{
    prepareBus();
    auto camera = sim::CameraDevice::plug(18, 1, 6);
    camera->setScanCache(std::size_t(state.range(0)));
    FT_HANDLE commands = openSerial(camera->serialNumber() + "B");
    FT_HANDLE stream = openSerial(camera->serialNumber() + "A");
    const std::vector<std::uint8_t> record = {0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00,
                                              0x00, 0x10, 0x27, 0x00, 0x00, 0x02, 0x01,
                                              0x00, 0x00, 0x02, 0x00, 0x01, 0x03, 0x00};
    write(commands, frame(0x21, record)); // scan count 0: until stopped
    write(commands, frame(0x2C, {}));

    const std::size_t block = camera->usbBlockSize();
    std::vector<std::uint8_t> buffer(block);
    PacketCounter counter;
    for (auto _ : state) {
        write(stream, {0x00});
        DWORD got = 0;
        if (FT_Read(stream, buffer.data(), DWORD(block), &got) != FT_OK || got != block) {
            state.SkipWithError("short read");
            break;
        }
        counter.feed(buffer.data(), got);
    }
    FT_Close(stream);
    FT_Close(commands);
    finish(state, counter.packets());
}
// Argument: the scan cache (64 renders 64 scans and repeats them; 0 renders
// and encodes every scan from the pixel function).
BENCHMARK(BM_Camera18CompressedScans)->Arg(64)->Arg(0)->UseRealTime()->MinTime(1.0);

// (11,1) firmware 3: 2048 plain pixels among the replies on one channel.
void BM_Camera11PlainScans(benchmark::State& state)
{
    prepareBus();
    auto camera = sim::CameraDevice::plug(11, 1, 3);
    camera->setScanCache(std::size_t(state.range(0)));
    FT_HANDLE handle = openSerial(camera->serialNumber());
    write(handle, frame(0x21, {0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x10, 0x27, 0x00}));
    write(handle, frame(0x29, {}));
    std::vector<std::uint8_t> replies(16);
    DWORD got = 0;
    FT_Read(handle, replies.data(), DWORD(replies.size()), &got); // the two acknowledges

    std::vector<std::uint8_t> buffer(65536);
    PacketCounter counter;
    for (auto _ : state) {
        if (FT_Read(handle, buffer.data(), DWORD(buffer.size()), &got) != FT_OK || got != buffer.size()) {
            state.SkipWithError("short read");
            break;
        }
        counter.feed(buffer.data(), got);
    }
    FT_Close(handle);
    finish(state, counter.packets());
}
BENCHMARK(BM_Camera11PlainScans)->Arg(64)->Arg(0)->UseRealTime()->MinTime(1.0);

// The bare channel: a device that pushes ready-made bytes as fast as the
// host buffer takes them, read in the same 64 KiB pieces.
class ChunkFirmware : public sim::Firmware
{
public:
    void connected(sim::Bridge& bridge) override
    {
        sim::Channel& channel = bridge.channel(0);
        m_thread = std::thread([this, &channel] {
            while (channel.waitForRoom(256 * 1024, 1000ms))
                channel.send(m_chunk);
        });
    }
    void disconnected(sim::Bridge&) override
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    void received(sim::Bridge&, int, const std::uint8_t*, std::size_t) override {}

private:
    std::vector<std::uint8_t> m_chunk = std::vector<std::uint8_t>(kPlainScanPacket * 16, 0xA5);
    std::thread m_thread;
};

void BM_PlainChannelAsScans(benchmark::State& state)
{
    prepareBus();
    sim::Bus::instance().plug(sim::BridgeConfig::ft232h("KVBP011010001"), std::make_shared<ChunkFirmware>());
    FT_HANDLE handle = openSerial("KVBP011010001");
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        DWORD got = 0;
        if (FT_Read(handle, buffer.data(), DWORD(buffer.size()), &got) != FT_OK || got != buffer.size()) {
            state.SkipWithError("short read");
            break;
        }
        bytes += got;
    }
    FT_Close(handle);
    finish(state, bytes / kPlainScanPacket);
}
BENCHMARK(BM_PlainChannelAsScans)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
