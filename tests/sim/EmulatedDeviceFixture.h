#pragma once

// The host side of the tests of the emulated cameras and PD modules: raw
// D2XX calls only, every read bounded by the channel's time-outs.

#include "SimBus.h"
#include "SimEmulation.h"
#include "d2xx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

constexpr ULONG ReadTimeoutMs = 500;

inline int listIndex(const std::string& serial)
{
    DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return -1;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    if (FT_GetDeviceInfoList(nodes.data(), &count) != FT_OK)
        return -1;
    for (DWORD i = 0; i < count; ++i)
        if (serial == nodes[i].SerialNumber)
            return int(i);
    return -1;
}

inline Bytes u16(unsigned value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8)};
}

inline Bytes u32(std::uint32_t value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
            std::uint8_t(value >> 24)};
}

inline std::uint32_t readU32(const Bytes& bytes, std::size_t offset)
{
    return std::uint32_t(bytes[offset]) | (std::uint32_t(bytes[offset + 1]) << 8)
           | (std::uint32_t(bytes[offset + 2]) << 16) | (std::uint32_t(bytes[offset + 3]) << 24);
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The acquisition fields a test sets, and the raw process record that
// carries them for a camera model and firmware, laid out as the host sends it.
struct Acquisition
{
    unsigned averaging = 0;
    unsigned scanCount = 1;
    unsigned triggerSource = 1;
    std::uint32_t integrationUs = 10;
    std::uint32_t frequencyX10 = 0;
    unsigned processSpeed = 1;
    unsigned outCycleCount = 2;
    bool binning = false;
};

inline Bytes processRecord(int id, int version, int firmware, const Acquisition& a)
{
    auto put = [](Bytes& out, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            out.push_back(std::uint8_t(value >> (8 * i)));
    };
    Bytes r;
    if (id == 20 || id == 24) {
        put(r, a.scanCount, 2);
        put(r, a.triggerSource, 1);
        put(r, a.integrationUs, 4);
        put(r, a.frequencyX10, 2);
        put(r, 0, 1); // sync-out mode
        put(r, 0, 1);
        if (id == 20)
            put(r, 0, 1); // DAC gain
        return r;
    }
    put(r, a.averaging, 1);
    put(r, a.scanCount, 2);
    put(r, a.triggerSource, 1);
    if (id == 18) {
        put(r, a.integrationUs, 4);
        put(r, a.frequencyX10, version == 1 && firmware < 4 ? 2 : 4);
        for (unsigned byte : {0u, 1u, 0u, 0u, a.outCycleCount, 0u, 1u})
            put(r, byte, 1); // sync-out, active low, aux-out, active low, cycles, mode, code
        if (version == 2 || firmware >= 5)
            put(r, 3, 1);
        if (version == 2 || firmware >= 6)
            put(r, a.binning ? 1 : 0, 1);
        return r;
    }
    const bool wide = (id == 11 || id == 13) && firmware >= 2;
    put(r, a.integrationUs, wide ? 4 : 2);
    put(r, a.processSpeed, 1);
    if ((id == 11 && firmware >= 2) || id == 13)
        put(r, a.frequencyX10, 2);
    if ((id == 11 && firmware >= 3) || id == 13)
        put(r, 0, 1); // sync-out mode
    return r;
}

struct Packet
{
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::uint8_t status = 0;
    Bytes data;
};

// One open channel, as a host holds it.
class HostChannel
{
public:
    HostChannel() = default;
    explicit HostChannel(const std::string& listSerial) { open(listSerial); }
    ~HostChannel() { close(); }
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    bool open(const std::string& listSerial)
    {
        const int index = listIndex(listSerial);
        EXPECT_GE(index, 0) << listSerial << " is not listed";
        if (index < 0 || FT_Open(index, &m_handle) != FT_OK)
            return false;
        FT_SetTimeouts(m_handle, ReadTimeoutMs, ReadTimeoutMs);
        m_credit = 0;
        return true;
    }
    void close()
    {
        if (m_handle)
            FT_Close(m_handle);
        m_handle = nullptr;
    }
    FT_HANDLE handle() const { return m_handle; }

    FT_STATUS write(const Bytes& bytes)
    {
        DWORD written = 0;
        return FT_Write(m_handle, const_cast<std::uint8_t*>(bytes.data()), DWORD(bytes.size()), &written);
    }
    void request(std::uint32_t id, std::uint8_t code, const Bytes& payload = {})
    {
        Bytes frame = {0x05,
                       std::uint8_t(id),
                       std::uint8_t(id >> 8),
                       std::uint8_t(id >> 16),
                       std::uint8_t(id >> 24),
                       code,
                       std::uint8_t(payload.size()),
                       std::uint8_t(payload.size() >> 8)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        EXPECT_EQ(write(frame), FT_OK);
    }

    // Up to `count` bytes, fewer when the read times out.
    Bytes read(std::size_t count, FT_STATUS* status = nullptr)
    {
        Bytes bytes(count);
        DWORD got = 0;
        const FT_STATUS s = count ? FT_Read(m_handle, bytes.data(), DWORD(count), &got) : FT_STATUS(FT_OK);
        if (status)
            *status = s;
        bytes.resize(got);
        return bytes;
    }
    DWORD queued()
    {
        DWORD rx = 0;
        FT_GetQueueStatus(m_handle, &rx);
        return rx;
    }

    // Block credits of a FIFO channel: one 0x00 grants a block, granted only
    // when the previous one has been read, as the host's stream socket does.
    void setBlockSize(std::size_t size) { m_blockSize = size; }
    Bytes readCredited(std::size_t count)
    {
        Bytes out;
        if (m_blockSize == 0) {
            ADD_FAILURE() << "no block size for credited reads";
            return out;
        }
        while (out.size() < count) {
            if (m_credit == 0) {
                EXPECT_EQ(write({0x00}), FT_OK);
                m_credit = m_blockSize;
            }
            const std::size_t n = std::min(count - out.size(), m_credit);
            const Bytes got = read(n);
            out.insert(out.end(), got.begin(), got.end());
            m_credit -= got.size();
            if (got.size() < n)
                break; // timed out
        }
        return out;
    }

    // One packet of either type; none when the channel runs dry first.
    std::optional<Packet> readPacket(bool credited = false)
    {
        auto take = [&](std::size_t n) { return credited ? readCredited(n) : read(n); };
        const Bytes type = take(1);
        if (type.size() != 1)
            return std::nullopt;
        Packet packet;
        packet.type = type[0];
        std::size_t length = 0;
        if (packet.type == 0x05) {
            const Bytes header = take(7);
            if (header.size() != 7)
                return std::nullopt;
            packet.id = readU32(header, 0);
            packet.status = header[4];
            length = header[5] | (header[6] << 8);
        } else if (packet.type == 0x07) {
            const Bytes header = take(1);
            if (header.size() != 1)
                return std::nullopt;
            length = header[0];
        } else {
            ADD_FAILURE() << "packet type " << int(packet.type);
            return std::nullopt;
        }
        packet.data = take(length);
        if (packet.data.size() != length)
            return std::nullopt;
        return packet;
    }

    // The reply with this id; stream packets (id 0) on the way are kept.
    std::optional<Packet> reply(std::uint32_t id)
    {
        while (std::optional<Packet> packet = readPacket()) {
            if (packet->type == 0x05 && packet->id == id)
                return packet;
            EXPECT_EQ(packet->id, 0u) << "reply to another request";
            m_stream.push_back(*packet);
        }
        return std::nullopt;
    }
    std::optional<Packet> call(std::uint32_t id, std::uint8_t code, const Bytes& payload = {})
    {
        request(id, code, payload);
        return reply(id);
    }
    // Forgets the stream packets read on the way to replies.
    std::size_t dropStream()
    {
        const std::size_t dropped = m_stream.size();
        m_stream.clear();
        return dropped;
    }
    // Whether a stream packet is at hand or bytes wait in the channel.
    bool streamWaiting() { return !m_stream.empty() || queued() > 0; }
    // Stream packets read so far, then the next ones as they come.
    std::optional<Packet> streamPacket()
    {
        if (!m_stream.empty()) {
            Packet packet = m_stream.front();
            m_stream.erase(m_stream.begin());
            return packet;
        }
        return readPacket();
    }

private:
    FT_HANDLE m_handle = nullptr;
    std::size_t m_blockSize = 0;
    std::size_t m_credit = 0;
    std::vector<Packet> m_stream;
};

// Every test starts and ends on an empty bus at real-time pacing.
class EmulatedDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }
    void TearDown() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }
};

} // namespace simtest
