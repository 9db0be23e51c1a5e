/*
 * Checks the two FTDI socket classes over the simulated D2XX bus. For each chip and socket role,
 * the tests check the calls made at open, the thread priority, and how the latency and transfer
 * size come from the USBGlobalSettings singleton. They also check that every failing open step
 * closes the handle once, how a closed socket behaves, what text a failure throws, that clones
 * share one handle, the timeouts, and reset. USBFtdiResult's status texts and the settings' ranges
 * are tested last. The fixture resets both the bus and the settings before and after each test,
 * because both are process-wide singletons.
 */
#include <gtest/gtest.h>

#include <QThread>

#include "USBFtdiBufferedSocket.h"
#include "USBFtdiResult.h"
#include "USBFtdiSocket.h"
#include "USBGlobalSettings.h"
#include "TransportFakes.h"

using namespace usbtest;

namespace {

class FtdiSocketTest : public ::testing::Test
{
protected:
    // Settings persist between tests, so a latency or transfer size left by an earlier test would
    // change the expected call sequences.
    void SetUp() override
    {
        sim::Bus::instance().reset();
        USBGlobalSettings::getInstance()->setLatency(USBGlobalSettings::DefaultLatency);
        USBGlobalSettings::getInstance()->setTransferSize(USBGlobalSettings::DefaultTransferSize);
    }
    void TearDown() override
    {
        USBGlobalSettings::getInstance()->setLatency(USBGlobalSettings::DefaultLatency);
        USBGlobalSettings::getInstance()->setTransferSize(USBGlobalSettings::DefaultTransferSize);
        sim::Bus::instance().reset();
    }

    // Keeps only the calls made to one channel of one bridge, as text such as "FT_Purge(3)".
    static std::vector<std::string> callsTo(const std::shared_ptr<sim::Bridge>& bridge, int channel)
    {
        return callTexts(sim::Bus::instance().callsTo(bridge->id(), channel));
    }
};

// The calls a serial-line socket makes after its EEPROM read. The baud rate is the 500000 passed
// to open, and the latency 2 is the default latency.
const std::vector<std::string> s_serialLineTail = {
    "FT_SetBaudRate(500000)", "FT_SetFlowControl(256, 0, 0)", "FT_SetDataCharacteristics(8, 0, 2)",
    "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(8192, 256)", "FT_Purge(3)"};

// head is taken by value, so the caller's vector is never changed.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct OpenCase
{
    const char* name;
    sim::BridgeConfig config;
    int channel;      // bridge channel that is opened
    int listIndex;    // its index in the device list
    bool buffered;    // opened as the stream channel
    bool serialLine;  // command socket with the serial-line attribute
    // The expected call texts on that channel, in order, starting with FT_Open.
    std::vector<std::string> calls;
    // The expected getThreadPriority() value after the open.
    int priority;
};

// Shared by two tests: one checks each sequence, the other makes each call in it fail in turn. A
// plain command socket on channel A makes the same calls as the stream channel. The FT-X reads its
// EEPROM with FT_EEPROM_Read, not FT_EE_Read. With the serial "KVAP01801", the FT232R sets flow
// control with 0 where the others pass 256.
std::vector<OpenCase> openCases()
{
    return {
        {"FT232R", sim::BridgeConfig::ft232r("KVBP01801"), 0, 0, false, false,
         concat({"FT_Open(0)", "FT_GetDeviceInfo()", "FT_EE_Read(0, 4294967295, 2)"}, s_serialLineTail),
         QThread::InheritPriority},
        {"FT232H", sim::BridgeConfig::ft232h("KVBP01801"), 0, 0, false, false,
         {"FT_Open(0)", "FT_GetDeviceInfo()", "FT_EE_Read(0, 4294967295, 5)", "FT_SetBitMode(255, 0)",
          "FT_SetBitMode(255, 64)", "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(65536, 65536)",
          "FT_SetFlowControl(256, 0, 0)", "FT_Purge(3)"},
         QThread::TimeCriticalPriority},
        {"FT2232H serial line B", sim::BridgeConfig::ft2232h("KVBP01801"), sim::Bridge::ChannelB, 1, false, true,
         concat({"FT_Open(1)", "FT_GetDeviceInfo()", "FT_EE_Read(0, 4294967295, 3)", "FT_SetBitMode(255, 0)"},
                s_serialLineTail),
         QThread::InheritPriority},
        {"FT2232H stream A", sim::BridgeConfig::ft2232h("KVBP01801"), sim::Bridge::ChannelA, 0, true, false,
         {"FT_Open(0)", "FT_GetDeviceInfo()", "FT_EE_Read(0, 4294967295, 3)", "FT_SetBitMode(255, 0)",
          "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(65536, 0)", "FT_SetFlowControl(256, 0, 0)", "FT_Purge(3)"},
         QThread::TimeCriticalPriority},
        {"FT2232H A as command channel", sim::BridgeConfig::ft2232h("KVBP01801"), sim::Bridge::ChannelA, 0, false,
         false,
         {"FT_Open(0)", "FT_GetDeviceInfo()", "FT_EE_Read(0, 4294967295, 3)", "FT_SetBitMode(255, 0)",
          "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(65536, 0)", "FT_SetFlowControl(256, 0, 0)", "FT_Purge(3)"},
         QThread::TimeCriticalPriority},
        {"FT-X", sim::BridgeConfig::ftX("KVBP01801"), 0, 0, false, false,
         concat({"FT_Open(0)", "FT_GetDeviceInfo()", "FT_EEPROM_Read(56, 9)"}, s_serialLineTail),
         QThread::InheritPriority},
        {"FT232R without flow control", sim::BridgeConfig::ft232r("KVAP01801"), 0, 0, false, false,
         {"FT_Open(0)", "FT_GetDeviceInfo()", "FT_EE_Read(0, 4294967295, 2)", "FT_SetBaudRate(500000)",
          "FT_SetFlowControl(0, 0, 0)", "FT_SetDataCharacteristics(8, 0, 2)", "FT_SetLatencyTimer(2)",
          "FT_SetUSBParameters(8192, 256)", "FT_Purge(3)"},
         QThread::InheritPriority},
    };
}

// Buffered cases give a stream-channel socket. Otherwise the serial-line attribute comes from the
// case; it is false in every single-chip case.
CT<USBISocket>::Ptr makeSocket(const OpenCase& c)
{
    if (c.buffered)
        return std::make_shared<USBFtdiBufferedSocket>(c.listIndex);
    auto socket = std::make_shared<USBFtdiSocket>(c.listIndex);
    socket->setAttribute(USBFtdiSocket::SerialLine, c.serialLine);
    return socket;
}

} // namespace

TEST_F(FtdiSocketTest, OpensEachChipWithItsCallSequenceAndPriority)
{
    for (const OpenCase& c : openCases()) {
        SCOPED_TRACE(c.name);
        sim::Bus::instance().reset();
        auto bridge = sim::Bus::instance().plug(c.config);
        CT<USBISocket>::Ptr socket = makeSocket(c);
        // 500000 is the baud rate; it shows up as FT_SetBaudRate(500000) in the serial-line
        // sequences.
        const USBResult result = socket->open(500000);
        ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();
        EXPECT_TRUE(socket->isOpened());
        EXPECT_EQ(callsTo(bridge, c.channel), c.calls);
        EXPECT_EQ(socket->getThreadPriority(), c.priority);
        EXPECT_EQ(socket->getSocketNumber(), c.listIndex);
        // Closed before the next case resets the bus, so the handle is released on the bridge it
        // came from.
        socket->close();
    }
}

// The global values are read at every open. A value the chip cannot take is
// refused by the setter, so the channel opens with the last good one.
TEST_F(FtdiSocketTest, FifoChannelsTakeTheGlobalLatencyAndTransferSize)
{
    struct Case
    {
        int latency;
        int transferSize;
        bool accepted;
        const char* latencyCall;
        const char* usbCall;
    };
    const std::vector<Case> cases = {
        {16, 4096, true, "FT_SetLatencyTimer(16)", "FT_SetUSBParameters(4096, 0)"},
        {1, 65536, false, "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(65536, 0)"},
        {258, 65536, false, "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(65536, 0)"},
        {2, 100, false, "FT_SetLatencyTimer(2)", "FT_SetUSBParameters(65536, 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.latency) + " " + std::to_string(c.transferSize));
        sim::Bus::instance().reset();
        USBGlobalSettings* settings = USBGlobalSettings::getInstance();
        // Starting each case from the defaults makes the last good values 2 and 65536, which is
        // what a refused case expects to see at open.
        settings->setLatency(USBGlobalSettings::DefaultLatency);
        settings->setTransferSize(USBGlobalSettings::DefaultTransferSize);
        // && stops early: when the latency is refused, setTransferSize is never called. That is
        // why {1, 65536} expects false while 65536 itself is valid.
        EXPECT_EQ(settings->setLatency(c.latency) && settings->setTransferSize(c.transferSize), c.accepted);
        auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft2232h("KVBP01801"));
        USBFtdiBufferedSocket socket(0);
        const USBResult result = socket.open(500000);
        EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
        const auto calls = callsTo(bridge, sim::Bridge::ChannelA);
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.latencyCall), calls.end());
        // The stream channel passes 0 as the second FT_SetUSBParameters value, whatever the
        // transfer size.
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.usbCall), calls.end());
    }
}

// What a channel's chip holds back depends on the latency it was given at
// the open, which a later change of the global latency does not reach.
TEST_F(FtdiSocketTest, EachChannelKeepsTheLatencyItsChipWasGiven)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft2232h("KVBP01801"));
    USBFtdiBufferedSocket stream(0);
    USBFtdiSocket serialLine(1);
    serialLine.setAttribute(USBFtdiSocket::SerialLine, true);
    // Before any open the reported latency is 0.
    EXPECT_EQ(stream.getOpenedLatency(), 0);

    ASSERT_TRUE(USBGlobalSettings::getInstance()->setLatency(40));
    ASSERT_TRUE(stream.open(500000).isValid());
    ASSERT_TRUE(serialLine.open(500000).isValid());
    ASSERT_TRUE(USBGlobalSettings::getInstance()->setLatency(2));
    // The chip keeps 40 after the global value changes back to 2.
    EXPECT_EQ(bridge->fifo().hostConfig().latency, 40);
    EXPECT_EQ(stream.getOpenedLatency(), 40);
    // The clone reports the latency of the channel it copies.
    EXPECT_EQ(stream.clone()->getOpenedLatency(), 40);
    // The serial line was opened while the global value was 40, yet reports 2: it does not take
    // the global latency.
    EXPECT_EQ(serialLine.getOpenedLatency(), 2);

    stream.close();
    // Only a new open reads the current global value, which is now 2.
    ASSERT_TRUE(stream.open(500000).isValid());
    EXPECT_EQ(stream.getOpenedLatency(), 2);
}

// Every failing D2XX call during open leaves the socket closed, and the
// handle it obtained is closed exactly once.
TEST_F(FtdiSocketTest, FailureAtEachOpenStepClosesTheHandle)
{
    for (const OpenCase& c : openCases()) {
        // Every call after FT_Open, in order, is made to fail once.
        for (std::size_t step = 1; step < c.calls.size(); ++step) {
            // The call name without its arguments, e.g. "FT_SetBitMode".
            const std::string call = c.calls[step].substr(0, c.calls[step].find('('));
            // The nth use of this call name within the sequence.
            int nth = 0;
            // Counts from the start of the sequence up to and including this step. For FT232H at
            // step 4, FT_SetBitMode appears at steps 3 and 4, so nth is 2 and only the second
            // FT_SetBitMode fails.
            for (std::size_t i = 0; i <= step; ++i)
                nth += c.calls[i].rfind(call + "(", 0) == 0 ? 1 : 0;
            SCOPED_TRACE(std::string(c.name) + " failing " + c.calls[step]);
            sim::Bus::instance().reset();
            auto bridge = sim::Bus::instance().plug(c.config);
            sim::Fault fault;
            fault.call = call;
            fault.status = FT_IO_ERROR;
            fault.nth = nth;
            sim::Bus::instance().injectFault(fault);

            CT<USBISocket>::Ptr socket = makeSocket(c);
            const USBResult result = socket->open(500000);
            EXPECT_FALSE(result.isValid());
            EXPECT_FALSE(socket->isOpened());
            // A failed EEPROM read is reported as an unknown serial number, because the serial
            // cannot be read; every other failing call gives the communication error text.
            if (call == "FT_EE_Read" || call == "FT_EEPROM_Read")
                EXPECT_EQ(result.getDescription(), QStringLiteral("Unknown USB serial number"));
            else
                EXPECT_EQ(result.getDescription(), QStringLiteral("Communication error"));

            const auto calls = sim::Bus::instance().callsTo(bridge->id(), c.channel);
            const auto closes = std::count_if(calls.begin(), calls.end(),
                                              [](const sim::Call& x) { return x.name == "FT_Close"; });
            // Exactly one FT_Close, so the handle is neither leaked nor closed twice.
            EXPECT_EQ(closes, 1);
            EXPECT_FALSE(bridge->channel(c.channel).isOpen());
            // Closing a socket whose open failed must be harmless.
            socket->close();
        }
    }
}

TEST_F(FtdiSocketTest, RefusesChipsWithoutUsableSerialNumber)
{
    struct Case
    {
        const char* name;
        sim::BridgeConfig config;
        bool buffered;
        const char* message;
    };
    sim::BridgeConfig otherChip = sim::BridgeConfig::ft232r("KVBP01801");
    // Set to a chip type other than the plugged FT232R, while the serial stays valid.
    otherChip.chip = 4;
    sim::BridgeConfig blank = sim::BridgeConfig::ft232r("");
    blank.programmed = false;
    const std::vector<Case> cases = {
        {"unknown chip type", otherChip, false, "Unknown USB serial number"},
        {"serial outside the grammar", sim::BridgeConfig::ft232r("AB1234567"), false, "Unknown USB serial number"},
        {"blank EEPROM", blank, false, "Unknown USB serial number"},
        {"stream channel on a single-channel chip", sim::BridgeConfig::ft232r("KVBP01801"), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus::instance().reset();
        auto bridge = sim::Bus::instance().plug(c.config);
        CT<USBISocket>::Ptr socket = c.buffered ? CT<USBISocket>::Ptr(std::make_shared<USBFtdiBufferedSocket>(0))
                                                : CT<USBISocket>::Ptr(std::make_shared<USBFtdiSocket>(0));
        const USBResult result = socket->open(500000);
        EXPECT_FALSE(result.isValid());
        if (c.message) {
            EXPECT_EQ(result.getDescription(), QString::fromLatin1(c.message));
        }
        EXPECT_FALSE(socket->isOpened());
        // Channel 0 is not left open by a refused socket.
        EXPECT_FALSE(bridge->channel(0).isOpen());
    }
}

TEST_F(FtdiSocketTest, OpenStatesAndClosedSocketBehaviour)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"), std::make_shared<sim::EchoFirmware>());
    USBFtdiSocket socket(0);

    // Closed: I/O throws, close and status are harmless.
    EXPECT_TRUE(socket.close().isValid());
    EXPECT_EQ(socket.getStatus().getState(), 1);
    // Every I/O call on a closed socket throws a USBResult with "Device not open", not a D2XX
    // status.
    for (const auto& io : std::vector<std::function<void()>>{
             [&] { socket.writeVector({}); },
             [&] { socket.writeByte(1); },
             [&] { socket.getInQCount(); },
             [&] {
                 unsigned char b;
                 socket.readRawBytes(&b, 1);
             },
         }) {
        try {
            io();
            ADD_FAILURE() << "no exception on a closed socket";
        } catch (const USBResult& r) {
            EXPECT_EQ(r.getDescription(), QStringLiteral("Device not open"));
        }
    }

    ASSERT_TRUE(socket.open(500000).isValid());
    // A second open fails with a message and leaves the first open in place.
    const USBResult again = socket.open(500000);
    EXPECT_EQ(again.getDescription(), QStringLiteral("Device already open"));
    EXPECT_TRUE(socket.isOpened());
    EXPECT_EQ(socket.getStatus().getState(), 0);

    sim::Bus::instance().clearCalls();
    // An empty write makes no D2XX call.
    socket.writeVector({});
    EXPECT_TRUE(sim::Bus::instance().calls().empty());

    // Echoed bytes come back through both read forms.
    socket.writeVector(toVector({1, 2, 3, 4, 5}));
    EXPECT_EQ(socket.getInQCount(), 5);
    EXPECT_EQ(toBytes(socket.readBytes(2)), (Bytes{1, 2}));
    CT<unsigned char>::Vector data;
    data.append(9);
    // The second argument is the size data should reach, counting what it already holds. data
    // holds {9}, so asking for 3 takes two bytes, 3 and 4.
    EXPECT_EQ(socket.readAppendBytes(data, 3), 2);
    EXPECT_EQ(toBytes(data), (Bytes{9, 3, 4}));
    // Nothing left to take: returns at once without touching the chip.
    sim::Bus::instance().clearCalls();
    // data already holds 3 elements, so nothing is read.
    EXPECT_EQ(socket.readAppendBytes(data, 3), 0);
    EXPECT_TRUE(sim::Bus::instance().calls().empty());
    // Asking for up to 100 takes the one byte still waiting, 5.
    EXPECT_EQ(socket.readAppendBytes(data, 100), 1);

    // readBytes goes through a fixed 4096-byte buffer and refuses more.
    EXPECT_THROW(socket.readBytes(USBFtdiSocket::ReadBufferSize), USBResult);
    EXPECT_THROW(socket.readBytes(-1), USBResult);

    // Short write and short read.
    bridge->channel(0).truncateNextWrite(1);
    try {
        socket.writeVector(toVector({1, 2}));
        ADD_FAILURE();
    } catch (const USBResult& r) {
        EXPECT_EQ(r.getDescription(), QStringLiteral("Communication timed out"));
    }
    // Clears the queues so that nothing is waiting for the read.
    socket.clearBuffers();
    // A short read time-out keeps the test fast; the socket's own is 1000 ms.
    FT_SetTimeouts(bridge->channel(0).handle(), 20, 20);
    try {
        socket.readBytes(1);
        ADD_FAILURE();
    } catch (const USBResult& r) {
        EXPECT_EQ(r.getDescription(), QStringLiteral("Communication timed out"));
    }
    socket.close();
    EXPECT_FALSE(socket.isOpened());
}

// The thrown text comes from USBFtdiResult's table for the driver status.
TEST_F(FtdiSocketTest, IoFailureStatusIsThrownAsItsText)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"));
    USBFtdiSocket socket(0);
    ASSERT_TRUE(socket.open(500000).isValid());
    sim::Bus::instance().injectFault({"FT_Write", FT_INSUFFICIENT_RESOURCES, 1, 1, -1, -1});
    try {
        socket.writeByte(7);
        ADD_FAILURE();
    } catch (const USBResult& r) {
        EXPECT_EQ(r.getDescription(), QStringLiteral("Insufficient resources"));
    }
    sim::Bus::instance().injectFault({"FT_GetStatus", FT_IO_ERROR, 1, 1, -1, -1});
    const USBDriverStatus status = socket.getStatus();
    // getStatus does not throw; it returns a status that carries the failure's text.
    EXPECT_EQ(status.getState(), 2);
    EXPECT_EQ(status.getErrorDescription(), QStringLiteral("Communication error"));
    // The socket stays open after a thrown failure.
    EXPECT_TRUE(socket.isOpened());
}

// A clone refers to the same channel: closing either closes it for both,
// and the handle is closed once.
TEST_F(FtdiSocketTest, ClonesShareOneHandleOwner)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"));
    auto socket = std::make_shared<USBFtdiSocket>(0);
    ASSERT_TRUE(socket->open(500000).isValid());
    CT<USBISocket>::Ptr copy = socket->clone();
    EXPECT_TRUE(copy->isOpened());
    copy->close();
    EXPECT_FALSE(socket->isOpened());
    socket->close();
    // After the shared handle is closed, reset and close make no further close and no failing
    // call, as the two counts show.
    socket->reset();
    copy.reset();
    // Dropping the last references does not close the handle a second time.
    socket.reset();
    const auto calls = sim::Bus::instance().callsTo(bridge->id(), 0);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const sim::Call& c) { return c.name == "FT_Close"; }), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const sim::Call& c) { return c.status != FT_OK; }), 0);
}

TEST_F(FtdiSocketTest, TimeoutsPerChannelKind)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft2232h("KVBP01801"));
    USBFtdiBufferedSocket stream(0);
    USBFtdiSocket serialLine(1);
    serialLine.setAttribute(USBFtdiSocket::SerialLine, true);
    ASSERT_TRUE(stream.open(500000).isValid());
    ASSERT_TRUE(serialLine.open(500000).isValid());
    // Calls from the two opens are cleared, so only the timeout calls are compared.
    sim::Bus::instance().clearCalls();
    for (USBISocket* socket : std::vector<USBISocket*>{&serialLine, &stream}) {
        socket->configureHandshakeTimeouts();
        socket->configurePacketStreamTimeouts();
    }
    // The serial line uses 1000 ms for both handshake and packet streaming; the stream channel
    // uses 200 ms for both.
    EXPECT_EQ(callsTo(bridge, sim::Bridge::ChannelB),
              (std::vector<std::string>{"FT_SetTimeouts(1000, 1000)", "FT_SetTimeouts(1000, 1000)"}));
    EXPECT_EQ(callsTo(bridge, sim::Bridge::ChannelA),
              (std::vector<std::string>{"FT_SetTimeouts(200, 200)", "FT_SetTimeouts(200, 200)"}));
}

TEST_F(FtdiSocketTest, ResetCyclesThePortThenCloses)
{
    auto bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"));
    USBFtdiSocket socket(0);
    ASSERT_TRUE(socket.open(500000).isValid());
    sim::Bus::instance().clearCalls();
    socket.reset();
    EXPECT_FALSE(socket.isOpened());
    // Reset makes exactly these two calls, in this order, and leaves the socket closed.
    EXPECT_EQ(callTexts(sim::Bus::instance().calls()), (std::vector<std::string>{"FT_CyclePort()", "FT_Close()"}));
}

TEST(FtdiResultTest, StatusTexts)
{
    // Statuses 9 and 10 share one text. Every status from 18 up, 1000 included, gives "Unknown
    // error".
    const std::vector<std::pair<unsigned int, const char*>> table = {
        {1, "Invalid handle"},         {2, "Device not found"},       {3, "Device not opened"},
        {4, "Communication error"},    {5, "Insufficient resources"}, {6, "Invalid parameter"},
        {7, "Invalid BAUD rate"},      {8, "Unable to erase"},        {9, "Unable to write"},
        {10, "Unable to write"},       {11, "Unable to read EEPROM"}, {12, "Unable to write EEPROM"},
        {13, "Unable to erase EEPROM"}, {14, "EEPROM not present"},   {15, "EEPROM not programmed"},
        {16, "Invalid arguments"},     {17, "Unsupported devices"},   {18, "Unknown error"},
        {1000, "Unknown error"},
    };
    for (const auto& entry : table) {
        const USBFtdiResult result(entry.first);
        EXPECT_EQ(result.getValidity(), USBResult::Error) << entry.first;
        EXPECT_EQ(result.getDescription(), QString::fromLatin1(entry.second)) << entry.first;
    }
    EXPECT_TRUE(USBFtdiResult(0u).isValid());
    EXPECT_EQ(USBFtdiResult(0u).getDescription(), QStringLiteral("Success"));
    // A default-constructed result is valid, like status 0.
    EXPECT_TRUE(USBFtdiResult().isValid());
}

TEST(GlobalSettingsTest, DefaultsAndValidatedRanges)
{
    USBGlobalSettings* settings = USBGlobalSettings::getInstance();
    // getInstance returns the same object each time, so changes here are seen by every socket.
    EXPECT_EQ(settings, USBGlobalSettings::getInstance());
    settings->setLatency(USBGlobalSettings::DefaultLatency);
    settings->setTransferSize(USBGlobalSettings::DefaultTransferSize);
    EXPECT_EQ(settings->getLatency(), 2);
    EXPECT_EQ(settings->getTransferSize(), 65536);

    // The accepted latency range in these checks is 2 to 255; values outside it are refused.
    for (int latency : {1, 0, -5, 256})
        EXPECT_FALSE(settings->setLatency(latency)) << latency;
    // Refused values leave the last accepted latency in place.
    EXPECT_EQ(settings->getLatency(), 2);
    for (int latency : {2, 255, 16})
        EXPECT_TRUE(settings->setLatency(latency)) << latency;
    EXPECT_EQ(settings->getLatency(), 16);

    // Sizes above 65536 are refused, and so is 100 although it lies between the accepted 64 and
    // 4096.
    for (int size : {0, 32, 100, 65537, 65600, -64})
        EXPECT_FALSE(settings->setTransferSize(size)) << size;
    EXPECT_EQ(settings->getTransferSize(), 65536);
    for (int size : {64, 4096, 65536})
        EXPECT_TRUE(USBGlobalSettings::isValidTransferSize(size)) << size;
    EXPECT_TRUE(settings->setTransferSize(4096));
    EXPECT_EQ(settings->getTransferSize(), 4096);

    // Restores the defaults, since the singleton outlives this test.
    settings->setLatency(USBGlobalSettings::DefaultLatency);
    settings->setTransferSize(USBGlobalSettings::DefaultTransferSize);
}
