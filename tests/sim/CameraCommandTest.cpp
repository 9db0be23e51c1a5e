// The emulated cameras' command sets, from the host's side of the wire: which
// bytes each model and firmware takes, the exact reply lengths, what the
// camera keeps, and the identity it shows at connection.
#include "EmulatedDeviceFixture.h"
#include "SimCameraDevice.h"
#include "SimUserSignature.h"

#include <map>
#include <set>

using namespace simtest;
using sim::CameraDevice;
using namespace std::chrono_literals;

namespace {

// The four command sets, code -> action, as the command tables give them.
const std::map<std::uint8_t, int> kSets[4] = {
    {{0x20, 0},
     {0x21, 1},
     {0x22, 2},
     {0x23, 3},
     {0x24, 4},
     {0x25, 5},
     {0x26, 6},
     {0x27, 10},
     {0x28, 11},
     {0x29, 12},
     {0x2A, 13},
     {0x2B, 14},
     {0x40, 15},
     {0x41, 16},
     {0x42, 17},
     {0x43, 18},
     {0x44, 19},
     {0x45, 20},
     {0x46, 21}},
    {{0x20, 0},  {0x21, 1},  {0x22, 2},  {0x23, 3},  {0x24, 4},  {0x25, 5},  {0x26, 6},  {0x27, 7},
     {0x28, 8},  {0x29, 10}, {0x2A, 11}, {0x2B, 12}, {0x2C, 13}, {0x2D, 14}, {0x40, 15}, {0x41, 16},
     {0x42, 17}, {0x43, 18}, {0x44, 19}, {0x45, 20}, {0x46, 21}, {0x47, 22}, {0x48, 23}},
    {{0x20, 0},  {0x21, 1},  {0x22, 2},  {0x23, 3},  {0x24, 4},  {0x25, 5},  {0x26, 6},  {0x27, 7},
     {0x28, 8},  {0x29, 9},  {0x2A, 10}, {0x2B, 11}, {0x2C, 12}, {0x2D, 13}, {0x2E, 14}, {0x40, 15},
     {0x41, 16}, {0x42, 17}, {0x43, 18}, {0x44, 19}, {0x45, 20}, {0x46, 21}, {0x47, 22}, {0x48, 23}},
    {{0x20, 1},
     {0x21, 2},
     {0x22, 3},
     {0x23, 7},
     {0x24, 12},
     {0x25, 13},
     {0x40, 18},
     {0x41, 19},
     {0x42, 20},
     {0x43, 22}},
};

// One model and firmware under test: the kSets entry it answers with, and the data lengths of its
// three variable-length replies.
struct Row
{
    int id, version, firmware;
    // Index into kSets. Models 5 to 13 use set 0; model 18 uses set 1 up to firmware 4 and set 2
    // from firmware 5; models 20 and 24 use set 3.
    int set;
    std::size_t process, offset, sensor; // reply lengths of actions 18, 20, 22
};

// A row at every firmware boundary.
const Row kRows[] = {
    {5, 1, 2, 0, 7, 2, 0},   {11, 1, 1, 0, 7, 2, 0},  {11, 1, 2, 0, 11, 2, 0}, {11, 1, 3, 0, 12, 2, 0},
    {12, 1, 1, 0, 7, 2, 0},  {13, 1, 1, 0, 10, 2, 0}, {13, 1, 2, 0, 12, 2, 0}, {18, 1, 3, 1, 17, 2, 8},
    {18, 1, 4, 1, 19, 2, 8}, {18, 1, 5, 2, 20, 2, 8}, {18, 1, 6, 2, 21, 2, 8}, {18, 2, 6, 2, 21, 2, 8},
    {20, 1, 1, 3, 12, 3, 7}, {24, 1, 1, 3, 11, 2, 7},
};

// Gives the expected reply data length for an action number. It is fixed for actions 15 and 17
// (258 bytes), 16 and 19 (4) and 21 and 23 (2), read from the row for 18, 20 and 22, and zero for
// actions that answer with a status only. For row (18,1,6), action 18 gives 21.
std::size_t replyLength(const Row& row, int action)
{
    switch (action) {
    case 15:
    case 17:
        return 258;
    case 16:
    case 19:
        return 4;
    case 21:
    case 23:
        return 2;
    case 18:
        return row.process;
    case 20:
        return row.offset;
    case 22:
        return row.sensor;
    default:
        return 0;
    }
}

// What each write needs; a process record with scan count 1.
Bytes payloadFor(const Row& row, int action)
{
    // Each payload has the length the camera accepts: a process record of the row's own length, 4
    // bytes for actions 2 and 9, 2 for 5 and 8, and 1 for 6. Any other action is sent with no
    // payload.
    switch (action) {
    case 1: {
        Bytes record(row.process, 0);
        // Models 20 and 24 hold the scan count at byte 0, the others at byte 1, matching record[1]
        // in the model-18 start test below.
        record[row.id == 20 || row.id == 24 ? 0 : 1] = 1;
        return record;
    }
    case 2:
    case 9:
        return u32(0x1000);
    case 5:
    case 8:
        return u16(3);
    case 6:
        return {1};
    default:
        return {};
    }
}

std::string commandSerial(const CameraDevice& camera)
{
    // Model 18 sits on a two-channel FT2232H and takes commands on channel B, its serial plus "B".
    // Single-channel models take commands on the bare serial.
    return camera.serialNumber() + (camera.model().deviceId == 18 ? "B" : "");
}

} // namespace

// Adds nothing to EmulatedDeviceTest; it only gives these tests their own suite name.
class CameraCommandTest : public EmulatedDeviceTest
{};

TEST_F(CameraCommandTest, EachModelAndFirmwareTakesItsSetWithExactReplyLengths)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE("model (" + std::to_string(row.id) + "," + std::to_string(row.version) + ") firmware "
                     + std::to_string(row.firmware));
        // The reset drops the previous row's camera, so each row starts on an empty bus.
        sim::Bus::instance().reset();
        auto camera = CameraDevice::plug(row.id, row.version, std::uint16_t(row.firmware));
        HostChannel host(commandSerial(*camera));
        const std::map<std::uint8_t, int>& set = kSets[row.set];
        std::uint32_t id = 100;
        // Codes 0x00 to 0x5F cover the 0x20 and 0x40 blocks of every set, plus codes no set knows.
        // Those unknown codes must be refused with status 1 and no data.
        for (int code = 0x00; code < 0x60; ++code) {
            if (code >= 0x10 && code <= 0x1C)
                continue; // the bootloader's framed requests
            const auto known = set.find(std::uint8_t(code));
            // Known codes get the payload their action needs, so a write is not refused for its
            // length.
            const Bytes payload = known == set.end() ? Bytes{} : payloadFor(row, known->second);
            const std::optional<Packet> reply = host.call(++id, std::uint8_t(code), payload);
            ASSERT_TRUE(reply) << "no reply to " << code;
            if (known == set.end()) {
                EXPECT_EQ(reply->status, 1) << code;
                EXPECT_TRUE(reply->data.empty()) << code;
            } else {
                EXPECT_EQ(reply->status, 0) << code;
                // A reply one byte longer or shorter than replyLength fails the row.
                EXPECT_EQ(reply->data.size(), replyLength(row, known->second)) << code;
            }
        }
    }
}

TEST_F(CameraCommandTest, ByteTwoCIsStartOnOneSetAndStopOnAnother)
{
    // The fourth and fifth plug arguments are the firmware minor and the instance number, as the
    // signature test below shows. Firmware 5 answers with kSets[2], firmware 4 with kSets[1].
    auto setFive = CameraDevice::plug(18, 1, 5, 0, 1);
    auto setFour = CameraDevice::plug(18, 1, 4, 0, 2);
    for (const auto& camera : {setFive, setFour}) {
        HostChannel host(commandSerial(*camera));
        Bytes record(sim::ProcessRecord::size(18, 1, camera->config().firmwareMajor), 0);
        record[1] = 0; // scan count 0: until stopped
        ASSERT_EQ(host.call(1, 0x21, record)->status, 0);
        // 0x2C is action 12 in kSets[2] and action 13 in kSets[1]. 0x2B, which is action 12 in
        // kSets[1], starts setFour below, so action 12 starts and 13 stops.
        ASSERT_EQ(host.call(2, 0x2C)->status, 0);
    }
    EXPECT_TRUE(setFive->acquiring());
    // Stopping an idle camera still replied with status 0 in the loop above.
    EXPECT_FALSE(setFour->acquiring());

    // The loop's HostChannel no longer exists, so a new one is opened on the same command serial.
    HostChannel four(commandSerial(*setFour));
    ASSERT_EQ(four.call(3, 0x2B)->status, 0); // start on set 1
    EXPECT_TRUE(setFour->acquiring());
    ASSERT_EQ(four.call(4, 0x2C)->status, 0);
    EXPECT_FALSE(setFour->acquiring());
}

TEST_F(CameraCommandTest, CameraKeepsWhatItIsSentAndRefusesWrongLengths)
{
    auto camera = CameraDevice::plug(18, 1, 6);
    HostChannel host(camera->serialNumber() + "B");
    // 21 bytes, the process reply length of row (18,1,6).
    const Bytes record = {0x03, 0x05, 0x00, 0x01, 0x10, 0x27, 0x00, 0x00, 0x64, 0x00, 0x00,
                          0x00, 0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x03, 0x01};
    EXPECT_EQ(host.call(1, 0x21, record)->status, 0);
    EXPECT_EQ(host.call(2, 0x22, u32(100000))->status, 0);
    EXPECT_EQ(host.call(3, 0x26, {0x1C})->status, 0);
    EXPECT_EQ(host.call(4, 0x28, {0x2C, 0x05})->status, 0);
    // The block-size write also reaches the bridge: the FIFO channel's block size follows it.
    EXPECT_EQ(host.call(5, 0x29, u32(0x4000))->status, 0);
    // Here 0x43 is action 18, the process-record read, and it returns the record exactly as
    // written.
    EXPECT_EQ(host.call(6, 0x43)->data, record);
    EXPECT_EQ(camera->processRecord(), record);
    EXPECT_EQ(camera->delayRecord(), u32(100000));
    EXPECT_EQ(camera->testMode(), Bytes{0x1C});
    EXPECT_EQ(camera->ledRecord(), (Bytes{0x2C, 0x05}));
    EXPECT_EQ(camera->usbBlockSize(), 0x4000u);
    EXPECT_EQ(camera->bridge()->fifo().blockSize(), 0x4000u);
    EXPECT_EQ(camera->streamedPixelCount(), 1024); // the binning flag halves a 2048-pixel sensor

    // One byte too short or too long: refused, nothing changes.
    EXPECT_EQ(host.call(7, 0x21, Bytes(20, 0))->status, 1);
    EXPECT_EQ(host.call(8, 0x22, Bytes(5, 0))->status, 1);
    EXPECT_EQ(host.call(9, 0x25, Bytes(1, 0))->status, 1);
    EXPECT_EQ(camera->processRecord(), record);
    EXPECT_EQ(camera->delayRecord(), u32(100000));

    // The log holds every request with its payload and answer.
    const std::vector<sim::CommandRecord> writes = camera->commands(0x21);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].id, 1u);
    EXPECT_EQ(writes[0].payload, record);
    EXPECT_EQ(writes[0].status, 0);
    EXPECT_EQ(writes[1].status, 1);
    // The logged reply length of the read is the 21-byte record.
    EXPECT_EQ(camera->commands(0x43)[0].replyLength, 21u);
}

TEST_F(CameraCommandTest, SensorRecordAndFlashPagesAsTheCameraHoldsThem)
{
    CameraDevice::Config config;
    config.sensorType = 4;
    auto camera = CameraDevice::plug(config);
    HostChannel host(camera->serialNumber() + "B");
    EXPECT_EQ(host.call(1, 0x47)->data, (Bytes{0x04, 0x00, 0x10, 0x66, 0x10, 0x5E, 0x00, 0x01}));
    // Sensor type 4 streams 4096 pixels, against the 2048-pixel sensor of the test above before
    // binning.
    EXPECT_EQ(camera->streamedPixelCount(), 4096);

    // Page 0 holds the block header; the reply echoes the page number.
    const sim::CameraFlash flash = camera->flash();
    // Each page is selected with 0x25 and read with 0x42. The ids 10+page and 20+page stay
    // distinct: 10, 20, 11, 21, 310 and 320.
    for (std::uint16_t page : {0, 1, 300}) {
        ASSERT_EQ(host.call(10 + page, 0x25, u16(page))->status, 0);
        const std::optional<Packet> reply = host.call(20 + page, 0x42);
        ASSERT_TRUE(reply);
        // The 258-byte reply of action 17 is the 2-byte page number followed by the page as the
        // flash image holds it.
        EXPECT_EQ(reply->data, concat({u16(page), flash.readPage(page)}));
    }
    EXPECT_EQ(flash.readPage(0)[0], 0x23);
    EXPECT_EQ(flash.readPage(0)[1], 0x45);
}

TEST_F(CameraCommandTest, EveryModelAnswersTheConnectTimeSignatureRead)
{
    // There is no bus reset between models, so all eight cameras are plugged at once, with
    // instance numbers 1 to 8.
    const int models[][3] = {{5, 1, 2},  {11, 1, 3}, {12, 1, 1}, {13, 1, 2},
                             {18, 1, 4}, {18, 2, 6}, {20, 1, 1}, {24, 1, 1}};
    int instance = 0;
    for (const auto& m : models) {
        auto camera = CameraDevice::plug(m[0], m[1], std::uint16_t(m[2]), 7, ++instance);
        const bool twoChannels = m[0] == 18;
        // Model 18 uses an FT2232H, ids 20 and up an FT232H, and the rest an FT232R.
        EXPECT_EQ(camera->bridge()->chip(),
                  twoChannels ? FT_DEVICE(FT_DEVICE_2232H)
                              : (m[0] >= 20 ? FT_DEVICE(FT_DEVICE_232H) : FT_DEVICE(FT_DEVICE_232R)));
        HostChannel host(commandSerial(*camera));
        // Codes 20, 21 and 18 are 0x14, 0x15 and 0x12, inside the 0x10 to 0x1C range the sweep
        // above skips. Each model here answers them the same way.
        EXPECT_EQ(host.call(1, 20)->data, (Bytes{0xFF, 0x01, 0x00, 0x01}));
        EXPECT_EQ(host.call(2, 21)->status, 0);
        const std::optional<Packet> page = host.call(3, 18);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->data.size(), 258u);
        // The page ends in two 0xFF bytes, and the 256 bytes before them decode to the user
        // signature.
        EXPECT_EQ(Bytes(page->data.end() - 2, page->data.end()), (Bytes{0xFF, 0xFF}));
        const auto signature = sim::UserSignature::decode(Bytes(page->data.begin(), page->data.end() - 2));
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->serialNumber, CameraDevice::serialFor(m[0], m[1], instance));
        EXPECT_EQ(signature->firmwareMajor, m[2]);
        EXPECT_EQ(signature->firmwareMinor, 7);
        // The signature's serial must match the serial in the bridge's EEPROM.
        EXPECT_EQ(camera->bridge()->eeprom().serialNumber, signature->serialNumber);
    }
    // plug throws std::invalid_argument for version 3 of model 18 and for sensor type 3 on model
    // 20.
    EXPECT_THROW(CameraDevice::plug(18, 3, 6), std::invalid_argument);
    CameraDevice::Config unbuilt;
    unbuilt.deviceId = 20;
    unbuilt.sensorType = 3;
    EXPECT_THROW(CameraDevice::plug(unbuilt), std::invalid_argument);
}
