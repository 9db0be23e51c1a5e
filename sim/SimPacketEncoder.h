#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Device-side builders of the packets a device sends to the host:
//   type 0x05: 0x05, id (u32 LE), status (u8), data length (u16 LE), data
//              (replies carry the request id; stream packets of some devices id 0)
//   type 0x07: 0x07, data length (u8), data  (short packets, id 0, status 0)
// The append forms write into a caller's buffer so that streaming devices can
// reuse one buffer per block.
class PacketEncoder
{
public:
    static constexpr std::uint8_t ReplyType = 0x05;
    static constexpr std::uint8_t ShortType = 0x07;
    static constexpr std::size_t ReplyHeaderSize = 8;
    static constexpr std::size_t ShortHeaderSize = 2;
    static constexpr std::size_t MaxReplyData = 0xFFFF;
    static constexpr std::size_t MaxShortData = 0xFF;

    // A data block longer than the packet's length field can carry is a fault
    // in the emulation, not device behaviour: it aborts.
    static void appendReply(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint8_t status,
                            const std::uint8_t* data, std::size_t size);
    static void appendReply(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint8_t status,
                            const std::vector<std::uint8_t>& data)
    {
        appendReply(out, id, status, data.data(), data.size());
    }
    static std::vector<std::uint8_t> reply(std::uint32_t id, std::uint8_t status,
                                           const std::vector<std::uint8_t>& data = {});

    static void appendShort(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size);
    static std::vector<std::uint8_t> shortPacket(const std::vector<std::uint8_t>& data);
};

} // namespace sim
