/*
 * Serialises device-to-host packets by appending them to a caller's buffer: type 0x05 with an
 * eight-byte header of id, status and a 16-bit length, or type 0x07 with a one-byte length. The
 * vector-returning forms build a fresh buffer through the append forms. Data too long for the
 * length field stops the process.
 */
#include "SimPacketEncoder.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
// There is no error return: an oversized block prints a message and aborts, so callers never check
// a result.
void requireFits(std::size_t size, std::size_t limit, const char* what)
{
    if (size > limit) {
        std::fprintf(stderr, "PacketEncoder: %zu data bytes do not fit a %s\n", size, what);
        std::abort();
    }
}
} // namespace

void PacketEncoder::appendReply(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint8_t status,
                                const std::uint8_t* data, std::size_t size)
{
    requireFits(size, MaxReplyData, "type 0x05 packet");
    // All multi-byte fields are little-endian; for example id 0x01020304, status 0 and three data
    // bytes give 05 04 03 02 01 00 03 00.
    const std::uint8_t header[ReplyHeaderSize] = {
        ReplyType,
        std::uint8_t(id),
        std::uint8_t(id >> 8),
        std::uint8_t(id >> 16),
        std::uint8_t(id >> 24),
        status,
        std::uint8_t(size),
        std::uint8_t(size >> 8),
    };
    out.insert(out.end(), header, header + ReplyHeaderSize);
    // A zero-length block sends the header alone.
    if (size)
        out.insert(out.end(), data, data + size);
}

std::vector<std::uint8_t> PacketEncoder::reply(std::uint32_t id, std::uint8_t status,
                                               const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out;
    // Reserving header plus data means the append needs only one allocation.
    out.reserve(ReplyHeaderSize + data.size());
    appendReply(out, id, status, data);
    return out;
}

void PacketEncoder::appendShort(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size)
{
    requireFits(size, MaxShortData, "type 0x07 packet");
    out.push_back(ShortType);
    // The earlier size check keeps this cast lossless: at most 0xFF.
    out.push_back(std::uint8_t(size));
    if (size)
        out.insert(out.end(), data, data + size);
}

std::vector<std::uint8_t> PacketEncoder::shortPacket(const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out;
    out.reserve(ShortHeaderSize + data.size());
    appendShort(out, data.data(), data.size());
    return out;
}

} // namespace sim
