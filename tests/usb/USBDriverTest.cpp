#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "USBDriver.h"
#include "USBFtdiDevice.h"
#include "USBPacketProtocol.h"
#include "TransportFakes.h"

using namespace usbtest;

namespace {

using Item = ScriptedFirmware::Item;

class DriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::Bus::instance().reset();
        m_firmware = std::make_shared<ScriptedFirmware>(ScriptedFirmware::echoReply(0));
        for (auto& protocol : m_protocols) {
            protocol = std::make_shared<USBPacketProtocol>();
            protocol->setSleepPeriod(200);
            protocol->setReplyTimeout(100);
        }
        m_driver = std::make_unique<USBDriver>(m_protocols[0]);
        m_driver->setProtocol(m_protocols[1], 1);
        m_driver->setDirectPacketHandlerMode(&m_handler[0], 0);
        m_driver->setDirectPacketHandlerMode(&m_handler[1], 1);
    }

    void TearDown() override
    {
        m_driver.reset();
        sim::Bus::instance().reset();
    }

    CT<USBDevice>::Ptr plugAndFind(const sim::BridgeConfig& config)
    {
        m_bridge = sim::Bus::instance().plug(config, m_firmware);
        const auto devices = m_driver->getDevices(true);
        return devices.isEmpty() ? CT<USBDevice>::Ptr() : devices.first();
    }

    static std::shared_ptr<TestRequest> request(unsigned char code = 0x20)
    {
        return std::make_shared<TestRequest>(code);
    }

    static long closesOf(const std::vector<sim::Call>& calls, FT_HANDLE handle)
    {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const sim::Call& c) { return c.name == "FT_Close" && c.handle == handle; });
    }

    std::shared_ptr<ScriptedFirmware> m_firmware;
    std::shared_ptr<sim::Bridge> m_bridge;
    std::shared_ptr<USBPacketProtocol> m_protocols[2];
    RecordingHandler m_handler[2];
    std::unique_ptr<USBDriver> m_driver;
};

} // namespace

TEST_F(DriverTest, WithoutDeviceRequestsAreRefused)
{
    auto r = request();
    EXPECT_EQ(m_driver->performRequest(r, 0).getDescription(), QStringLiteral("No device is open"));
    EXPECT_EQ(m_driver->queueRequest(r, nullptr, 0).getDescription(), QStringLiteral("No device is open"));
    EXPECT_FALSE(r->wasHandled());
    EXPECT_TRUE(m_driver->isRequestQueueEmpty());
    m_driver->waitForRequestQueue();
    EXPECT_EQ(m_driver->getStatus().getState(), 1);
    EXPECT_FALSE(m_driver->isConnected());
    EXPECT_FALSE(m_driver->getConnectedDevice());

    // A driver built only to rescan and enumerate.
    USBDriver scanner;
    scanner.reScan();
    EXPECT_TRUE(scanner.getDevices(false).isEmpty());
    EXPECT_EQ(scanner.queueRequest(r, nullptr, 0).getDescription(), QStringLiteral("No device is open"));
}

TEST_F(DriverTest, OpensATwoChannelBridgeAndRoutesBySocketIndex)
{
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft2232h("KVBP01801"));
    ASSERT_TRUE(device);
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    EXPECT_TRUE(m_driver->isConnected());
    EXPECT_EQ(m_driver->getConnectedDevice(), device);
    EXPECT_EQ(m_driver->getStatus().getState(), 0);
    // Binding alone starts no worker.
    EXPECT_FALSE(m_protocols[0]->isRunning());
    EXPECT_EQ(m_driver->openDevice(device, 500000).getDescription(), QStringLiteral("Another device is already open"));

    // Socket 0 is the serial line (channel B), socket 1 the stream (A).
    m_firmware->setOnFrame(ScriptedFirmware::echoReply(2));
    auto command = std::make_shared<TestRequest>(0x30, Bytes{}, 2);
    ASSERT_TRUE(m_driver->queueRequest(command, nullptr, 0).isValid());
    m_driver->waitForRequestQueue();
    EXPECT_TRUE(command->getHandledResult().isValid());
    EXPECT_EQ(m_firmware->items().size(), 1u);

    m_driver->getProtocol(1)->getTargetSocket()->setBlockSize(256);
    m_bridge->fifo().enableCredits(256);
    Bytes stream;
    for (int i = 0; i < 4; ++i) {
        stream.insert(stream.end(), {0x07, 100});
        stream.insert(stream.end(), 100, static_cast<uint8_t>(i));
    }
    m_bridge->fifo().send(stream);
    m_driver->startAllProtocolThreads();
    ASSERT_TRUE(waitFor([&] { return m_handler[1].stream().size() == 4; }));
    EXPECT_EQ(m_handler[1].stream()[3], Bytes(100, 3));
    EXPECT_TRUE(m_handler[0].stream().empty());

    m_driver->closeDevice();
    EXPECT_FALSE(m_driver->isConnected());
    EXPECT_EQ(m_driver->getStatus().getState(), 1);
    EXPECT_FALSE(m_bridge->channel(0).isOpen());
    EXPECT_FALSE(m_bridge->channel(1).isOpen());
    EXPECT_FALSE(m_protocols[0]->isRunning());
    EXPECT_FALSE(m_protocols[1]->isRunning());

    // The protocols outlive the close and serve the next open.
    const auto again = m_driver->getDevices(true);
    ASSERT_EQ(again.size(), 1);
    ASSERT_TRUE(m_driver->openDevice(again.first(), 500000).isValid());
    auto second = std::make_shared<TestRequest>(0x30, Bytes{}, 2);
    EXPECT_TRUE(m_driver->performRequest(second, 0).isValid());
}

TEST_F(DriverTest, FailingSecondarySocketLeavesNoDevice)
{
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft2232h("KVBP01801"));
    ASSERT_TRUE(device);
    sim::Fault fault;
    fault.call = "FT_SetUSBParameters";
    fault.channel = sim::Bridge::ChannelA;
    sim::Bus::instance().injectFault(fault);
    const USBResult result = m_driver->openDevice(device, 500000);
    EXPECT_EQ(result.getDescription(), QStringLiteral("Communication error"));
    EXPECT_FALSE(m_driver->isConnected());
    for (const auto& socket : device->getSockets())
        EXPECT_FALSE(socket->isOpened());
    EXPECT_FALSE(m_bridge->channel(0).isOpen());
    EXPECT_FALSE(m_bridge->channel(1).isOpen());
    EXPECT_FALSE(m_protocols[0]->getTargetSocket());
}

TEST_F(DriverTest, SingleChannelDeviceBindsOnlyTheFirstUnit)
{
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(device);
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    EXPECT_TRUE(m_protocols[0]->getTargetSocket());
    EXPECT_FALSE(m_protocols[1]->getTargetSocket());
    m_driver->startAllProtocolThreads();
    EXPECT_TRUE(m_protocols[0]->isRunning());
    EXPECT_FALSE(m_protocols[1]->isRunning());
    // An index without a protocol is refused, not a crash.
    EXPECT_FALSE(m_driver->queueRequest(request(), nullptr, 5).isValid());
    EXPECT_FALSE(m_driver->getProtocol(5));
}

TEST_F(DriverTest, CloseDropsQueuedRequestsUnhandled)
{
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    m_firmware->setOnFrame(ScriptedFirmware::FrameFn()); // never answers
    std::vector<std::shared_ptr<TestRequest>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(request());
        ASSERT_TRUE(m_driver->queueRequest(requests.back(), nullptr, 0).isValid());
    }
    ASSERT_TRUE(waitFor([&] { return !m_firmware->items().empty(); }));
    EXPECT_FALSE(m_driver->isRequestQueueEmpty());
    m_driver->closeDevice();
    EXPECT_TRUE(m_driver->isRequestQueueEmpty());
    EXPECT_FALSE(requests[1]->wasHandled());
    EXPECT_FALSE(requests[2]->wasHandled());
    EXPECT_EQ(m_handler[0].handled().size(), requests[0]->wasHandled() ? 1u : 0u);
    EXPECT_FALSE(m_bridge->serial().isOpen());
}

// A stream handler that queues a follow-up command for every packet keeps
// doing so while the driver closes; none of them may wait in a protocol to
// be replayed on the next connection.
TEST_F(DriverTest, FollowUpsQueuedDuringCloseAreNotKeptForTheNextOpen)
{
    class FollowUpHandler : public RecordingHandler
    {
    public:
        USBDriver* driver = nullptr;
        void handleDataStream(int packetID, const CT<unsigned char>::Vector& data) override
        {
            RecordingHandler::handleDataStream(packetID, data);
            driver->queueRequest(std::make_shared<TestRequest>(0x40), nullptr, 0);
        }
    } followUps;
    // The workers stop before the handler goes away.
    struct Close
    {
        USBDriver* driver;
        ~Close() { driver->closeDevice(); }
    } close{m_driver.get()};
    followUps.setKeepStream(false);
    followUps.driver = m_driver.get();
    m_driver->setDirectPacketHandlerMode(&followUps, 1);

    sim::Bus::instance().setRecording(false);
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft2232h("KVBP01801"));
    ASSERT_TRUE(device);
    m_bridge->fifo().enableCredits(4096);
    Bytes stream;
    while (stream.size() < (2u << 20)) {
        stream.insert(stream.end(), {0x07, 64});
        stream.insert(stream.end(), 64, 0x5A);
    }
    m_bridge->fifo().send(stream);
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    m_driver->getProtocol(1)->getTargetSocket()->setBlockSize(4096);
    m_driver->startAllProtocolThreads();
    ASSERT_TRUE(waitFor([&] { return followUps.streamBytes() > 10000; }));

    m_driver->closeDevice();
    EXPECT_FALSE(m_protocols[1]->isRunning());
    EXPECT_TRUE(m_protocols[0]->isRequestQueueEmpty());
    EXPECT_TRUE(m_protocols[1]->isRequestQueueEmpty());
}

// A worker that does not end within the detach wait keeps its channel until
// it ends; the handle is then closed exactly once and never used afterwards.
TEST_F(DriverTest, CloseNeverPullsTheHandleFromUnderARunningWorker)
{
    class SlowStreamHandler : public USBIProtocol::IDirectStreamHandler
    {
    public:
        std::atomic<bool> entered{false};
        std::atomic<bool> sawOpenChannel{true};
        void handleSocket(CT<USBISocket>::Ptr socket) override
        {
            entered = true;
            QThread::msleep(150);
            // Still usable: the channel was not closed under us.
            if (!socket->isOpened())
                sawOpenChannel = false;
            socket->getInQCount();
        }
    } slow;
    // The worker ends before the handler goes away, also when a check fails
    // while it still holds on after a close.
    struct Close
    {
        USBDriver* driver;
        USBPacketProtocol* protocol;
        ~Close()
        {
            driver->closeDevice();
            waitFor([this] { return !protocol->isRunning(); });
        }
    } close{m_driver.get(), m_protocols[0].get()};

    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    m_protocols[0]->setDetachTimeout(20);
    m_protocols[0]->setDirectStreamHandlerMode(&slow);
    m_driver->startAllProtocolThreads();
    ASSERT_TRUE(waitFor([&] { return slow.entered.load(); }));
    const FT_HANDLE handle = m_bridge->serial().handle();
    m_driver->closeDevice();
    EXPECT_FALSE(m_driver->isConnected());

    ASSERT_TRUE(waitFor([&] { return !m_protocols[0]->isRunning(); }));
    EXPECT_TRUE(slow.sawOpenChannel.load());
    EXPECT_FALSE(m_bridge->serial().isOpen());
    const auto calls = sim::Bus::instance().calls();
    EXPECT_EQ(closesOf(calls, handle), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const sim::Call& c) { return c.status == FT_INVALID_HANDLE; }),
              0);
}

TEST_F(DriverTest, PushAndPopHandTheSocketOver)
{
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    m_driver->startAllProtocolThreads();
    auto other = std::make_shared<USBPacketProtocol>();
    RecordingHandler otherHandler;
    other->setDirectPacketHandlerMode(&otherHandler);
    m_driver->pushProtocol(other, 0);
    EXPECT_EQ(m_driver->getProtocol(0), other);
    EXPECT_FALSE(m_protocols[0]->getTargetSocket());
    EXPECT_TRUE(other->isRunning());
    auto r = request();
    ASSERT_TRUE(m_driver->queueRequest(r, nullptr, 0).isValid());
    m_driver->waitForRequestQueue();
    EXPECT_EQ(otherHandler.handled().size(), 1u);

    m_driver->popProtocol(0);
    EXPECT_EQ(m_driver->getProtocol(0), m_protocols[0]);
    EXPECT_FALSE(other->getTargetSocket());
    EXPECT_TRUE(m_bridge->serial().isOpen());
    EXPECT_TRUE(m_protocols[0]->isRunning());
    const std::size_t before = m_handler[0].handled().size();
    ASSERT_TRUE(m_driver->queueRequest(request(), nullptr, 0).isValid());
    m_driver->waitForRequestQueue();
    EXPECT_EQ(m_handler[0].handled().size(), before + 1);
    EXPECT_EQ(otherHandler.handled().size(), 1u);
}

// Several threads queue while the device streams on both channels and the
// driver closes and reopens: nothing may hang, crash or touch a dead handle.
TEST_F(DriverTest, StressQueueingWhileStreamingAndClosing)
{
    m_handler[0].setKeepStream(false);
    m_handler[1].setKeepStream(false);
    sim::Bus::instance().setRecording(false);
    m_firmware->setOnFrame([](sim::Channel& ch, const Item& item) {
        ch.send({0x07, 0x03, 1, 2, 3});
        ch.send(sim::PacketEncoder::reply(item.id, 0, {}));
    });
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft2232h("KVBP01801"));
    ASSERT_TRUE(device);
    m_bridge->fifo().enableCredits(4096);

    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        Bytes block;
        for (int i = 0; i < 16; ++i) {
            block.insert(block.end(), {0x07, 200});
            block.insert(block.end(), 200, static_cast<uint8_t>(i));
        }
        while (!stop) {
            if (m_bridge->fifo().waitForRoom(64 * 1024, std::chrono::milliseconds(2)))
                m_bridge->fifo().send(block);
        }
    });

    std::atomic<int> queued{0};
    for (int round = 0; round < 5; ++round) {
        const auto devices = m_driver->getDevices(true);
        ASSERT_EQ(devices.size(), 1) << "round " << round;
        ASSERT_TRUE(m_driver->openDevice(devices.first(), 500000).isValid()) << "round " << round;
        m_driver->getProtocol(1)->getTargetSocket()->setBlockSize(4096);
        m_driver->setSleepPeriod(50);
        m_driver->startAllProtocolThreads();

        std::vector<std::thread> queuers;
        std::vector<std::vector<std::shared_ptr<TestRequest>>> issued(4);
        for (int t = 0; t < 4; ++t) {
            queuers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    auto r = request(static_cast<unsigned char>(t));
                    issued[t].push_back(r);
                    if (m_driver->queueRequest(r, nullptr, 0).isValid())
                        ++queued;
                    if (i % 10 == 0)
                        QThread::usleep(300);
                }
            });
        }
        QThread::msleep(static_cast<unsigned long>(5 + round * 3));
        m_driver->closeDevice();
        for (auto& thread : queuers)
            thread.join();
        EXPECT_FALSE(m_driver->isConnected());
        EXPECT_TRUE(m_driver->isRequestQueueEmpty());
        EXPECT_FALSE(m_bridge->channel(0).isOpen());
        EXPECT_FALSE(m_bridge->channel(1).isOpen());
        // Requests that slipped in after the detach wait on the unbound
        // protocol; the next open must not replay them.
        m_protocols[0]->clearQueue();
        m_protocols[1]->clearQueue();
        for (const auto& list : issued) {
            for (const auto& r : list) {
                // Closing mid-traffic may fail a request (closed channel,
                // detached protocol, no reply in time), never silently.
                if (r->wasHandled() && !r->getHandledResult().isValid()) {
                    EXPECT_FALSE(r->getHandledResult().getDescription().isEmpty());
                }
            }
        }
    }
    stop = true;
    streamer.join();
    EXPECT_GT(queued.load(), 0);
    EXPECT_GT(m_handler[1].streamBytes(), 0u);
}

// A purge through the driver reaches the copy of the stream channel that the
// protocol reads: neither bytes it read ahead before the purge nor credit
// that purged bytes had used up outlive it, so the reader goes on with what
// the device sends next instead of stalling or serving purged data.
TEST_F(DriverTest, PurgeReachesTheStreamChannelTheProtocolReads)
{
    struct Case
    {
        const char* name;
        std::size_t sentBeforeRead; // first part of a 4096-byte block
        int read;                   // what the reader takes of it
        std::size_t sentAfterRead;  // the rest of the block, purged unread
    };
    const std::vector<Case> cases = {
        {"credit left over", 1000, 1000, 3096},
        {"bytes read ahead", 4096, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft2232h("KVBP01801"));
        ASSERT_TRUE(device);
        m_bridge->fifo().enableCredits(4096);
        ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
        const CT<USBISocket>::Ptr reader = m_driver->getProtocol(1)->getTargetSocket();
        ASSERT_TRUE(reader);
        ASSERT_NE(reader, device->getSocket(1));
        reader->setBlockSize(4096);

        EXPECT_EQ(reader->getInQCount(), 0); // grants the first block
        m_bridge->fifo().send(Bytes(c.sentBeforeRead, 0x11));
        Bytes first(static_cast<std::size_t>(c.read));
        reader->readRawBytes(first.data(), c.read);
        m_bridge->fifo().send(Bytes(c.sentAfterRead, 0x22));
        m_driver->clearBuffers();

        const Bytes next = {0x07, 0x02, 0xAB, 0xCD};
        m_bridge->fifo().send(next);
        ASSERT_EQ(reader->getInQCount(), static_cast<int>(next.size()));
        Bytes received(next.size());
        reader->readRawBytes(received.data(), static_cast<int>(received.size()));
        EXPECT_EQ(received, next);

        m_driver->closeDevice();
        m_bridge.reset();
        sim::Bus::instance().reset();
    }
}

// A request for a channel that the open device does not have could never be
// performed; queueing it is refused so that no wait on the queues hangs on it.
TEST_F(DriverTest, RequestForAChannelTheDeviceLacksIsRefused)
{
    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    auto r = request();
    EXPECT_FALSE(m_driver->queueRequest(r, nullptr, 1).isValid());
    EXPECT_FALSE(r->wasHandled());
    EXPECT_TRUE(m_protocols[1]->isRequestQueueEmpty());
    EXPECT_TRUE(m_driver->isRequestQueueEmpty());
}

namespace {

// Runs a wait on another thread; true when it returned within the time.
// A wait that does not is released with `release` before the thread is
// joined, so a failing test never hangs.
bool returnsWithin(const std::function<void()>& wait, const std::function<void()>& release,
                   int timeoutMs = 2000)
{
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        wait();
        returned = true;
    });
    const bool bounded = waitFor([&] { return returned.load(); }, timeoutMs);
    if (!bounded)
        release();
    waiter.join();
    return bounded;
}

} // namespace

// A request queued while stopThread stops the worker stays queued for the
// next start; no wait on the queue may hang on it meanwhile.
TEST_F(DriverTest, RequestLeftByAStoppedWorkerDoesNotHoldTheQueueWaits)
{
    // Marks the start of the worker's pause, which follows a read pass that
    // found nothing: the stop and the request are meant to land inside it.
    class PassMarker : public USBIProtocol::IDirectStreamHandler
    {
    public:
        std::atomic<int> passes{0};
        void handleSocket(CT<USBISocket>::Ptr) override { ++passes; }
    } marker;
    // The workers stop before the handler goes away.
    struct Close
    {
        USBDriver* driver;
        ~Close() { driver->closeDevice(); }
    } close{m_driver.get()};

    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    m_protocols[0]->setDirectStreamHandlerMode(&marker);
    m_protocols[0]->setSleepPeriod(1000 * 1000);

    // A thread held up for the whole pause misses it; the next round tries again.
    std::shared_ptr<TestRequest> r;
    for (int round = 0; round < 5 && !r; ++round) {
        const int before = marker.passes.load();
        m_driver->startAllProtocolThreads();
        ASSERT_TRUE(waitFor([&] { return marker.passes.load() > before; }));
        std::thread stopper([&] { m_protocols[0]->stopThread(); });
        auto queued = request();
        ASSERT_TRUE(m_driver->queueRequest(queued, nullptr, 0).isValid());
        stopper.join();
        if (!m_protocols[0]->isRunning() && !queued->wasHandled())
            r = queued;
        else
            ASSERT_TRUE(waitFor([&] { return queued->wasHandled(); }, 5000));
    }
    ASSERT_TRUE(r) << "no round put the request inside the stopping worker's pause";
    EXPECT_FALSE(m_protocols[0]->isRequestQueueEmpty());

    const auto release = [&] { m_protocols[0]->clearQueue(); };
    EXPECT_TRUE(m_driver->isRequestQueueEmpty());
    EXPECT_TRUE(returnsWithin([&] { m_driver->waitForRequestQueue(); }, release));
    EXPECT_TRUE(returnsWithin([&] { m_protocols[0]->waitForRequestQueue(); }, release));

    // The next start performs it.
    m_protocols[0]->setSleepPeriod(200);
    m_driver->startAllProtocolThreads();
    EXPECT_TRUE(waitFor([&] { return r->wasHandled(); }));
}

// A close whose detach wait ran out leaves the channel to the worker still
// using it; opening the same device object again meanwhile fails, and must
// not close that channel under the worker.
TEST_F(DriverTest, FailedReopenLeavesTheChannelToTheWorkerStillUsingIt)
{
    class SlowStreamHandler : public USBIProtocol::IDirectStreamHandler
    {
    public:
        std::atomic<bool> entered{false};
        std::atomic<bool> sawOpenChannel{true};
        void handleSocket(CT<USBISocket>::Ptr socket) override
        {
            if (entered.exchange(true))
                return;
            QThread::msleep(300);
            if (!socket->isOpened())
                sawOpenChannel = false;
            socket->getInQCount();
        }
    } slow;
    // The worker ends before the handler goes away, also when a check fails
    // while it still holds on after a close.
    struct Close
    {
        USBDriver* driver;
        USBPacketProtocol* protocol;
        ~Close()
        {
            driver->closeDevice();
            waitFor([this] { return !protocol->isRunning(); });
        }
    } close{m_driver.get(), m_protocols[0].get()};

    CT<USBDevice>::Ptr device = plugAndFind(sim::BridgeConfig::ft232r("KVBP00501"));
    ASSERT_TRUE(m_driver->openDevice(device, 500000).isValid());
    m_protocols[0]->setDetachTimeout(20);
    m_protocols[0]->setDirectStreamHandlerMode(&slow);
    m_driver->startAllProtocolThreads();
    ASSERT_TRUE(waitFor([&] { return slow.entered.load(); }));
    const FT_HANDLE handle = m_bridge->serial().handle();
    m_driver->closeDevice();
    ASSERT_TRUE(m_protocols[0]->isRunning());

    EXPECT_EQ(m_driver->openDevice(device, 500000).getDescription(), QStringLiteral("Device already open"));
    EXPECT_FALSE(m_driver->isConnected());
    EXPECT_TRUE(m_bridge->serial().isOpen());

    ASSERT_TRUE(waitFor([&] { return !m_protocols[0]->isRunning(); }));
    EXPECT_TRUE(slow.sawOpenChannel.load());
    EXPECT_FALSE(m_bridge->serial().isOpen());
    const auto calls = sim::Bus::instance().calls();
    EXPECT_EQ(closesOf(calls, handle), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const sim::Call& c) { return c.status == FT_INVALID_HANDLE; }),
              0);
    // Once the worker has let go, the device opens again.
    EXPECT_TRUE(m_driver->openDevice(device, 500000).isValid());
}
