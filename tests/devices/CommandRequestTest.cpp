/*
 * Checks how camera and PD command requests map an action to a command byte and an expected reply
 * length, how they judge a reply's status byte and what a copy keeps, and then drives both kinds
 * over a simulated FTDI bridge. The table-driven tests build requests without any device: a
 * request whose model table lacks the action carries a failed build result and throws when asked
 * for its byte. The wire fixture plugs one scripted bridge, opens a socket on it and points a
 * USBPacketProtocol at it, so each test can compare the exact bytes the host wrote and swap the
 * firmware's reply per frame.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "OrvelDriverCommRequest.h"
#include "OrvelDriverDelaySettings.h"
#include "OrvelPDDriverCommRequest.h"
#include "OrvelTraits.h"
#include "USBFtdiSocket.h"
#include "USBPacketProtocol.h"
#include "usb/TransportFakes.h"

using namespace usbtest;

namespace {

using CR = OrvelDriverCommRequest;
using PD = OrvelPDDriverCommRequest;
using OT = OrvelTraits;

// Marks a case where no command byte may be produced; it is outside the range of byte values a
// case expects.
constexpr int NoCommand = -1;

// One row of the mapping table: a model and firmware, an action number (cast to the enum, so
// out-of-range numbers can be tried) and the expected byte and reply length.
struct CommandCase
{
    USBDeviceDescriptor descriptor;
    USBFirmwareVersion firmware;
    int action;
    int code;  // NoCommand: the table selected for the model lacks the action
    int reply; // expected reply bytes
};

// Lets gtest name a failing parameter by model, firmware and action instead of dumping its raw
// bytes.
std::ostream& operator<<(std::ostream& out, const CommandCase& c)
{
    return out << "(" << c.descriptor.deviceID << "," << c.descriptor.version << ") fw "
               << c.firmware.majorVersion << "." << c.firmware.minorVersion << " action " << c.action;
}

class CommandMapping : public ::testing::TestWithParam<CommandCase>
{};

// Builds the request from the row and checks that it matches its own action but not the next one,
// then either the failure path or the expected byte and reply length.
TEST_P(CommandMapping, ActionToCommandByteAndReplyLength)
{
    const CommandCase c = GetParam();
    const CR request(c.descriptor, c.firmware, static_cast<CR::Action>(c.action));
    EXPECT_FALSE(request.isIMInstruction());
    EXPECT_TRUE(request.matchesAction(c.action));
    EXPECT_FALSE(request.matchesAction(c.action + 1));
    if (c.code == NoCommand) {
        // No byte is ever made up: the request carries the reason instead.
        EXPECT_FALSE(request.getBuildResult().isValid());
        // Asking for the byte of a request that failed to build throws the USBResult that explains
        // why, rather than returning a made-up value.
        EXPECT_THROW(request.getInstructionCode(), USBResult);
        // The reply length falls back to 0 whenever no command was chosen.
        EXPECT_EQ(request.getExpectedReturnDataCount(), 0);
        return;
    }
    EXPECT_TRUE(request.getBuildResult().isValid())
        << request.getBuildResult().getDescription().toStdString();
    EXPECT_EQ(int(request.getInstructionCode()), c.code);
    EXPECT_EQ(request.getExpectedReturnDataCount(), c.reply);
}

// A row at every firmware boundary of the four tables: (18,1) below 5 uses the
// table with Stop on 0x2C, 5 and 6 the one with Start on 0x2C; any other major
// falls back to the table of key 0, which (18,2) has none of.
INSTANTIATE_TEST_SUITE_P(
    Models, CommandMapping,
    ::testing::Values(CommandCase{OT::Device_5_1, {1, 0}, CR::WriteProcessSettings, 0x21, 0},
                      CommandCase{OT::Device_5_1, {1, 0}, CR::ReadProcessSettings, 0x43, 7},
                      CommandCase{OT::Device_5_1, {1, 0}, CR::WriteLEDSettings, NoCommand, 0},
                      CommandCase{OT::Device_5_1, {1, 0}, 15, 0x40, 258},
                      CommandCase{OT::Device_5_1, {1, 0}, 21, 0x46, 2},
                      CommandCase{OT::Device_11_1, {3, 0}, CR::ReadProcessSettings, 0x43, 12},
                      CommandCase{OT::Device_12_1, {9, 4}, CR::StartAcquisition, 0x29, 0},
                      CommandCase{OT::Device_12_1, {9, 4}, CR::StopAcquisition, 0x2A, 0},
                      CommandCase{OT::Device_12_1, {9, 4}, CR::SetFlashPage, 0x25, 0},
                      CommandCase{OT::Device_12_1, {9, 4}, CR::ReadFlashPage, 0x42, 258},
                      CommandCase{OT::Device_13_1, {1, 0}, CR::ReadSensorConfiguration, NoCommand, 0},
                      CommandCase{OT::Device_18_1, {2, 0}, CR::StartAcquisition, 0x2B, 0},
                      CommandCase{OT::Device_18_1, {4, 7}, CR::StartAcquisition, 0x2B, 0},
                      CommandCase{OT::Device_18_1, {4, 7}, CR::StopAcquisition, 0x2C, 0},
                      CommandCase{OT::Device_18_1, {4, 7}, CR::ReadSensorConfiguration, 0x47, 8},
                      CommandCase{OT::Device_18_1, {4, 7}, CR::ReadProcessSettings, 0x43, 19},
                      CommandCase{OT::Device_18_1, {4, 7}, CR::SetUSBBlockSize, NoCommand, 0},
                      CommandCase{OT::Device_18_1, {4, 7}, 23, 0x48, 2},
                      CommandCase{OT::Device_18_1, {5, 0}, CR::SetUSBBlockSize, 0x29, 0},
                      CommandCase{OT::Device_18_1, {5, 0}, CR::StartAcquisition, 0x2C, 0},
                      CommandCase{OT::Device_18_1, {5, 0}, CR::StopAcquisition, 0x2D, 0},
                      CommandCase{OT::Device_18_1, {5, 0}, CR::ReadProcessSettings, 0x43, 20},
                      CommandCase{OT::Device_18_1, {6, 3}, CR::StartAcquisition, 0x2C, 0},
                      CommandCase{OT::Device_18_1, {6, 3}, 16, 0x41, 4},
                      CommandCase{OT::Device_18_1, {7, 0}, CR::StartAcquisition, 0x2B, 0},
                      CommandCase{OT::Device_18_1, {7, 0}, CR::SetUSBBlockSize, NoCommand, 0},
                      CommandCase{OT::Device_18_2, {6, 0}, CR::SetUSBBlockSize, 0x29, 0},
                      CommandCase{OT::Device_18_2, {6, 0}, CR::StopAcquisition, 0x2D, 0},
                      CommandCase{OT::Device_18_2, {6, 0}, CR::ReadProcessSettings, 0x43, 21},
                      CommandCase{OT::Device_18_2, {5, 0}, CR::StartAcquisition, NoCommand, 0},
                      CommandCase{OT::Device_18_2, {7, 0}, CR::StartAcquisition, NoCommand, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::WriteProcessSettings, 0x20, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::WriteDelaySettings, 0x21, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::StartAcquisition, 0x24, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::StopAcquisition, 0x25, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::ReadProcessSettings, 0x40, 12},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::ReadOffsetSettings, 0x42, 3},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::ReadSensorConfiguration, 0x43, 7},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::SetFlashPage, NoCommand, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, CR::ReadFlashPage, NoCommand, 0},
                      CommandCase{OT::Device_20_1, {1, 0}, 0, NoCommand, 0},
                      CommandCase{OT::Device_24_1, {1, 0}, CR::ReadOffsetSettings, 0x42, 2},
                      CommandCase{OT::Device_24_1, {1, 0}, CR::ReadProcessSettings, 0x40, 11},
                      // Descriptors of no known model get the early table.
                      CommandCase{USBDeviceDescriptor(18, 3), {6, 0}, CR::StartAcquisition, 0x29, 0},
                      CommandCase{
                          USBDeviceDescriptor(18, 3), {6, 0}, CR::ReadSensorConfiguration, NoCommand, 0},
                      CommandCase{USBDeviceDescriptor(7, 1), {1, 0}, CR::ReadFlashPage, 0x42, 258},
                      // ...but no process record: no reply length, so no command either.
                      CommandCase{USBDeviceDescriptor(7, 1), {1, 0}, CR::ReadProcessSettings, NoCommand, 0},
                      CommandCase{OT::Device_18_1, {6, 0}, CR::ActionCount, NoCommand, 0},
                      CommandCase{OT::Device_18_1, {6, 0}, -1, NoCommand, 0}));

// PD requests take no model or firmware: the action number is itself the command byte, valid only
// in 0x20 to 0x26 and 0x40 to 0x44.
TEST(PDCommandRequest, CommandByteAndReplyLength)
{
    const struct
    {
        int action;
        // A reply of -1 marks a number outside both ranges; 0x120 is rejected even though its low
        // byte is 0x20, so the number is not cut to a byte before the check.
        int reply; // -1: no PD command
    } rows[] = {
        {PD::WritePDSettings, 0},
        {0x21, 0},
        {PD::WriteTriggerLevelSettings, 0},
        {0x23, 0},
        {PD::StartPDAcquisition, 0},
        {PD::StopPDAcquisition, 0},
        {0x26, 0},
        {PD::ReadPDSettings, 11},
        {0x41, 4},
        {PD::ReadTriggerLevelSettings, 5},
        {0x43, 4},
        {PD::ReadAutoLevelData, 9},
        {0x00, -1},
        {0x1F, -1},
        {0x27, -1},
        {0x3F, -1},
        {0x45, -1},
        {0x120, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        const PD request(static_cast<PD::Action>(row.action));
        EXPECT_FALSE(request.isIMInstruction());
        // A PD request answers false to matchesAction even for the action it was built from.
        EXPECT_FALSE(request.matchesAction(row.action));
        if (row.reply < 0) {
            EXPECT_FALSE(request.getBuildResult().isValid());
            EXPECT_THROW(request.getInstructionCode(), USBResult);
            EXPECT_EQ(request.getExpectedReturnDataCount(), 0);
            continue;
        }
        EXPECT_TRUE(request.getBuildResult().isValid());
        // The byte sent equals the action number given, and no payload is attached until
        // setDataToUpload is called.
        EXPECT_EQ(int(request.getInstructionCode()), row.action);
        EXPECT_EQ(request.getExpectedReturnDataCount(), row.reply);
        EXPECT_TRUE(request.getSendData().isEmpty());
    }
}

// Both request kinds judge the reply's status byte alike.
TEST(CommandAcknowledge, StatusToResult)
{
    // Status 0 is accepted, 1, 2 and 32 have their own texts, and any other value is reported as a
    // corrupted stream with the number in brackets.
    const struct
    {
        unsigned char status;
        const char* text; // nullptr: accepted
    } rows[] = {
        {0, nullptr},
        {1, "Instruction was not recognised by target device"},
        {2, "Target device is busy"},
        {32, "Device is busy"},
        {7, "Instruction stream was corrupted (unexpected return value [7])"},
        {255, "Instruction stream was corrupted (unexpected return value [255])"},
    };
    // The same rows run against one camera request and one PD request, so both must produce
    // identical results and texts.
    const std::vector<std::shared_ptr<USBICommRequest>> requests = {
        std::make_shared<CR>(OT::Device_18_1, USBFirmwareVersion(6, 0), CR::StartAcquisition),
        std::make_shared<PD>(PD::StartPDAcquisition),
    };
    for (const auto& request : requests) {
        for (const auto& row : rows) {
            SCOPED_TRACE(int(row.status));
            // validateAcknowledge needs only the status byte, so no wire or reply is involved
            // here.
            const USBResult result = request->validateAcknowledge(row.status);
            if (!row.text) {
                EXPECT_TRUE(result.isValid());
                continue;
            }
            EXPECT_EQ(result.getValidity(), USBResult::Error);
            EXPECT_EQ(result.getDescription().toStdString(), row.text);
        }
    }
}

// A copy gets a fresh id and an unhandled state, but keeps the command byte, the payload, the
// matched action and, for a request that failed to build, the same failure.
TEST(CommandRequestCopy, IsANewRequestForTheSameCommand)
{
    CR camera(OT::Device_18_1, USBFirmwareVersion(6, 0), CR::WriteDelaySettings);
    camera.setDataToUpload({1, 2, 3, 4});
    // Marking the original handled with an error must not carry over to the copy checked below.
    camera.setHandled(USBResult(QStringLiteral("failed"), USBResult::Error));
    const CR cameraCopy(camera);
    EXPECT_NE(cameraCopy.getID(), camera.getID());
    EXPECT_FALSE(cameraCopy.wasHandled());
    EXPECT_EQ(cameraCopy.getInstructionCode(), 0x22);
    EXPECT_EQ(cameraCopy.getSendData(), (CT<unsigned char>::Vector{1, 2, 3, 4}));
    EXPECT_TRUE(cameraCopy.matchesAction(CR::WriteDelaySettings));

    const CR missing(OT::Device_20_1, USBFirmwareVersion(1, 0), CR::ReadFlashPage);
    const CR missingCopy(missing);
    // A request whose model lacks the action copies its failure text unchanged and stays invalid.
    EXPECT_EQ(missingCopy.getBuildResult().getDescription(), missing.getBuildResult().getDescription());
    EXPECT_FALSE(missingCopy.getBuildResult().isValid());

    PD pd(PD::WritePDSettings);
    pd.setDataToUpload({9, 8});
    const PD pdCopy(pd);
    EXPECT_NE(pdCopy.getID(), pd.getID());
    EXPECT_EQ(pdCopy.getInstructionCode(), 0x20);
    EXPECT_EQ(pdCopy.getSendData(), (CT<unsigned char>::Vector{9, 8}));
    // Two requests built from the same action still get distinct ids, so replies are matched by id
    // and not by command.
    EXPECT_NE(PD(PD::StartPDAcquisition).getID(), PD(PD::StartPDAcquisition).getID());
}

// --- on the simulated wire ----------------------------------------------------------

using Item = ScriptedFirmware::Item;

class CommandRequestWire : public ::testing::Test
{
protected:
    // The bridge is plugged before the socket opens index 0, so the socket reaches this bridge;
    // the firmware starts by echoing a reply with status 0 to every frame.
    void SetUp() override
    {
        sim::Bus::instance().reset();
        m_firmware = std::make_shared<ScriptedFirmware>(ScriptedFirmware::echoReply(0));
        m_bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"), m_firmware);
        m_socket = std::make_shared<USBFtdiSocket>(0);
        ASSERT_TRUE(m_socket->open(500000).isValid());
        m_protocol = std::make_unique<USBPacketProtocol>();
        m_protocol->setSleepPeriod(500);
        m_protocol->setReplyTimeout(500);
        // Direct handler mode sends the results of queued requests to m_handler, which the queue
        // test counts.
        m_protocol->setDirectPacketHandlerMode(&m_handler);
        m_protocol->setTargetSocket(m_socket);
    }

    // Releases in reverse order of SetUp: the protocol drops its socket and goes before the
    // socket, and the bus is reset only after the bridge is gone.
    void TearDown() override
    {
        m_protocol->setTargetSocket(CT<USBISocket>::Ptr());
        m_protocol.reset();
        m_socket.reset();
        m_bridge.reset();
        sim::Bus::instance().reset();
    }

    sim::Channel& channel() { return m_bridge->serial(); }

    // Builds the bytes the host is expected to write: a 0x05 lead byte, the request id in four
    // bytes least significant first, the command byte, the payload length in two bytes least
    // significant first, then the payload; an empty payload gives 8 bytes.
    static Bytes frame(const USBICommRequest& request, const Bytes& payload)
    {
        const quint32 id = request.getID();
        Bytes bytes{0x05,
                    uint8_t(id),
                    uint8_t(id >> 8),
                    uint8_t(id >> 16),
                    uint8_t(id >> 24),
                    request.getInstructionCode(),
                    uint8_t(payload.size()),
                    uint8_t(payload.size() >> 8)};
        for (const uint8_t byte : payload)
            bytes.push_back(byte);
        return bytes;
    }

    std::shared_ptr<ScriptedFirmware> m_firmware;
    std::shared_ptr<sim::Bridge> m_bridge;
    std::shared_ptr<USBFtdiSocket> m_socket;
    std::unique_ptr<USBPacketProtocol> m_protocol;
    RecordingHandler m_handler;
};

TEST_F(CommandRequestWire, CameraCommandsAreFramedAndAnswered)
{
    auto delay = std::make_shared<CR>(OT::Device_18_1, USBFirmwareVersion(6, 0), CR::WriteDelaySettings);
    // A delay of 100000 is 0x000186A0, so the raw delay record is the four bytes A0 86 01 00,
    // least significant first, and it follows the frame header.
    delay->setDataToUpload(OrvelDriverDelaySettings(100000).toRawData());
    EXPECT_TRUE(m_protocol->performRequest(delay).isValid());
    EXPECT_EQ(channel().hostWritten(), frame(*delay, {0xA0, 0x86, 0x01, 0x00}));
    EXPECT_EQ(delay->getInstructionCode(), 0x22);

    channel().clearHostWritten();
    // Seven bytes, the reply length the table gives for (20,1) ReadSensorConfiguration; the
    // scripted firmware returns them with status 0 to whatever frame arrives.
    const Bytes record{0x03, 0x00, 0x04, 0x14, 0x04, 0x15, 0x00};
    m_firmware->setOnFrame([&record](sim::Channel& ch, const Item& item) {
        ch.send(sim::PacketEncoder::reply(item.id, 0, record));
    });
    auto sensor =
        std::make_shared<CR>(OT::Device_20_1, USBFirmwareVersion(1, 0), CR::ReadSensorConfiguration);
    EXPECT_TRUE(m_protocol->performRequest(sensor).isValid());
    EXPECT_EQ(channel().hostWritten(), frame(*sensor, {}));
    // The received data holds only the payload, without the status or frame header.
    EXPECT_EQ(toBytes(sensor->getReceivedData()), record);

    // The same reply is one byte short for (18,1), whose record carries the delay.
    auto longer =
        std::make_shared<CR>(OT::Device_18_1, USBFirmwareVersion(6, 0), CR::ReadSensorConfiguration);
    // The (18,1) table expects 8 bytes for this action, so the same 7-byte reply is rejected by
    // length before its content is used.
    EXPECT_EQ(m_protocol->performRequest(longer).getDescription(),
              QStringLiteral("Unexpected packet length."));

    // A status of 32 with no payload must reach the caller as the busy text from
    // validateAcknowledge.
    m_firmware->setOnFrame(
        [](sim::Channel& ch, const Item& item) { ch.send(sim::PacketEncoder::reply(item.id, 32, {})); });
    auto busy = std::make_shared<CR>(OT::Device_20_1, USBFirmwareVersion(1, 0), CR::StartAcquisition);
    EXPECT_EQ(m_protocol->performRequest(busy).getDescription().toStdString(), "Device is busy");
}

TEST_F(CommandRequestWire, PDCommandsAreFramedAndAnswered)
{
    auto start = std::make_shared<PD>(PD::StartPDAcquisition);
    EXPECT_TRUE(m_protocol->performRequest(start).isValid());
    // A PD command with no payload is framed like a camera command, ending right after the two
    // zero length bytes.
    EXPECT_EQ(channel().hostWritten(), frame(*start, {}));

    channel().clearHostWritten();
    // Five bytes, matching the reply length of ReadTriggerLevelSettings in the PD table.
    const Bytes level{0x01, 0x02, 0x03, 0x04, 0x05};
    m_firmware->setOnFrame([&level](sim::Channel& ch, const Item& item) {
        ch.send(sim::PacketEncoder::reply(item.id, 0, level));
    });
    auto read = std::make_shared<PD>(PD::ReadTriggerLevelSettings);
    EXPECT_TRUE(m_protocol->performRequest(read).isValid());
    EXPECT_EQ(channel().hostWritten(), frame(*read, {}));
    EXPECT_EQ(toBytes(read->getReceivedData()), level);
}

// A command the device lacks never reaches the wire, performed or queued: the
// issuer gets the reason, and the next command goes out as usual.
TEST_F(CommandRequestWire, ACommandTheModelLacksFailsWithoutAByteOnTheWire)
{
    // (20,1) has no SetFlashPage command, so performRequest must return the build failure without
    // writing, even though a payload is set.
    auto flash = std::make_shared<CR>(OT::Device_20_1, USBFirmwareVersion(1, 0), CR::SetFlashPage);
    flash->setDataToUpload({0x00, 0x00});
    const USBResult performed = m_protocol->performRequest(flash);
    EXPECT_FALSE(performed.isValid());
    EXPECT_EQ(performed.getDescription(), flash->getBuildResult().getDescription());
    // The request is marked handled, so anyone waiting on it is released just as if a reply had
    // come.
    EXPECT_TRUE(flash->wasHandled());

    auto read = std::make_shared<CR>(OT::Device_20_1, USBFirmwareVersion(1, 0), CR::ReadFlashPage);
    auto unknownPD = std::make_shared<PD>(static_cast<PD::Action>(0x30));
    // Queued requests that cannot be built fail through the worker thread and reach the handler,
    // one camera request and one PD number outside both ranges.
    m_protocol->queueRequest(read, nullptr);
    m_protocol->queueRequest(unknownPD, nullptr);
    // Waits until the handler has seen both failures before checking the wire, since the worker
    // runs asynchronously.
    ASSERT_TRUE(waitFor([this] { return m_handler.handled().size() == 2; }));
    for (const auto& handled : m_handler.handled()) {
        EXPECT_FALSE(handled.result.isValid());
        EXPECT_TRUE(handled.request->wasHandled());
    }
    // No byte of either failed request reached the bridge.
    EXPECT_TRUE(channel().hostWritten().empty());

    // A synchronous request must not overlap the worker.
    m_protocol->stopThread();
    auto start = std::make_shared<CR>(OT::Device_20_1, USBFirmwareVersion(1, 0), CR::StartAcquisition);
    // A valid command right after the failures still goes out, showing the failed ones left the
    // protocol usable.
    EXPECT_TRUE(m_protocol->performRequest(start).isValid());
    EXPECT_EQ(channel().hostWritten(), frame(*start, {}));
}

} // namespace
