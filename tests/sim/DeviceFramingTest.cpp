/*
 * Checks the host-side decoder and the packet encoder of the simulated device link. A frame is
 * 0x05, a little-endian 32-bit id, a code byte, a little-endian 16-bit length and that many
 * payload bytes. An immediate is one start byte whose payload length comes from the table given to
 * the decoder. Any other byte comes out as an Unknown item. The encoder writes frames and short
 * packets (0x07, one length byte, data) and dies when data outgrow the length field.
 */
#include "SimHostFrameDecoder.h"
#include "SimPacketEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>

using sim::HostFrameDecoder;
using sim::PacketEncoder;
using Bytes = std::vector<std::uint8_t>;
using Item = HostFrameDecoder::Item;

namespace {

// The channel of a device with one immediate that carries a 3-byte payload
// (0x06) and one without payload (0x02).
const HostFrameDecoder::ImmediateLengths kImmediates = {{0x02, 0}, {0x06, 3}};

// Id bytes 0x65 0x00 0x00 0x00 read little-endian give 101, and length bytes 0x03 0x00 give the
// three A-bytes; the whole stream is 29 bytes.
Bytes mixedStream()
{
    // The last immediate's payload is taken by count from the table, so its 0x05 bytes must not
    // open a frame.
    return {
        0x05, 0x65, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00, 0xA1, 0xA2, 0xA3, // frame id 101, code 0x20
        0x06, 0x11, 0x22, 0x33,                                           // immediate with payload
        0x02,                                                             // immediate without payload
        0x99,                                                             // not a known start byte
        0x05, 0x78, 0x56, 0x34, 0x12, 0x14, 0x00, 0x00,                   // empty frame, id 0x12345678
        0x06, 0x05, 0x05, 0x05, // immediate whose payload holds frame start bytes
    };
}

std::vector<Item> decodeInChunks(const Bytes& stream, std::size_t chunk)
{
    HostFrameDecoder decoder(kImmediates);
    std::vector<Item> items;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        // The last chunk is cut short, e.g. chunk 7 over 29 bytes feeds 7, 7, 7, 7 and then 1.
        const std::size_t n = std::min(chunk, stream.size() - pos);
        decoder.feed(stream.data() + pos, n);
        Item item;
        // Items are drained after every feed, so an item split across chunks must come out only
        // once its last byte arrives.
        while (decoder.next(item))
            items.push_back(item);
    }
    EXPECT_FALSE(decoder.hasPartialItem());
    return items;
}

} // namespace

TEST(HostFrameDecoder, DecodesFramesImmediatesAndStrayBytesWhateverTheChunking)
{
    // Chunks of 1, 2, 3 and 7 cut headers and payloads at different offsets; the full size feeds
    // everything at once.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), mixedStream().size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const std::vector<Item> items = decodeInChunks(mixedStream(), chunk);
        ASSERT_EQ(items.size(), 6u);

        EXPECT_EQ(items[0].kind, Item::Frame);
        EXPECT_EQ(items[0].id, 101u);
        EXPECT_EQ(items[0].code, 0x20);
        EXPECT_EQ(items[0].payload, (Bytes{0xA1, 0xA2, 0xA3}));

        EXPECT_EQ(items[1].kind, Item::Immediate);
        EXPECT_EQ(items[1].code, 0x06);
        EXPECT_EQ(items[1].payload, (Bytes{0x11, 0x22, 0x33}));

        EXPECT_EQ(items[2].kind, Item::Immediate);
        EXPECT_EQ(items[2].code, 0x02);
        EXPECT_TRUE(items[2].payload.empty());

        EXPECT_EQ(items[3].kind, Item::Unknown);
        EXPECT_EQ(items[3].code, 0x99);

        EXPECT_EQ(items[4].kind, Item::Frame);
        EXPECT_EQ(items[4].id, 0x12345678u);
        EXPECT_EQ(items[4].code, 0x14);
        EXPECT_TRUE(items[4].payload.empty());

        EXPECT_EQ(items[5].kind, Item::Immediate);
        EXPECT_EQ(items[5].payload, (Bytes{0x05, 0x05, 0x05}));
    }
}

TEST(HostFrameDecoder, HoldsAPartialFrameUntilItCompletesAndDropsItOnReset)
{
    HostFrameDecoder decoder(kImmediates);
    Item item;
    // A 300-byte payload: the length field's high byte matters.
    Bytes frame = {0x05, 0x01, 0x00, 0x00, 0x00, 0x11, 0x2C, 0x01};
    // Length bytes 0x2C 0x01 give 0x2C + 0x01 * 256 = 300.
    for (int i = 0; i < 300; ++i)
        frame.push_back(std::uint8_t(i));

    // Everything but the last payload byte leaves the frame held, with no item yet.
    decoder.feed(frame.data(), frame.size() - 1);
    EXPECT_FALSE(decoder.next(item));
    EXPECT_TRUE(decoder.hasPartialItem());
    decoder.feed(&frame.back(), 1);
    ASSERT_TRUE(decoder.next(item));
    EXPECT_EQ(item.payload.size(), 300u);
    EXPECT_EQ(item.payload.back(), std::uint8_t(299));

    // A purge in the middle of a frame: what follows starts afresh.
    decoder.feed(frame.data(), 5);
    // Without the reset, the five header bytes already fed would take the 0x02 that follows as
    // part of the id.
    decoder.reset();
    const Bytes immediate = {0x02};
    decoder.feed(immediate);
    ASSERT_TRUE(decoder.next(item));
    EXPECT_EQ(item.kind, Item::Immediate);
    EXPECT_FALSE(decoder.next(item));
}

TEST(PacketEncoder, BuildsReplyAndShortPacketsByteForByte)
{
    // Id 0x12345678 goes out low byte first as 78 56 34 12, then code 3, then length 2 as 02 00.
    EXPECT_EQ(PacketEncoder::reply(0x12345678, 3, {0xAA, 0xBB}),
              (Bytes{0x05, 0x78, 0x56, 0x34, 0x12, 0x03, 0x02, 0x00, 0xAA, 0xBB}));
    EXPECT_EQ(PacketEncoder::reply(101, 0), (Bytes{0x05, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(PacketEncoder::shortPacket({0xAA, 0xBB}), (Bytes{0x07, 0x02, 0xAA, 0xBB}));
    EXPECT_EQ(PacketEncoder::shortPacket({}), (Bytes{0x07, 0x00}));

    // Length fields at their limits, and appending after existing bytes.
    Bytes out = {0xEE};
    // Payload of the largest 16-bit length after one existing byte: out[1] is 0x05, out[2..5] the
    // id, out[6] the code, and out[7..8] the length 0xFFFF.
    PacketEncoder::appendReply(out, 0, 0, Bytes(0xFFFF, 0x5A));
    ASSERT_EQ(out.size(), 1u + 8u + 0xFFFFu);
    EXPECT_EQ(out[7], 0xFF);
    EXPECT_EQ(out[8], 0xFF);
    const Bytes shortData(255, 0x11);
    PacketEncoder::appendShort(out, shortData.data(), shortData.size());
    // The short packet starts at 1 + 8 + 0xFFFF with 0x07, and its one length byte holding 255
    // follows it.
    EXPECT_EQ(out[1 + 8 + 0xFFFF + 1], 0xFF);
}

TEST(PacketEncoderDeathTest, RefusesDataItsLengthFieldCannotCarry)
{
    // 256 bytes need a second length byte in a short packet, and 0x10000 needs a seventeenth bit
    // in a reply.
    EXPECT_DEATH(PacketEncoder::shortPacket(Bytes(256)), "do not fit");
    EXPECT_DEATH(PacketEncoder::reply(1, 0, Bytes(0x10000)), "do not fit");
}
