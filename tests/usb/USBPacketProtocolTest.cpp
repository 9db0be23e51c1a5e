/*
 * Exercises USBPacketProtocol against a simulated FTDI bridge and scripted firmware on a simulated
 * bus. Each test plugs a fresh bridge and opens a USBFtdiSocket on it, then drives the protocol in
 * one of two ways: synchronously with performRequest, or through the worker thread with
 * queueRequest and startThread. Replies and stream packets come from the firmware's per-frame
 * callback or from bytes sent straight onto the channel. Outcomes are read back from the
 * RecordingHandler, from the request objects and from the bytes the host wrote. Teardown detaches
 * the socket before destroying the protocol, so no worker still runs when the handler, socket or
 * bus go away.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <new>
#include <thread>

#include "USBFtdiSocket.h"
#include "USBPacketErrorEvent.h"
#include "USBPacketProtocol.h"
#include "USBPacketStreamEvent.h"
#include "USBRequestEvent.h"
#include "TestThreadCreation.h"
#include "TransportFakes.h"

using namespace usbtest;

namespace {

using Item = ScriptedFirmware::Item;

// Fixture shared by every protocol test: a bus with one bridge, an open socket on it, and a
// protocol that is not yet bound to the socket.
class PacketProtocolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears devices left on the singleton bus by an earlier test, so socket index 0 finds the
        // bridge plugged below.
        sim::Bus::instance().reset();
        // Default firmware behaviour until a test calls setOnFrame. The decoder must be told that
        // request code 0x31 carries exactly 2 payload bytes, because immediate requests are sent
        // without a header or length field (see the expected bytes 0x31 0x01 0x02).
        m_firmware = std::make_shared<ScriptedFirmware>(ScriptedFirmware::echoReply(0),
                                                        sim::HostFrameDecoder::ImmediateLengths{{0x31, 2}});
        // The bridge's serial uses the same format that USBSerialNumberTest parses.
        m_bridge = sim::Bus::instance().plug(sim::BridgeConfig::ft232r("KVBP01801"), m_firmware);
        m_socket = std::make_shared<USBFtdiSocket>(0);
        // A failed open aborts the test here rather than letting every later check fail on a
        // closed channel.
        ASSERT_TRUE(m_socket->open(500000).isValid());
        m_protocol = std::make_unique<USBPacketProtocol>();
        m_protocol->setSleepPeriod(500);
        // Bounds how long the "no reply" and timed-out cases wait before failing with
        // "Communication timed out".
        m_protocol->setReplyTimeout(100);
    }

    void TearDown() override
    {
        // Detaching first ends any worker, so nothing calls m_handler or touches the socket while
        // the members below are released.
        if (m_protocol)
            m_protocol->setTargetSocket(CT<USBISocket>::Ptr());
        m_protocol.reset();
        m_socket.reset();
        m_bridge.reset();
        sim::Bus::instance().reset();
    }

    // The handler is set before the socket so that anything the worker delivers once a socket is
    // attached reaches m_handler.
    void bind()
    {
        m_protocol->setDirectPacketHandlerMode(&m_handler);
        m_protocol->setTargetSocket(m_socket);
    }

    sim::Channel& channel() { return m_bridge->serial(); }

    // Builds a request with no explicit id; its id is drawn from the id source, unlike the
    // four-argument constructor used where the id matters.
    static std::shared_ptr<TestRequest> request(unsigned char code, const Bytes& payload = {}, int expected = 0)
    {
        return std::make_shared<TestRequest>(code, payload, expected);
    }

    std::shared_ptr<ScriptedFirmware> m_firmware;
    std::shared_ptr<sim::Bridge> m_bridge;
    std::shared_ptr<USBFtdiSocket> m_socket;
    std::unique_ptr<USBPacketProtocol> m_protocol;
    RecordingHandler m_handler;
};

} // namespace

TEST_F(PacketProtocolTest, WritesFramedAndImmediateRequestsByteForByte)
{
    bind();
    // Explicit id 101 (0x65). Traced through the expected bytes: the leading byte 0x05, then the
    // id as four little-endian bytes 65 00 00 00, then code 0x20, then the payload length 3 as two
    // little-endian bytes 03 00, then the three payload bytes.
    auto framed = std::make_shared<TestRequest>(101u, 0x20, Bytes{0xA1, 0xB2, 0xC3}, 0);
    EXPECT_TRUE(m_protocol->performRequest(framed).isValid());
    EXPECT_EQ(channel().hostWritten(), (Bytes{0x05, 0x65, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00, 0xA1, 0xB2, 0xC3}));
    EXPECT_TRUE(framed->wasHandled());

    channel().clearHostWritten();
    // The trailing true makes this an immediate request: only the code and the raw payload go out,
    // with no id or length. With an expected length of 0 it completes without waiting for a reply.
    auto immediate = std::make_shared<TestRequest>(0x31, Bytes{0x01, 0x02}, 0, true);
    EXPECT_TRUE(m_protocol->performRequest(immediate).isValid());
    EXPECT_EQ(channel().hostWritten(), (Bytes{0x31, 0x01, 0x02}));
    EXPECT_TRUE(immediate->wasHandled());
    EXPECT_TRUE(immediate->getHandledResult().isValid());
}

// The 16-bit length field cannot carry a longer payload; cutting it would
// make the device read the rest as new requests.
TEST_F(PacketProtocolTest, RefusesPayloadsLongerThanTheLengthField)
{
    bind();
    // 65535 is the largest length the two-byte field holds, so this payload is written in full.
    auto fits = request(0x20, Bytes(65535, 0x11));
    EXPECT_TRUE(m_protocol->performRequest(fits).isValid());
    channel().clearHostWritten();
    // One byte over the limit is refused before anything reaches the channel, yet the request is
    // still marked handled with the failure.
    auto tooLong = request(0x20, Bytes(65536, 0x11));
    const USBResult result = m_protocol->performRequest(tooLong);
    EXPECT_FALSE(result.isValid());
    EXPECT_TRUE(tooLong->wasHandled());
    EXPECT_TRUE(channel().hostWritten().empty());
}

TEST_F(PacketProtocolTest, WithoutSocketARequestFailsAsInvalidHandle)
{
    // No bind() here: the protocol has no socket, so the request fails at once but still counts as
    // handled.
    auto r = request(0x20);
    const USBResult result = m_protocol->performRequest(r);
    EXPECT_EQ(result.getDescription(), QStringLiteral("Invalid communication handle."));
    EXPECT_TRUE(r->wasHandled());
}

TEST_F(PacketProtocolTest, MatchesRepliesById)
{
    // One row per reply shape. answer builds the device's bytes from the id the firmware decoded;
    // expected is the reply length the request demands.
    struct Case
    {
        const char* name;
        std::function<Bytes(uint32_t id)> answer; // what the device sends for a request
        int expected;
        const char* result;                       // nullptr: valid
        Bytes data;
        uint32_t id = 0;                          // 0: drawn from the id source
    };
    const std::vector<Case> cases = {
        {"exact reply", [](uint32_t id) { return sim::PacketEncoder::reply(id, 0, {1, 2, 3}); }, 3, nullptr,
         {1, 2, 3}},
        {"shorter reply", [](uint32_t id) { return sim::PacketEncoder::reply(id, 0, {1, 2}); }, 3,
         "Unexpected packet length.", {}},
        {"longer reply", [](uint32_t id) { return sim::PacketEncoder::reply(id, 0, {1, 2, 3, 4}); }, 3,
         "Unexpected packet length.", {}},
        // Ids use all 32 bits on the wire; a long-running host passes 0xFFFF.
        {"id above 16 bits", [](uint32_t id) { return sim::PacketEncoder::reply(id, 0, {7}); }, 1, nullptr, {7},
         0x00012345u},
        {"id with the top bit set", [](uint32_t id) { return sim::PacketEncoder::reply(id, 0, {8}); }, 1, nullptr,
         {8}, 0xFEDCBA98u},
        {"rejected status", [](uint32_t id) { return sim::PacketEncoder::reply(id, 4, {1, 2, 3}); }, 3,
         "Request rejected by device", {}},
        {"unknown id first",
         [](uint32_t id) {
             // A well-formed reply for an id nobody asked for arrives first; the protocol must
             // skip it and keep reading until its own id shows up.
             Bytes bytes = sim::PacketEncoder::reply(id + 1000, 0, {9, 9, 9});
             const Bytes reply = sim::PacketEncoder::reply(id, 0, {4, 5, 6});
             bytes.insert(bytes.end(), reply.begin(), reply.end());
             return bytes;
         },
         3, nullptr, {4, 5, 6}},
        {"no reply", [](uint32_t) { return Bytes(); }, 3, "Communication timed out", {}},
    };
    bind();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing c by reference is sound because performRequest is synchronous, so the callback
        // finishes within this iteration.
        m_firmware->setOnFrame([&c](sim::Channel& ch, const Item& item) { ch.send(c.answer(item.id)); });
        // Rows with a fixed id use the constructor that takes an id, so the wide and top-bit ids
        // really travel on the wire.
        auto r = c.id ? std::make_shared<TestRequest>(c.id, 0x21, Bytes{}, c.expected) : request(0x21, {}, c.expected);
        const USBResult result = m_protocol->performRequest(r);
        EXPECT_TRUE(r->wasHandled());
        // A failing row must report the same description both as the return value and as the
        // result stored in the request.
        if (c.result) {
            EXPECT_EQ(result.getDescription(), QString::fromLatin1(c.result));
            EXPECT_EQ(r->getHandledResult().getDescription(), QString::fromLatin1(c.result));
        } else {
            EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
            EXPECT_EQ(toBytes(r->getReceivedData()), c.data);
        }
    }
}

// A late reply to a timed-out request is dropped and does not satisfy the
// next request.
TEST_F(PacketProtocolTest, LateReplyIsDroppedAfterTimeOut)
{
    bind();
    std::atomic<uint32_t> firstId{0};
    // The firmware stays silent so the first request times out; the id it saw is kept for the
    // second callback to replay.
    m_firmware->setOnFrame([&](sim::Channel&, const Item& item) { firstId = item.id; });
    auto late = request(0x21, {}, 1);
    EXPECT_EQ(m_protocol->performRequest(late).getDescription(), QStringLiteral("Communication timed out"));
    m_firmware->setOnFrame([&](sim::Channel& ch, const Item& item) {
        // The stale reply for the timed-out id is sent ahead of the real one; the next request
        // must take 0x42 and not 0xEE.
        ch.send(sim::PacketEncoder::reply(firstId, 0, {0xEE}));
        ch.send(sim::PacketEncoder::reply(item.id, 0, {0x42}));
    });
    auto next = request(0x21, {}, 1);
    EXPECT_TRUE(m_protocol->performRequest(next).isValid());
    EXPECT_EQ(toBytes(next->getReceivedData()), Bytes{0x42});
}

TEST_F(PacketProtocolTest, ShortPacketsAreStreamDataUnderIdZero)
{
    bind();
    // Stream packets arrive unsolicited, so only a running worker reads them.
    m_protocol->startThread();
    // The length is one whole unsigned byte: up to 255 data bytes.
    Bytes longest{0x07, 0xFF};
    for (int i = 0; i < 255; ++i)
        longest.push_back(static_cast<uint8_t>(0x80 + i));
    // Two packets in one send, the second with length 0, which must come through as an empty
    // delivery.
    channel().send({0x07, 0x02, 0xAA, 0xBB, 0x07, 0x00});
    channel().send(longest);
    channel().send({0x07, 0x01, 0xCC});
    ASSERT_TRUE(waitFor([&] { return m_handler.stream().size() == 4; }));
    EXPECT_EQ(m_handler.stream()[0], (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(m_handler.stream()[1].empty());
    EXPECT_EQ(m_handler.stream()[2], Bytes(longest.begin() + 2, longest.end()));
    EXPECT_EQ(m_handler.stream()[3], Bytes{0xCC});
    // Every stream packet is delivered under packet id 0.
    EXPECT_EQ(m_handler.streamIds(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(m_handler.errors().empty());
}

TEST_F(PacketProtocolTest, StreamPacketsBetweenRequestAndReplyReachTheStreamHandler)
{
    bind();
    m_firmware->setOnFrame([](sim::Channel& ch, const Item& item) {
        ch.send({0x07, 0x02, 0x11, 0x22});
        // A reply framed with id 0 while a request waits goes to the stream handler as data (the
        // stream check below lists 0x33 0x44 0x55), not as the reply.
        ch.send(sim::PacketEncoder::reply(0, 0, {0x33, 0x44, 0x55}));
        ch.send({0x07, 0x01, 0x66});
        ch.send(sim::PacketEncoder::reply(item.id, 0, {0x01, 0x02}));
    });
    auto r = request(0x22, {}, 2);
    // No startThread call here: with a bound socket, queueing alone starts the worker.
    m_protocol->queueRequest(r, nullptr);
    ASSERT_TRUE(waitFor([&] { return m_handler.handled().size() == 1; }));
    EXPECT_TRUE(m_handler.handled()[0].result.isValid());
    EXPECT_EQ(toBytes(r->getReceivedData()), (Bytes{0x01, 0x02}));
    EXPECT_EQ(m_handler.stream(), (std::vector<Bytes>{{0x11, 0x22}, {0x33, 0x44, 0x55}, {0x66}}));
}

// A corrupt type byte stops the worker: the socket closes, the error goes to
// the handler, and the next queued request starts a new worker that handles
// it (against the closed socket) instead of leaving it queued.
TEST_F(PacketProtocolTest, CorruptStreamClosesSocketAndNextRequestRestartsWorker)
{
    bind();
    m_protocol->startThread();
    // 0x06 is not a packet type the reader accepts; the worker must report it, close the socket
    // and stop.
    channel().send({0x06, 0x01, 0x02});
    ASSERT_TRUE(waitFor([&] { return !m_handler.errors().empty(); }));
    EXPECT_EQ(m_handler.errors(), (std::vector<QString>{QStringLiteral("Communication stream is corrupted.")}));
    ASSERT_TRUE(waitFor([&] { return !m_protocol->isRunning(); }));
    EXPECT_FALSE(m_socket->isOpened());
    EXPECT_FALSE(channel().isOpen());

    // The worker is gone, so this queued request must start a new one. That worker handles the
    // request against the closed socket and reports "Device not open" through the request, not as
    // another error.
    auto r = request(0x20);
    m_protocol->queueRequest(r, nullptr);
    ASSERT_TRUE(waitFor([&] { return m_protocol->isRequestQueueEmpty(); }));
    ASSERT_EQ(m_handler.handled().size(), 1u);
    EXPECT_EQ(m_handler.handled()[0].result.getDescription(), QStringLiteral("Device not open"));
    EXPECT_TRUE(r->wasHandled());
    ASSERT_TRUE(waitFor([&] { return !m_protocol->isRunning(); }));
    EXPECT_EQ(m_handler.errors().size(), 1u);
}

// A synchronous request that meets a corrupt packet fails, and what is left
// of the broken packet is purged so the next request reads a clean channel.
TEST_F(PacketProtocolTest, CorruptReplyLeavesTheChannelCleanForTheNextRequest)
{
    bind();
    m_firmware->setOnFrame([](sim::Channel& ch, const Item&) {
        // A corrupt type byte followed by bytes that would look like a packet body if the stream
        // were read on.
        ch.send({0x06, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05});
    });
    auto broken = request(0x20, {}, 0);
    EXPECT_EQ(m_protocol->performRequest(broken).getDescription(),
              QStringLiteral("Communication stream is corrupted."));
    // Nothing may remain unread on the host side after the failure, or the next request would
    // parse the leftovers.
    EXPECT_EQ(channel().hostQueued(), 0u);

    // The replies now carry one data byte, matching the expected length of the request below.
    m_firmware->setOnFrame(ScriptedFirmware::echoReply(1));
    auto next = request(0x20, {}, 1);
    EXPECT_TRUE(m_protocol->performRequest(next).isValid());
    // A synchronous corrupt reply does not close the socket, unlike corruption met by the worker.
    EXPECT_TRUE(m_socket->isOpened());
}

namespace {
// A driver that finds no memory to copy its first stream packet and to take
// its first reply.
class OutOfMemoryOnce : public RecordingHandler
{
public:
    void handlePackage(const USBIProtocol::RequestPackage& package, USBResult result) override
    {
        // exchange returns the old flag, so only the very first call throws and every later call
        // is recorded normally.
        if (!m_packageFailed.exchange(true))
            throw std::bad_alloc();
        RecordingHandler::handlePackage(package, result);
    }
    void handleDataStream(int packetID, const CT<unsigned char>::Vector& data) override
    {
        if (!m_streamFailed.exchange(true))
            throw std::bad_alloc();
        RecordingHandler::handleDataStream(packetID, data);
    }

private:
    std::atomic<bool> m_packageFailed{false};
    std::atomic<bool> m_streamFailed{false};
};
} // namespace

// An allocation that fails on the worker costs the packet or the delivery in
// hand only: the owner learns of it as the out-of-memory error, the request
// leaves the queue, and the channel stays open and in step for what follows.
TEST_F(PacketProtocolTest, AnAllocationThatFailsOnTheWorkerCostsOnlyThatPacket)
{
    // A local handler instead of bind(), because the test needs OutOfMemoryOnce to take the
    // deliveries.
    OutOfMemoryOnce handler;
    m_protocol->setDirectPacketHandlerMode(&handler);
    m_protocol->setTargetSocket(m_socket);
    m_protocol->startThread();
    // Two stream packets: the first delivery throws, and the second must still arrive, showing the
    // reader stayed in step.
    channel().send({0x07, 0x01, 0xAA, 0x07, 0x01, 0xBB});
    ASSERT_TRUE(waitFor([&] { return handler.stream().size() == 1; }));
    EXPECT_EQ(handler.stream()[0], Bytes{0xBB});

    // The delivery of the first request's result throws, so only the second appears in handled().
    // The first is still marked handled and leaves the queue.
    auto first = request(0x20);
    auto second = request(0x21);
    m_protocol->queueRequest(first, nullptr);
    m_protocol->queueRequest(second, nullptr);
    ASSERT_TRUE(waitFor([&] { return m_protocol->isRequestQueueEmpty(); }));
    EXPECT_TRUE(first->wasHandled());
    ASSERT_EQ(handler.handled().size(), 1u);
    EXPECT_EQ(handler.handled()[0].request, second);
    EXPECT_TRUE(handler.handled()[0].result.isValid());
    // One out-of-memory error for each failed delivery: the stream packet and the first reply.
    EXPECT_EQ(handler.errors(), (std::vector<QString>(2, QStringLiteral("Out of memory."))));
    EXPECT_TRUE(m_socket->isOpened());
    EXPECT_TRUE(m_protocol->isRunning());
    // handler is a local of this test body and dies before TearDown, so the worker must be
    // detached here.
    m_protocol->setTargetSocket(CT<USBISocket>::Ptr());
}

TEST_F(PacketProtocolTest, QueuedRequestsRunOldestFirstAndLeaveTheQueueWhenHandled)
{
    bind();
    std::vector<bool> emptyWhileHandling;
    m_handler.setOnPackage(
        [&](const USBIProtocol::RequestPackage&) { emptyWhileHandling.push_back(m_protocol->isRequestQueueEmpty()); });
    auto a = request(0x01), b = request(0x02), c = request(0x03);
    m_protocol->queueRequest(a, nullptr);
    m_protocol->queueRequest(b, nullptr);
    m_protocol->queueRequest(c, nullptr);
    ASSERT_TRUE(waitFor([&] { return m_protocol->isRequestQueueEmpty(); }));

    const auto handled = m_handler.handled();
    ASSERT_EQ(handled.size(), 3u);
    EXPECT_EQ(handled[0].request, a);
    EXPECT_EQ(handled[1].request, b);
    EXPECT_EQ(handled[2].request, c);
    EXPECT_EQ(emptyWhileHandling, (std::vector<bool>{false, false, false}));
    // The firmware saw the requests in the same order as the handler, so the order holds on the
    // wire too.
    const auto items = m_firmware->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].code, 0x01);
    EXPECT_EQ(items[1].code, 0x02);
    EXPECT_EQ(items[2].code, 0x03);
}

TEST_F(PacketProtocolTest, RequestQueuedBeforeBindingRunsOnceBound)
{
    m_protocol->setDirectPacketHandlerMode(&m_handler);
    auto r = request(0x20);
    m_protocol->queueRequest(r, nullptr);
    // Gives a worker time to start if it wrongly would; without a socket none may start and the
    // request must stay queued.
    QThread::msleep(20);
    EXPECT_FALSE(m_protocol->isRunning());
    EXPECT_FALSE(r->wasHandled());
    EXPECT_FALSE(m_protocol->isRequestQueueEmpty());

    // Attaching the socket starts a worker for what was queued before.
    m_protocol->setTargetSocket(m_socket);
    ASSERT_TRUE(waitFor([&] { return r->wasHandled(); }));
    EXPECT_TRUE(r->getHandledResult().isValid());
    ASSERT_TRUE(waitFor([&] { return m_protocol->isRequestQueueEmpty(); }));
}

// A worker the system cannot create (its resources ran out) is no worker:
// the owner learns of it as the out-of-memory error, the protocol does not
// read as running, so nothing waits for it, and what was queued runs with
// the next request, once a worker can start.
TEST_F(PacketProtocolTest, AWorkerThatCannotStartIsNoWorker)
{
    bind();
    auto first = request(0x20);
    {
        // While this guard lives, starting a worker fails, so the queueRequest inside its scope
        // cannot start one.
        ThreadCreationFails noThreads;
        m_protocol->queueRequest(first, nullptr);
    }
    EXPECT_EQ(m_handler.errors(), std::vector<QString>{QStringLiteral("Out of memory.")});
    EXPECT_FALSE(m_protocol->isRunning());
    // The first request stays queued, neither run nor dropped.
    EXPECT_FALSE(first->wasHandled());

    auto second = request(0x21);
    m_protocol->queueRequest(second, nullptr);
    // The worker started for the second request also runs the first one that was left waiting.
    ASSERT_TRUE(waitFor([&] { return first->wasHandled() && second->wasHandled(); }));
    EXPECT_TRUE(first->getHandledResult().isValid());
    EXPECT_TRUE(second->getHandledResult().isValid());
}

TEST_F(PacketProtocolTest, DetachEndsTheWorkerAndDropsQueuedRequests)
{
    bind();
    // An empty callback, so every request waits for a reply until its timeout.
    m_firmware->setOnFrame(ScriptedFirmware::FrameFn()); // never answers
    std::vector<std::shared_ptr<TestRequest>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(request(0x20));
        m_protocol->queueRequest(requests.back(), nullptr);
    }
    // Waits until the first request has reached the firmware, so the worker is blocked waiting for
    // its reply when the detach comes.
    ASSERT_TRUE(waitFor([&] { return !m_firmware->items().empty(); }));
    // Detaching returns only after the worker has ended, which is why the checks below need no
    // waiting.
    m_protocol->setTargetSocket(CT<USBISocket>::Ptr());
    EXPECT_FALSE(m_protocol->isRunning());
    EXPECT_TRUE(m_protocol->isRequestQueueEmpty());
    EXPECT_FALSE(m_protocol->getTargetSocket());
    // The requests still queued are dropped without being handled. The one in flight is left
    // unchecked.
    EXPECT_FALSE(requests[1]->wasHandled());
    EXPECT_FALSE(requests[2]->wasHandled());
    // Detaching leaves the channel to its owner.
    EXPECT_TRUE(m_socket->isOpened());
}

// A device that streams without pause must not keep queued commands waiting:
// each read pass is bounded. The device holds a backlog of many passes, and
// the request is queued from inside the first pass, so an unbounded pass
// would perform it only after the whole backlog was read.
TEST_F(PacketProtocolTest, EndlessStreamDoesNotStarveQueuedRequests)
{
    // Queues the immediate request from inside the first stream delivery, then records how many
    // backlog bytes the host had not yet read when that request completed.
    class QueueingHandler : public USBIProtocol::IDirectPacketHandler
    {
    public:
        USBPacketProtocol* protocol = nullptr;
        sim::Channel* channel = nullptr;
        CT<USBICommRequest>::Ptr request;
        std::atomic<bool> queued{false};
        std::atomic<long long> backlogWhenHandled{-1};

        void handlePackage(const USBIProtocol::RequestPackage&, USBResult) override
        {
            // Bytes still on the device side plus bytes queued on the host side give the part of
            // the backlog not yet consumed by the reader.
            backlogWhenHandled = static_cast<long long>(channel->pendingBytes() + channel->hostQueued());
        }
        void handleError(USBResult, const QPointer<QObject>&) override {}
        void handleDataStream(int, const CT<unsigned char>::Vector&) override
        {
            if (!queued.exchange(true))
                protocol->queueRequest(request, nullptr);
        }
        // Packet id 0 is the stream id, matching the stream tests above.
        bool isDataStream(int packetID) const override { return packetID == 0; }
    } handler;
    // The worker stops before the handler goes away.
    struct Detach
    {
        USBPacketProtocol* protocol;
        // Declared after handler, so this destructor runs first and stops the worker before
        // handler is destroyed.
        ~Detach() { protocol->setTargetSocket(CT<USBISocket>::Ptr()); }
    } detach{m_protocol.get()};

    // A 4 MiB backlog read in passes of at most 256 KiB takes 16 passes, so an unbounded first
    // pass would empty it before the queued request ran.
    constexpr long long Backlog = 4 << 20;
    m_protocol->setMaxBytesPerReadPass(256 * 1024);
    sim::Bus::instance().setRecording(false);
    m_firmware->setOnFrame(ScriptedFirmware::FrameFn());
    Bytes stream;
    // Each iteration adds one 252-byte stream packet: type 0x07, length 250, and 250 filler bytes
    // set from the current size truncated to a byte.
    while (static_cast<long long>(stream.size()) < Backlog) {
        stream.push_back(0x07);
        stream.push_back(250);
        stream.insert(stream.end(), 250, static_cast<uint8_t>(stream.size()));
    }
    channel().send(stream);

    handler.protocol = m_protocol.get();
    handler.channel = &channel();
    // An immediate request with an expected length of 0 completes once written, so its completion
    // measures when the queue was served rather than a reply delay.
    handler.request = std::make_shared<TestRequest>(0x31, Bytes{0x01, 0x02}, 0, true);
    m_protocol->setDirectPacketHandlerMode(&handler);
    m_protocol->setTargetSocket(m_socket);
    m_protocol->startThread();
    ASSERT_TRUE(waitFor([&] { return handler.backlogWhenHandled.load() >= 0; }));
    EXPECT_TRUE(handler.request->getHandledResult().isValid());
    // More than half the backlog was still unread, so the request ran within the first passes
    // rather than after the whole stream.
    EXPECT_GT(handler.backlogWhenHandled.load(), Backlog / 2);
}

// stopThread waits for the worker it stopped; a worker that a request queued
// meanwhile starts anew is not its to wait for, and must not keep it waiting.
TEST_F(PacketProtocolTest, StopThreadReturnsWhileOthersKeepQueueing)
{
    bind();
    // A shorter sleep period makes the worker cycle faster while the queuer keeps restarting it.
    m_protocol->setSleepPeriod(50);
    std::atomic<bool> stopQueueing{false};
    // Keeps queueing requests from another thread, so new workers may start while stopThread is in
    // progress.
    std::thread queuer([&] {
        while (!stopQueueing) {
            m_protocol->queueRequest(request(0x20), nullptr);
            QThread::usleep(100);
        }
    });
    ASSERT_TRUE(waitFor([&] { return m_handler.handled().size() > 5; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        m_protocol->stopThread();
        stopped = true;
    });
    // stopThread must return within this bound, even though workers keep being started around it.
    const bool returned = waitFor([&] { return stopped.load(); }, 2000);
    stopQueueing = true;
    queuer.join();
    // Detaching ends any worker, so a stuck stopThread returns as well.
    m_protocol->setTargetSocket(CT<USBISocket>::Ptr());
    stopper.join();
    EXPECT_TRUE(returned);
}

// Regression: a worker that is ending (here after a read failure) while
// another thread queues must not leave the request stranded in the queue.
TEST_F(PacketProtocolTest, RequestQueuedWhileTheWorkerEndsIsNeverLost)
{
    // Fails the read pass a little after it started, so requests can be
    // queued while the worker is on its way out.
    class FailingStreamHandler : public USBIProtocol::IDirectStreamHandler
    {
    public:
        std::atomic<bool> entered{false};
        std::atomic<int> delayUs{0};
        // Runs in place of the normal read pass on the worker; throwing a USBResult ends the
        // worker after an optional delay.
        void handleSocket(CT<USBISocket>::Ptr) override
        {
            entered = true;
            QThread::usleep(static_cast<unsigned long>(delayUs.load()));
            throw USBResult(QStringLiteral("stream handler failed"), USBResult::Error);
        }
    } failing;

    // The fixture's socket is closed because each round opens and attaches a socket of its own.
    m_socket->close();
    m_protocol->setDirectPacketHandlerMode(&m_handler);
    m_protocol->setDirectStreamHandlerMode(&failing);
    for (int round = 0; round < 40; ++round) {
        auto socket = std::make_shared<USBFtdiSocket>(0);
        ASSERT_TRUE(socket->open(500000).isValid());
        failing.entered = false;
        // Delays of 0, 1, 2 and 3 ms in turn make the request arrive at different points of the
        // worker's shutdown.
        failing.delayUs = (round % 4) * 1000;
        m_protocol->setTargetSocket(socket);
        m_protocol->startThread();
        // The request is queued only after the worker is inside the failing pass, so it races the
        // worker's exit.
        ASSERT_TRUE(waitFor([&] { return failing.entered.load(); }));
        auto r = request(0x20);
        m_protocol->queueRequest(r, nullptr);
        ASSERT_TRUE(waitFor([&] { return r->wasHandled(); }, 2000)) << "round " << round;
        ASSERT_TRUE(waitFor([&] { return m_protocol->isRequestQueueEmpty(); }, 2000)) << "round " << round;
        m_protocol->setTargetSocket(CT<USBISocket>::Ptr());
        socket->close();
    }
}

namespace {

// Collects the transport's events when no direct handler is set.
class EventSink : public QObject
{
public:
    // Records the three transport event types and accepts them; any other event goes to QObject as
    // usual.
    bool event(QEvent* e) override
    {
        if (e->type() == USBPacketStreamEvent::EventType) {
            auto* stream = static_cast<USBPacketStreamEvent*>(e);
            streams.push_back({stream->getPacketID(), toBytes(stream->getData())});
            return true;
        }
        if (e->type() == USBRequestEvent::EventType) {
            auto* done = static_cast<USBRequestEvent*>(e);
            requests.push_back({done->getRequest(), done->getResult()});
            return true;
        }
        if (e->type() == USBPacketErrorEvent::EventType) {
            auto* error = static_cast<USBPacketErrorEvent*>(e);
            errors.push_back({error->getState(), error->getResult().getDescription()});
            return true;
        }
        return QObject::event(e);
    }

    std::vector<std::pair<int, Bytes>> streams;
    std::vector<std::pair<CT<USBICommRequest>::Ptr, USBResult>> requests;
    std::vector<std::pair<int, QString>> errors;
};

// Creates one QCoreApplication on first use and keeps it for the whole test run. argc and argv are
// static because Qt requires them to stay valid for the application's lifetime.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace

TEST_F(PacketProtocolTest, PostsEventsToRegisteredReceivers)
{
    // Posted events need an application object, and sendPostedEvents below delivers them.
    application();
    // The three event types are pinned to fixed values, so a receiver can tell them apart by
    // number.
    EXPECT_EQ(int(USBPacketStreamEvent::EventType), 1001);
    EXPECT_EQ(int(USBRequestEvent::EventType), 1002);
    EXPECT_EQ(int(USBPacketErrorEvent::EventType), 1003);

    EventSink sink;
    // No direct handler is set, so stream data, results and errors are posted as events to the
    // registered receivers.
    m_protocol->registerPacketStreamingReceiver(0, &sink);
    m_protocol->registerErrorHandler(&sink);
    m_protocol->setTargetSocket(m_socket);
    m_firmware->setOnFrame([](sim::Channel& ch, const Item& item) {
        ch.send({0x07, 0x01, 0x5A});
        ch.send(sim::PacketEncoder::reply(item.id, 0, {0x01}));
    });
    auto r = request(0x20, {}, 1);
    // The sink is passed as the request's receiver, so the completion is posted to it.
    m_protocol->queueRequest(r, &sink);
    ASSERT_TRUE(waitFor([&] { return m_protocol->isRequestQueueEmpty(); }));
    // A byte the reader rejects ends the worker with an error event; once the worker has stopped,
    // every event has been posted.
    channel().send({0x09});
    ASSERT_TRUE(waitFor([&] { return !m_protocol->isRunning(); }));

    // Delivers the queued events to the sink synchronously so the records can be checked.
    QCoreApplication::sendPostedEvents(&sink);
    ASSERT_EQ(sink.streams.size(), 1u);
    EXPECT_EQ(sink.streams[0], (std::pair<int, Bytes>{0, {0x5A}}));
    ASSERT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(sink.requests[0].first, r);
    EXPECT_TRUE(sink.requests[0].second.isValid());
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], (std::pair<int, QString>{0, QStringLiteral("Communication stream is corrupted.")}));
}

// Breaking the thread rule ends the process with a message where it would
// otherwise corrupt the reply bookkeeping (a synchronous request beside the
// worker) or wait for ever (the worker waiting for itself).
TEST_F(PacketProtocolTest, ThreadRuleBreachesEndTheProcess)
{
    class CallingHandler : public USBIProtocol::IDirectStreamHandler
    {
    public:
        std::function<void()> call;
        // Runs on the worker inside its read pass, so calls made from here come from the worker
        // thread.
        void handleSocket(CT<USBISocket>::Ptr) override { call(); }
    };
    struct Case
    {
        const char* name;
        bool fromWorker;
        std::function<void(USBPacketProtocol&)> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"synchronous request beside the worker", false,
         [](USBPacketProtocol& p) { p.performRequest(request(0x20)); }, "performRequest must not overlap"},
        {"stop from the worker", true, [](USBPacketProtocol& p) { p.stopThread(); }, "stopThread must not"},
        {"queue wait from the worker", true, [](USBPacketProtocol& p) { p.waitForRequestQueue(); },
         "waitForRequestQueue must not"},
        {"detach from the worker", true,
         [](USBPacketProtocol& p) { p.setTargetSocket(CT<USBISocket>::Ptr()); }, "setTargetSocket must not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a child process and must end it, with stderr matching the case's
        // message.
        EXPECT_DEATH(
            {
                CallingHandler handler;
                handler.call = [&] {
                    // Worker-side cases call from inside the read pass; the other case calls from
                    // the test thread while the worker is running.
                    if (c.fromWorker)
                        c.call(*m_protocol);
                };
                m_protocol->setDirectStreamHandlerMode(&handler);
                bind();
                m_protocol->startThread();
                if (!c.fromWorker)
                    c.call(*m_protocol);
                waitFor([] { return false; }, 5000);
            },
            c.message);
    }
}
