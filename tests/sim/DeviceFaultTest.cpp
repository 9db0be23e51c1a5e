// Every fault switch of the emulated cameras and PD modules does what it
// says, seen from the host's side of the wire.
#include "EmulatedDeviceFixture.h"
#include "ScanStreamReader.h"
#include "SimCameraDevice.h"
#include "SimPdDevice.h"

#include <thread>

using namespace simtest;
using sim::CameraDevice;
using sim::PdDevice;
using sim::ReplyFault;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5000ms;

// Polls once per millisecond until the bridge reports it is gone. It returns false once kWait has
// passed, so a test can ASSERT on it instead of hanging on a device that stays plugged in.
bool waitGone(const sim::Bridge& bridge)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (bridge.isPresent()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Sends the process settings, built from the camera's own config and the given acquisition, then
// the start command, using request ids 901 and 902; both must answer status 0. A failed ASSERT
// here returns only from this helper, so the calling test keeps running and fails on its later
// checks.
void start(HostChannel& host, const CameraDevice& camera, const Acquisition& a)
{
    const CameraDevice::Config& c = camera.config();
    ASSERT_EQ(host.call(901, camera.commandCode(sim::CameraCommandSet::WriteProcessSettings),
                        processRecord(c.deviceId, c.deviceVersion, c.firmwareMajor, a))
                  ->status,
              0);
    ASSERT_EQ(host.call(902, camera.commandCode(sim::CameraCommandSet::StartAcquisition))->status, 0);
}

// Settings payload that every PD test sends with code 0x20 before starting, kept as raw bytes.
const Bytes kBothChannels = {0x01, 0x0A, 0x00, 0x02, 0x00, 0x03, 0x00, 0x40, 0x42, 0x0F, 0x00};

} // namespace

class DeviceFaultTest : public EmulatedDeviceTest
{
protected:
    void SetUp() override
    {
        EmulatedDeviceTest::SetUp();
        // Runs after the base fixture's SetUp, so every test of this fixture uses time scale 0.01.
        sim::Emulation::setTimeScale(0.01);
    }
};

TEST_F(DeviceFaultTest, ReplyFaultsChangeStatusPresenceOrLength)
{
    auto camera = CameraDevice::plug(12, 1, 1);
    HostChannel host(camera->serialNumber());
    struct Case
    {
        ReplyFault fault;
        int status;              // -1: no reply
        std::size_t readLength;  // data bytes of the reply to a 7-byte read
        std::size_t writeLength; // and to a write, which answers none
        bool performed;
    };
    // The four status faults answer their status with no data and leave the write unperformed, and
    // noReply sends nothing. wrongLength(1, 1) turns the 7-byte read into 8 bytes and the write
    // into 1 byte, while wrongLength(-3, 1) gives 4 and 0. With either length fault the write is
    // still performed. Because of the second argument 1, each fault hits only one request, which
    // the check after the loop relies on.
    const Case cases[] = {
        {ReplyFault::withStatus(1, 1), 1, 0, 0, false},   {ReplyFault::withStatus(2, 1), 2, 0, 0, false},
        {ReplyFault::withStatus(32, 1), 32, 0, 0, false}, {ReplyFault::withStatus(7, 1), 7, 0, 0, false},
        {ReplyFault::noReply(1), -1, 0, 0, false},        {ReplyFault::wrongLength(1, 1), 0, 8, 1, true},
        {ReplyFault::wrongLength(-3, 1), 0, 4, 0, true},
    };
    std::uint32_t id = 10;
    std::uint32_t delay = 0;
    for (const Case& c : cases) {
        // A read shows the reply; a write whether it was performed.
        for (std::uint8_t code : {std::uint8_t(0x43), std::uint8_t(0x22)}) {
            camera->setReplyFault(code, c.fault);
            // Each 0x22 write carries a fresh value (1, 2, 3, ...), so delayRecord matches it only
            // if this very write was performed, never because of an earlier case.
            const std::uint32_t sent = code == 0x22 ? ++delay : 0;
            host.request(++id, code, code == 0x22 ? u32(sent) : Bytes{});
            if (c.status < 0) {
                // Nothing comes back: the next request's reply is the next packet.
                EXPECT_EQ(host.call(++id, 0x45)->id, id);
            } else {
                // reply(id) looks for the reply to this request id, so a stray packet with another
                // id makes the ASSERT fail.
                const std::optional<Packet> reply = host.reply(id);
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->status, c.status);
                EXPECT_EQ(reply->data.size(), code == 0x43 ? c.readLength : c.writeLength);
            }
            if (code == 0x22) {
                EXPECT_EQ(camera->delayRecord() == u32(sent), c.performed) << sent;
            }
        }
    }
    // Each fault hit once; a standing one hits every time.
    EXPECT_EQ(host.call(++id, 0x43)->data.size(), 7u);
    // Set without a count, the fault stays on, so both calls below get status 32.
    camera->setReplyFault(0x29, ReplyFault::withStatus(32));
    EXPECT_EQ(host.call(++id, 0x29)->status, 32);
    EXPECT_EQ(host.call(++id, 0x29)->status, 32);
    EXPECT_FALSE(camera->acquiring());
}

TEST_F(DeviceFaultTest, StreamFaultsMalformTheChosenScansOnly)
{
    struct Case
    {
        CameraDevice::StreamFault fault;
        bool compressed;
        std::size_t plainSize; // the faulty plain stream's size
    };
    using F = CameraDevice::StreamFault;
    // A plain scan packet is normally 4100 bytes (the check below), so ShortStream gives 4099 and
    // LongStream gives 4101. The compressed cases leave plainSize at 0 because they check
    // decoding, not size.
    const Case cases[] = {
        {F::ShortStream, false, 4099},   {F::LongStream, false, 4101}, {F::HeaderOnly, false, 10},
        {F::MissingBlocks, false, 2052}, {F::ShortStream, true, 0},    {F::HeaderOnly, true, 0},
        {F::MissingBlocks, true, 0},     {F::ZeroBlock, true, 0},      {F::BadSelector, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.fault)) + (c.compressed ? " compressed" : " plain"));
        // Each case plugs a fresh camera with the same serial, so the bus is emptied first.
        sim::Bus::instance().reset();
        auto camera = c.compressed ? CameraDevice::plug(18, 1, 6) : CameraDevice::plug(11, 1, 3);
        // Only the scan with index 1 is malformed, as the loop below checks scan by scan.
        camera->setStreamFault(c.fault, 1, 1);
        // A compressed camera takes commands on its "B" channel and streams on "A". A plain camera
        // streams on the command channel itself.
        HostChannel commands(camera->serialNumber() + (c.compressed ? "B" : ""));
        Acquisition a;
        a.scanCount = 3;
        start(commands, *camera, a);
        HostChannel fifo;
        if (c.compressed) {
            ASSERT_TRUE(fifo.open(camera->serialNumber() + "A"));
            // readPacket on the FIFO channel is given the camera's own USB block size.
            fifo.setBlockSize(camera->usbBlockSize());
        }
        for (int scan = 0; scan < 3; ++scan) {
            const std::optional<Packet> packet =
                c.compressed ? fifo.readPacket(true) : commands.streamPacket();
            ASSERT_TRUE(packet) << scan;
            if (c.compressed) {
                // Only scan 1 must fail to decode, and scans 0 and 2 must decode.
                EXPECT_EQ(readCompressed(packet->data, 8, 2048).has_value(), scan != 1) << scan;
            } else {
                EXPECT_EQ(packet->data.size(), scan == 1 ? c.plainSize : 4100u) << scan;
            }
        }
    }
    // A trailing byte after the last block leaves a compressed stream readable.
    auto camera = CameraDevice::plug(18, 1, 6, 0, 2);
    // Here the fault hits scan index 0, so the first packet read is the faulty one. Its extra
    // trailing byte is 0, and the stream still decodes.
    camera->setStreamFault(F::LongStream, 0, 1);
    HostChannel commands(camera->serialNumber() + "B");
    start(commands, *camera, Acquisition{});
    HostChannel fifo(camera->serialNumber() + "A");
    fifo.setBlockSize(camera->usbBlockSize());
    const std::optional<Packet> packet = fifo.readPacket(true);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(readCompressed(packet->data, 8, 2048));
    EXPECT_EQ(packet->data.back(), 0);
}

TEST_F(DeviceFaultTest, CutPacketStopsMidwayAndTheCameraFallsSilent)
{
    auto camera = CameraDevice::plug(12, 1, 1);
    // The camera counts two scans, but the second one stops after 100 bytes. No third scan follows
    // within 50 ms, even though the camera still reports acquiring.
    camera->cutPacket(1, 100);
    HostChannel host(camera->serialNumber());
    Acquisition a;
    a.scanCount = 5;
    start(host, *camera, a);
    ASSERT_TRUE(camera->waitForScans(2, kWait));
    EXPECT_FALSE(camera->waitForScans(3, 50ms));
    EXPECT_TRUE(camera->acquiring());
    // Nothing reads the host channel in this test, so all the bytes sent so far are still queued:
    // 8 + 4100 + 100 = 4208.
    EXPECT_EQ(host.queued(), 8u + 4100u + 100u);
}

TEST_F(DeviceFaultTest, CameraVanishesAfterScansOrAtACommand)
{
    auto streaming = CameraDevice::plug(18, 1, 6, 0, 1);
    streaming->vanishAfterScans(2);
    HostChannel commands(streaming->serialNumber() + "B");
    Acquisition a;
    a.scanCount = 5;
    start(commands, *streaming, a);
    ASSERT_TRUE(waitGone(*streaming->bridge()));
    EXPECT_EQ(streaming->scansSent(), 2u);
    FT_STATUS status = FT_OK;
    // Once the bridge is gone, reading from the old channel reports FT_IO_ERROR rather than a
    // timeout.
    commands.read(1, &status);
    EXPECT_EQ(status, FT_IO_ERROR);

    // Mid-download: the second page read is never answered.
    auto downloading = CameraDevice::plug(18, 1, 6, 0, 2);
    // The second 0x42 command makes the camera vanish without answering. The command log records
    // that read as NoReply.
    downloading->vanishOnCommand(0x42, 2);
    HostChannel host(downloading->serialNumber() + "B");
    EXPECT_EQ(host.call(1, 0x25, u16(0))->status, 0);
    // 258 bytes: the 2-byte page number echoed back plus the 256-byte page, the same layout the
    // flash test builds with concat.
    EXPECT_EQ(host.call(2, 0x42)->data.size(), 258u);
    EXPECT_EQ(host.call(3, 0x25, u16(1))->status, 0);
    host.request(4, 0x42);
    EXPECT_FALSE(downloading->bridge()->isPresent());
    host.read(1, &status);
    EXPECT_EQ(status, FT_IO_ERROR);
    const std::vector<sim::CommandRecord> reads = downloading->commands(0x42);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].status, sim::CommandRecord::NoReply);
}

TEST_F(DeviceFaultTest, CreditViolationStreamsWithoutGrantsAndIgnoredStartRunsNothing)
{
    auto camera = CameraDevice::plug(18, 1, 6);
    // With the violation on, the camera streams without waiting for credits. More than 3000 bytes
    // arrive while the credit log stays empty.
    camera->setCreditViolation(true);
    HostChannel commands(camera->serialNumber() + "B");
    ASSERT_EQ(commands.call(1, 0x29, u32(1000))->status, 0);
    HostChannel fifo(camera->serialNumber() + "A");
    Acquisition a;
    a.scanCount = 3;
    start(commands, *camera, a);
    ASSERT_TRUE(camera->waitUntilIdle(kWait));
    EXPECT_GT(fifo.queued(), 3000u); // three packets, not one block, and no credit sent
    EXPECT_TRUE(camera->bridge()->fifo().creditLog().empty());

    // With ignoreStart set, command 0x2C still answers status 0, yet the camera neither acquires
    // nor sends a scan within 50 ms.
    camera->setIgnoreStart(true);
    EXPECT_EQ(commands.call(2, 0x2C)->status, 0);
    EXPECT_FALSE(camera->acquiring());
    EXPECT_FALSE(camera->waitForScans(1, 50ms));
}

TEST_F(DeviceFaultTest, FlashFaultsChangeWhatPagesReadBack)
{
    using F = CameraDevice::FlashFault;
    auto camera = CameraDevice::plug(11, 1, 3);
    HostChannel host(camera->serialNumber());
    const Bytes page0 = camera->flash().readPage(0);
    // Selects a page with 0x25 and a u16 page number, then reads it back with 0x42. The request
    // ids 1 and 2 are reused on every call.
    auto read = [&](std::uint16_t page) {
        EXPECT_EQ(host.call(1, 0x25, u16(page))->status, 0);
        return host.call(2, 0x42)->data;
    };
    camera->setFlashFault(F::Empty);
    EXPECT_EQ(read(0), concat({u16(0), Bytes(256, 0xFF)}));
    camera->setFlashFault(F::BadChecksum);
    Bytes expected = concat({u16(0), page0});
    // BadChecksum inverts page byte 20, offset by the 2-byte page echo.
    expected[2 + 20] = std::uint8_t(~expected[2 + 20]);
    EXPECT_EQ(read(0), expected);
    camera->setFlashFault(F::BadPageCount);
    expected = concat({u16(0), page0});
    // BadPageCount adds 1 to page byte 6.
    expected[2 + 6] = std::uint8_t(expected[2 + 6] + 1);
    EXPECT_EQ(read(0), expected);
    camera->setFlashFault(F::WrongPageEcho);
    // WrongPageEcho returns page 5's data but echoes page number 6.
    EXPECT_EQ(read(5), concat({u16(6), camera->flash().readPage(5)}));
    camera->setFlashFault(F::None);
    EXPECT_EQ(read(0), concat({u16(0), page0}));

    // An erased flash, as a camera without calibration holds it.
    CameraDevice::Config blank;
    // This camera gets its own instance number, as the other tests do when they plug several
    // cameras. With factoryCalibration false, page 0 holds all 0xFF.
    blank.deviceId = 11;
    blank.firmwareMajor = 3;
    blank.instance = 2;
    blank.factoryCalibration = false;
    EXPECT_EQ(CameraDevice::plug(blank)->flash().readPage(0), Bytes(256, 0xFF));
}

TEST_F(DeviceFaultTest, OddSensorRecordsAreReportedAndStreamed)
{
    struct Case
    {
        int firmware;
        std::uint16_t pixels;
        std::size_t streamSize; // 0: compressed, not readable as that many pixels
    };
    // Firmware 4 streams plain data of 8 bytes plus two per pixel, so 1030 pixels give 8 + 2060
    // and 2 pixels give 8 + 4. Firmware 6 with 1030 pixels sends a stream that does not decode as
    // that many pixels. Firmware 6 with 0 pixels sends only 8 bytes.
    const Case cases[] = {{6, 1030, 0}, {4, 1030, 8 + 2060}, {4, 2, 8 + 4}, {6, 0, 8}};
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pixels) + " pixels, firmware " + std::to_string(c.firmware));
        auto camera = CameraDevice::plug(18, 1, std::uint16_t(c.firmware), 0, ++instance);
        sim::SensorConfiguration record = camera->sensorConfiguration();
        record.pixelCount = c.pixels;
        camera->setSensorConfiguration(record);
        HostChannel commands(camera->serialNumber() + "B");
        const Bytes reply = commands.call(1, 0x47)->data;
        ASSERT_EQ(reply.size(), 8u);
        // Reply bytes 1 and 2 carry the edited pixel count as a u16.
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 3), u16(c.pixels));
        start(commands, *camera, Acquisition{});
        HostChannel fifo(camera->serialNumber() + "A");
        fifo.setBlockSize(camera->usbBlockSize());
        const std::optional<Packet> packet = fifo.readPacket(true);
        ASSERT_TRUE(packet);
        if (c.streamSize) {
            EXPECT_EQ(packet->data.size(), c.streamSize);
        } else {
            EXPECT_FALSE(readCompressed(packet->data, 8, c.pixels));
        }
    }
    // A reply of the wrong length comes from the reply faults.
    auto camera = CameraDevice::plug(20, 1, 1);
    camera->setReplyFault(camera->commandCode(sim::CameraCommandSet::ReadSensorConfiguration),
                          ReplyFault::wrongLength(1));
    HostChannel host(camera->serialNumber());
    // The read with code 0x43, 7 bytes without a fault, comes back one byte longer.
    EXPECT_EQ(host.call(1, 0x43)->data.size(), 8u);
}

TEST_F(DeviceFaultTest, PdStreamsOutOfTurnWhenToldTo)
{
    // At connect: packets before any command.
    auto early = PdDevice::plug(1);
    early->setStreamAtConnect(true);
    // The switch is set after the plug, so the device connects again with it on. The packets come
    // before any command is sent.
    early->bridge()->reenumerate();
    ASSERT_TRUE(early->waitForPackets(2, kWait));
    HostChannel earlyHost(early->serialNumber());
    const std::optional<Packet> unasked = earlyHost.readPacket();
    ASSERT_TRUE(unasked);
    EXPECT_EQ(unasked->type, 0x07);

    // Before start: from the settings write on.
    auto eager = PdDevice::plug(2);
    eager->setStreamBeforeStart(true);
    HostChannel eagerHost(eager->serialNumber());
    ASSERT_EQ(eagerHost.call(1, 0x20, kBothChannels)->status, 0);
    EXPECT_TRUE(eager->waitForPackets(2, kWait));
    // Packets flow from the settings write on, although the device never reports having started.
    EXPECT_FALSE(eager->started());

    // After stop: the stop is acknowledged and the packets keep coming.
    auto stubborn = PdDevice::plug(3);
    stubborn->setStreamAfterStop(true);
    HostChannel stubbornHost(stubborn->serialNumber());
    ASSERT_EQ(stubbornHost.call(1, 0x20, kBothChannels)->status, 0);
    ASSERT_EQ(stubbornHost.call(2, 0x24)->status, 0);
    ASSERT_EQ(stubbornHost.call(3, 0x25)->status, 0);
    // Packet count at the stop; two more packets must follow it.
    const std::uint64_t atStop = stubborn->packetsSent();
    EXPECT_TRUE(stubborn->waitForPackets(atStop + 2, kWait));
    EXPECT_FALSE(stubborn->started());
}

TEST_F(DeviceFaultTest, PdPacketFaultsShapeTheChosenPacket)
{
    using F = PdDevice::PacketFault;
    struct Case
    {
        F fault;
        std::vector<std::size_t> sizes; // data sizes of the packets read for packets 0 to 2
        std::uint8_t flags;             // flags of the faulty packet
    };
    // An unfaulted packet carries 9 data bytes. Dropped leaves only two packets among the first
    // three, and Extra repeats packet 1.
    const Case cases[] = {
        {F::Empty, {9, 0, 9}, 0},         {F::Short, {9, 8, 9}, 0x03},   {F::Long, {9, 10, 9}, 0x03},
        {F::Extra, {9, 9, 9, 9}, 0x03},   {F::Dropped, {9, 9}, 0x03},    {F::OutOfSync1, {9, 7, 9}, 0x01},
        {F::OutOfSync2, {9, 7, 9}, 0x02}, {F::Ignored, {9, 9, 9}, 0x83},
    };
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        auto pd = PdDevice::plug(++instance);
        // The fault shapes only packet index 1, so packets[1] is the one checked.
        pd->setPacketFault(c.fault, 1, 1);
        HostChannel host(pd->serialNumber());
        ASSERT_EQ(host.call(1, 0x20, kBothChannels)->status, 0);
        ASSERT_EQ(host.call(2, 0x24)->status, 0);
        ASSERT_TRUE(pd->waitForPackets(3, kWait));
        ASSERT_EQ(host.call(3, 0x25)->status, 0);
        // Everything sent came before the reply to the stop.
        std::vector<Packet> packets;
        while (host.streamWaiting()) {
            std::optional<Packet> packet = host.streamPacket();
            ASSERT_TRUE(packet);
            packets.push_back(*packet);
        }
        // The device may send more than three packets before the stop, so only the first ones are
        // compared.
        ASSERT_GE(packets.size(), c.sizes.size());
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(packets[i].data.size(), c.sizes[i]) << i;
        // Empty has no data byte to read, and with Dropped packet 1 is an unfaulted one.
        if (c.fault != F::Empty && c.fault != F::Dropped) {
            EXPECT_EQ(packets[1].data[0], c.flags);
        }
        if (c.fault == F::Dropped) {
            // Reads the u32 at data offset 1 of each packet to get its tick count.
            EXPECT_EQ(readU32(packets[1].data, 1) - readU32(packets[0].data, 1),
                      8000u); // one packet's ticks skipped
        }
        if (c.fault == F::Extra) {
            EXPECT_EQ(packets[1].data, packets[2].data);
        }
    }

    auto leaving = PdDevice::plug(++instance);
    // The PD module disappears after its second packet, and its count stays at 2.
    leaving->vanishAfterPackets(2);
    HostChannel host(leaving->serialNumber());
    ASSERT_EQ(host.call(1, 0x20, kBothChannels)->status, 0);
    ASSERT_EQ(host.call(2, 0x24)->status, 0);
    ASSERT_TRUE(waitGone(*leaving->bridge()));
    EXPECT_EQ(leaving->packetsSent(), 2u);
}
