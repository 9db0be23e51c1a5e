// The emulated PD module from the host's side: its command set and the
// sample packets it streams while started.
#include "EmulatedDeviceFixture.h"
#include "SimPdDevice.h"

using namespace simtest;
using sim::PdDevice;
using namespace std::chrono_literals;

namespace {

// Eleven bytes. settings() copies it and overwrites only byte 0 and byte 5. The command table
// writes it with 0x20 and expects 0x40 to return it unchanged.
const Bytes kSettings = {0x01, 0x0A, 0x00, 0x02, 0x00, 0x03, 0x00, 0x40, 0x42, 0x0F, 0x00};

// Enable, window period 10, range 2, the channels given, count 1000000.
Bytes settings(std::uint8_t channels, std::uint8_t enable = 1)
{
    Bytes record = kSettings;
    // Byte 0 takes the enable flag and byte 5 the channel mask, so settings(0x02) differs from
    // kSettings only in byte 5, and settings(0x03, 0) only in byte 0.
    record[0] = enable;
    record[5] = channels;
    return record;
}

} // namespace

// Reuses the emulated-device fixture under its own suite name.
class PdDeviceTest : public EmulatedDeviceTest
{};

TEST_F(PdDeviceTest, CommandsAnswerTheirLengthsAndKeepTheirRecords)
{
    auto pd = PdDevice::plug(3);
    EXPECT_EQ(pd->bridge()->eeprom().serialNumber, "KVBP006010003");
    HostChannel host(pd->serialNumber());
    // Command 0x44 must later return exactly these nine bytes.
    pd->setAutoLevelData({1, 0, 2, 0, 3, 0, 4, 0, 9});

    struct Case
    {
        std::uint8_t code;
        Bytes payload;
        std::uint8_t status;
        Bytes reply;
    };
    // The cases run in order against one device, and each write is checked by a later read.
    // Refused commands answer status 1 with no data. The last read shows that the refused 10-byte
    // 0x20 left the earlier record in place.
    const Case cases[] = {
        {0x40, {}, 0, {0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x00}}, // power-on record
        {0x42, {}, 0, {0x64, 0x00, 0x64, 0x00, 0x00}},
        {0x20, kSettings, 0, {}},
        {0x22, {0xF4, 0x01, 0xF4, 0x01, 0x04}, 0, {}},
        {0x40, {}, 0, kSettings},
        {0x42, {}, 0, {0xF4, 0x01, 0xF4, 0x01, 0x04}},
        {0x44, {}, 0, {1, 0, 2, 0, 3, 0, 4, 0, 9}},
        {0x41, {}, 0, {0, 0, 0, 0}},
        {0x43, {}, 0, {0, 0, 0, 0}},
        {0x21, {}, 0, {}},
        {0x23, {}, 0, {}},
        {0x26, {}, 0, {}},
        {0x25, {}, 0, {}}, // stop while stopped
        {0x20, Bytes(10, 0), 1, {}},
        {0x22, Bytes(6, 0), 1, {}},
        {0x27, {}, 1, {}},
        {0x45, {}, 1, {}},
        {0x2C, {}, 1, {}},
        {0x40, {}, 0, kSettings}, // the refused writes changed nothing
    };
    // Each call gets the next request id, starting at 1.
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        const std::optional<Packet> reply = host.call(++id, c.code, c.payload);
        // The code is streamed as an int so that it prints as a number, not a character.
        ASSERT_TRUE(reply) << int(c.code);
        EXPECT_EQ(reply->status, c.status) << int(c.code);
        EXPECT_EQ(reply->data, c.reply) << int(c.code);
    }
}

TEST_F(PdDeviceTest, StartedModuleStreamsOnePacketPerTriggerWithItsEnabledChannels)
{
    sim::Emulation::setTimeScale(0.01);
    auto pd = PdDevice::plug();
    pd->setSampleFunction(
        [](std::uint64_t packet, int channel) { return std::uint16_t(100 * channel + packet); });
    HostChannel host(pd->serialNumber());

    // Both channels: flags, ticks, PD1, PD2.
    ASSERT_EQ(host.call(1, 0x20, settings(0x03))->status, 0);
    // Once started, each packet carries a flags byte, four tick bytes from offset 1, then one word
    // per enabled channel, so two channels make 9 bytes.
    ASSERT_EQ(host.call(2, 0x24)->status, 0);
    std::uint32_t previous = 0;
    for (std::uint16_t n = 0; n < 4; ++n) {
        const std::optional<Packet> packet = host.streamPacket();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->type, 0x07);
        ASSERT_EQ(packet->data.size(), 9u);
        EXPECT_EQ(packet->data[0], 0x03);
        // The sample function gives packet n the value n for PD1 and 100 + n for PD2, e.g. 2 and
        // 102 for the third packet.
        EXPECT_EQ(Bytes(packet->data.begin() + 5, packet->data.end()), concat({u16(n), u16(100 + n)}));
        const std::uint32_t ticks = readU32(packet->data, 1);
        if (n > 0) {
            EXPECT_EQ(ticks - previous, 4000u); // 1 ms free-running at 250 ns a tick
        }
        previous = ticks;
    }
    // The stop is sent and its reply awaited separately. Then the queue must be empty: no packet
    // may follow the stop's reply.
    host.request(3, 0x25);
    ASSERT_TRUE(host.reply(3));
    EXPECT_FALSE(pd->started());
    EXPECT_EQ(host.queued(), 0u);
    host.dropStream();

    // PD2 only: its bit 1 is still set, but only the enabled channel's
    // sample is carried, and the sample count starts again.
    ASSERT_EQ(host.call(4, 0x20, settings(0x02))->status, 0);
    ASSERT_EQ(host.call(5, 0x24)->status, 0);
    const std::optional<Packet> packet = host.streamPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data[0], 0x03);
    EXPECT_EQ(Bytes(packet->data.begin() + 5, packet->data.end()), u16(100));

    // Not enabled: started, but silent.
    ASSERT_EQ(host.call(6, 0x25)->status, 0);
    ASSERT_EQ(host.call(7, 0x20, settings(0x03, 0))->status, 0);
    ASSERT_EQ(host.call(8, 0x24)->status, 0);
    EXPECT_TRUE(pd->started());
    // With the enable byte at 0, no packet arrives within 50 ms even though the module reports
    // started.
    EXPECT_FALSE(pd->waitForPackets(1, 50ms));
}

TEST_F(PdDeviceTest, ASyncFunctionTakesAChannelsBitAndSampleOffTheChosenPackets)
{
    sim::Emulation::setTimeScale(0.01);
    auto pd = PdDevice::plug();
    pd->setSampleFunction(
        [](std::uint64_t packet, int channel) { return std::uint16_t(100 * channel + packet); });
    // PD1 misses every other trigger, PD2 every third.
    pd->setSyncFunction([](std::uint64_t packet, int channel) {
        // For n = 0 to 5 this gives: both, PD2 only, PD1 only, PD2 only, both, neither. The loop
        // below recomputes the same pattern.
        return channel == 0 ? packet % 2 == 0 : packet % 3 != 2;
    });
    HostChannel host(pd->serialNumber());
    ASSERT_EQ(host.call(1, 0x20, settings(0x03))->status, 0);
    ASSERT_EQ(host.call(2, 0x24)->status, 0);
    for (std::uint16_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        const std::optional<Packet> packet = host.streamPacket();
        ASSERT_TRUE(packet);
        const bool pd1 = n % 2 == 0;
        const bool pd2 = n % 3 != 2;
        // PD1 sets bit 0x02 and PD2 bit 0x01. So packet 5, in sync on neither, has flags 0 and
        // nothing after the ticks.
        EXPECT_EQ(packet->data[0], (pd1 ? 0x02 : 0) | (pd2 ? 0x01 : 0));
        Bytes samples;
        if (pd1)
            samples = concat({samples, u16(n)});
        if (pd2)
            samples = concat({samples, u16(100 + n)});
        EXPECT_EQ(Bytes(packet->data.begin() + 5, packet->data.end()), samples);
    }
    host.request(3, 0x25);
    ASSERT_TRUE(host.reply(3));
    host.dropStream();

    // Switched off again: every packet in sync from the next start.
    pd->setSyncFunction(nullptr);
    // Only a start is sent here, so the settings from call 1 still apply.
    ASSERT_EQ(host.call(4, 0x24)->status, 0);
    for (int n = 0; n < 3; ++n) {
        const std::optional<Packet> packet = host.streamPacket();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->data[0], 0x03);
    }
}
