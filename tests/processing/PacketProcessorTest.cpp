#include "OrvelDriverCalculationException.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverThreadContext.h"
#include "ProcessingFakes.h"
#include "TestThreadCreation.h"
#include "TestThread.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace {

// Writes down what every step it evaluates holds: "c<camera>=<time stamp>"
// per scan and "p<key>=<value><+ or - for the flag>" per PD channel. Throws
// at step failAt.
class StepRecorder : public OrvelDriverICalculationNode
{
public:
    explicit StepRecorder(int failAt = 0)
        : m_failAt(failAt)
    {}

    USBResult applyCameraInfo(const OrvelDriverIDocumentView&) override { return USBResult(); }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override { return USBResult(); }
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override
    {
        if (int(steps.size()) + 1 == m_failAt)
            throw OrvelDriverCalculationException(QStringLiteral("Step %1 failed.").arg(m_failAt));
        QStringList step;
        for (auto packet = context.packets.constBegin(); packet != context.packets.constEnd(); ++packet)
            step << QStringLiteral("c%1=%2").arg(packet.key()).arg(packet->getTimestamp());
        for (auto value = context.pdValues.constBegin(); value != context.pdValues.constEnd(); ++value)
            step << QStringLiteral("p%1=%2%3")
                        .arg(value.key())
                        .arg(value.value())
                        .arg(context.pdFlags.value(value.key(), false) ? '+' : '-');
        steps.push_back(step.join(QLatin1Char(' ')).toStdString());
        ++evaluated;
        return OrvelDriverCalculationResult(realVector({1.0}));
    }
    DerivativeInfo getDerivativeInfo() const override { return UsesCameraData; }
    QSet<int> getReferencedCalculationIndices() const override { return {}; }
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView&) const override { return {1}; }

    mutable std::vector<std::string> steps;
    // For a test thread that watches the loop's progress.
    mutable std::atomic<int> evaluated{0};

private:
    int m_failAt;
};

// One delivery: a camera scan or a PD value, numbered in its device's order;
// odd PD values come with the flag set, even ones without.
struct Delivery
{
    char kind;  // 'c' camera, 'p' PD channel
    int device; // camera number or PD entry key
    int n;
};

void deliver(OrvelDriverPacketProcessor& processor, const Delivery& d)
{
    if (d.kind == 'c')
        processor.onNewCameraDataStreamPacket(
            d.device, OrvelDriverMeasurementPacket(d.n, QVector<double>{double(d.n)}, 0));
    else
        processor.onNewPDDataStreamPacket(d.device, double(d.n), d.n % 2 == 1);
}

const QString s_advice = QStringLiteral("\nCheck the camera settings and connections.\nTry resetting the "
                                        "devices, when the measurement fails repeatedly.");

// A processor of its own for one row of a table: a fake document of the
// given devices ('c' and a camera number, 'p' and a PD entry key) with one
// calculation that records every step, prepared for a run.
struct TableRun
{
    TableRun(const std::vector<std::pair<char, int>>& devices, int minimumScanTimeout, int timeout)
        : recorder(std::make_shared<StepRecorder>())
    {
        for (const auto& [kind, number] : devices) {
            if (kind == 'c')
                view.cameras.insert(number, FakeCamera());
            else
                view.pdChannels[number / 10].insert(number % 10);
        }
        view.minimumScanTimeout = minimumScanTimeout;
        processor.setThreadContext(&context);
        processor.setTimeout(timeout);
        OrvelDriverCalculation calculation(recorder, QStringLiteral("pairs"));
        calculation.setValidPixelCount(1);
        processor.addCalculation(calculation);
        processor.initRun(&view);
    }

    std::string result() const { return processor.getResult().getDescription().toStdString(); }

    FakeDocumentView view;
    OrvelDriverThreadContext context;
    OrvelDriverPacketProcessor processor;
    std::shared_ptr<StepRecorder> recorder;
};

class PacketProcessorTest : public ::testing::Test
{
protected:
    PacketProcessorTest() { processor.setThreadContext(&context); }

    void addCamera(int number) { view.cameras.insert(number, FakeCamera()); }

    std::shared_ptr<StepRecorder> addRecorder(int failAt = 0, bool keepScans = false)
    {
        auto recorder = std::make_shared<StepRecorder>(failAt);
        OrvelDriverCalculation calculation(recorder,
                                           QStringLiteral("calc%1").arg(processor.getCalculations().count()),
                                           OrvelDriverCalculation::GatingInfo(), keepScans);
        calculation.setValidPixelCount(1);
        processor.addCalculation(calculation);
        return recorder;
    }

    // Prepares a run and starts the loop on a thread of its own; the test
    // waits for it with a bound.
    std::unique_ptr<TestThread> startRun(int scanCount)
    {
        processor.initRun(&view);
        return std::make_unique<TestThread>([this, scanCount] { processor.runInline(scanCount); });
    }

    QString resultText() const { return processor.getResult().getDescription(); }

    FakeDocumentView view;
    OrvelDriverThreadContext context;
    OrvelDriverPacketProcessor processor;
};

struct PairingCase
{
    const char* name;
    QVector<int> cameras;
    QMap<int, QSet<int>> pdChannels;
    int scanCount;
    std::vector<Delivery> deliveries;
    std::vector<std::string> steps;
};

} // namespace

TEST_F(PacketProcessorTest, PairsItemsByArrival)
{
    const std::vector<PairingCase> cases = {
        {"one camera, one PD channel: C1 C2 P1 P2 C3 P3",
         {1},
         {{1, {0}}},
         3,
         {{'c', 1, 1}, {'c', 1, 2}, {'p', 10, 1}, {'p', 10, 2}, {'c', 1, 3}, {'p', 10, 3}},
         {"c1=1 p10=1+", "c1=2 p10=2-", "c1=3 p10=3+"}},
        {"two cameras and both channels of PD 2, in any order",
         {1, 2},
         {{2, {0, 1}}},
         2,
         {{'p', 20, 1},
          {'p', 21, 1},
          {'c', 2, 1},
          {'c', 1, 1},
          {'c', 1, 2},
          {'c', 2, 2},
          {'p', 21, 2},
          {'p', 20, 2}},
         {"c1=1 c2=1 p20=1+ p21=1+", "c1=2 c2=2 p20=2- p21=2-"}},
        {"only the second channel of PD 3 is queued",
         {1},
         {{3, {1}}},
         1,
         {{'c', 1, 1}, {'p', 31, 1}},
         {"c1=1 p31=1+"}},
        {"deliveries after the last step are dropped",
         {1},
         {},
         2,
         {{'c', 1, 1}, {'c', 1, 2}, {'c', 1, 3}},
         {"c1=1", "c1=2"}},
        {"a camera the document does not know joins the steps",
         {1},
         {},
         2,
         {{'c', 7, 1}, {'c', 1, 1}, {'c', 1, 2}, {'c', 7, 2}},
         {"c1=1 c7=1", "c1=2 c7=2"}},
        {"no scans to take", {1}, {}, 0, {{'c', 1, 1}}, {}},
    };
    for (const PairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<char, int>> devices;
        for (int number : c.cameras)
            devices.emplace_back('c', number);
        for (auto pd = c.pdChannels.cbegin(); pd != c.pdChannels.cend(); ++pd) {
            for (int channel : pd.value())
                devices.emplace_back('p', pd.key() * 10 + channel);
        }
        TableRun table(devices, 0, 4000);
        // One producer, so the deliveries arrive in the table's order.
        TestThread producer([&] {
            for (const Delivery& d : c.deliveries)
                deliver(table.processor, d);
        });
        TestThread loop([&] { table.processor.runInline(c.scanCount); });
        ASSERT_TRUE(loop.finishedWithin(s_soon));
        EXPECT_TRUE(producer.finishedWithin(s_soon)) << "a delivery after the run is dropped at once";
        EXPECT_TRUE(table.processor.getResult().isValid()) << table.result();
        EXPECT_EQ(table.recorder->steps, c.steps);
        EXPECT_EQ(table.view.runsCompleted, 1);
    }
}

namespace {
// Writes down how a run drives it.
class CustomRecorder : public OrvelDriverICustomCalculation
{
public:
    void update(const OrvelDriverIDocumentView&) override {}
    void init(int scanCount) override { calls << QStringLiteral("init %1").arg(scanCount); }
    bool processMeasurement(OrvelDriverCalculationContext& context, QString&, int index) override
    {
        calls
            << QStringLiteral("step %1 of index %2").arg(context.packets.value(1).getTimestamp()).arg(index);
        return true;
    }
    void finalise(bool aborted) override { calls << (aborted ? "aborted" : "completed"); }

    QStringList calls;
};
} // namespace

TEST_F(PacketProcessorTest, CalculationErrorEndsTheRunAfterTheWholeListRanThatStep)
{
    addCamera(1);
    auto failing = addRecorder(7);
    auto following = addRecorder(0, true);
    auto custom = std::make_shared<CustomRecorder>();
    processor.addCustomCalculation(custom);
    auto run = startRun(10);
    TestThread producer([&] {
        for (int n = 1; n <= 10; ++n)
            deliver(processor, {'c', 1, n});
    });
    ASSERT_TRUE(run->finishedWithin(s_soon));
    EXPECT_TRUE(producer.finishedWithin(s_soon));

    EXPECT_EQ(failing->steps.size(), 6u);
    EXPECT_EQ(following->steps.size(), 7u) << "the rest of the list still runs in the failing step";
    ASSERT_EQ(custom->calls.count(), 9) << custom->calls.join(", ").toStdString();
    EXPECT_EQ(custom->calls.first(), "init 10");
    EXPECT_EQ(custom->calls.at(7), "step 7 of index 0");
    EXPECT_EQ(custom->calls.last(), "aborted");
    EXPECT_EQ(resultText(), "Step 7 failed." + s_advice);
    for (const OrvelDriverCalculation& calculation : processor.getCalculations())
        EXPECT_FALSE(calculation.getResult().isValid()) << "finalised as aborted";
    EXPECT_EQ(processor.getMaxKeptScanCount(), 10);
    EXPECT_EQ(view.runsCompleted, 1);
}

TEST_F(PacketProcessorTest, TimeOutMessageStatesTheSecondsWaited)
{
    struct Case
    {
        int timeout;
        int minimum;
        const char* seconds;
    };
    addCamera(1);
    addRecorder();
    // The document's minimum for the run's scan time wins over a shorter
    // time-out.
    for (const Case& c : {Case{1000, 0, "1"}, Case{100, 300, "0.3"}}) {
        SCOPED_TRACE(c.seconds);
        view.minimumScanTimeout = c.minimum;
        processor.setTimeout(c.timeout);
        QElapsedTimer waited;
        waited.start();
        auto run = startRun(1);
        ASSERT_TRUE(run->finishedWithin(s_soon));
        EXPECT_GE(waited.elapsed(), std::max(c.timeout, c.minimum));
        EXPECT_EQ(
            resultText(),
            QStringLiteral("Measurement encountered a time-out (waited longer than %1 s).").arg(c.seconds)
                + s_advice);
    }
}

// A PD streaming on while the camera has stopped neither keeps the run alive
// nor fills memory.
TEST_F(PacketProcessorTest, DeviceDeliveringAloneDoesNotKeepTheRunAlive)
{
    addCamera(1);
    view.pdChannels.insert(1, {0});
    addRecorder();
    std::atomic<bool> stop{false};
    auto streamPD = [&](std::chrono::milliseconds pause) {
        return std::make_unique<TestThread>([&, pause] {
            for (int n = 1; !stop; ++n) {
                deliver(processor, {'p', 10, n});
                std::this_thread::sleep_for(pause);
            }
        });
    };

    // With a time-out: no step completes in it.
    processor.setTimeout(300);
    {
        auto run = startRun(5);
        auto pd = streamPD(5ms);
        EXPECT_TRUE(run->finishedWithin(s_soon));
        stop = true;
    }
    EXPECT_EQ(resultText(), "Measurement encountered a time-out (waited longer than 0.3 s)." + s_advice);

    // Without a limit: the queue has a bound.
    stop = false;
    processor.setTimeout(-1);
    {
        auto run = startRun(5);
        auto pd = streamPD(0ms);
        EXPECT_TRUE(run->finishedWithin(s_soon));
        stop = true;
    }
    EXPECT_EQ(resultText(),
              "Values of PD 1 channel 1 arrive without matching data of the other devices." + s_advice);
}

// A PD module that delivers half as fast as the camera falls more than the
// item bound behind, its queue empty every time its value is used: it still
// delivers, so it has not lost step, and the run pairs every scan.
TEST_F(PacketProcessorTest, ADeviceFarBehindThatStillDeliversHasNotLostStep)
{
    addCamera(1);
    view.pdChannels.insert(1, {0});
    view.minimumScanTimeout = 10000;
    auto recorder = addRecorder();
    processor.setTimeout(-1);
    const int scans = 2 * OrvelDriverPacketProcessor::s_maxQueuedItems + 100;
    {
        auto run = startRun(scans);
        int values = 0;
        for (int n = 1; n <= scans; ++n) {
            deliver(processor, {'c', 1, n});
            if (n % 2 == 0)
                deliver(processor, {'p', 10, ++values});
        }
        while (values < scans)
            deliver(processor, {'p', 10, ++values});
        ASSERT_TRUE(run->finishedWithin(s_soon));
    }
    EXPECT_TRUE(processor.getResult().isValid()) << resultText().toStdString();
    ASSERT_EQ(recorder->steps.size(), std::size_t(scans));
    EXPECT_EQ(recorder->steps.back(),
              QStringLiteral("c1=%1 p10=%1%2").arg(scans).arg(scans % 2 ? '+' : '-').toStdString());
}

// A camera far behind the others, a PD channel or a second camera, goes on
// delivering: its backlog waits upstream (its triggers in the camera, its
// streams in the bridge), so the library holds nothing of it each time its
// scan is used, and the others hold more than the item bound. It is behind,
// not out of step, and every step pairs the n-th items. (A generous minimum:
// a loaded machine may hold the loop up, and what is at stake is the count.)
TEST_F(PacketProcessorTest, ACameraFarBehindThatStillDeliversHasNotLostStep)
{
    struct Case
    {
        const char* name;
        char kind; // the device ahead: 'c' camera 2, 'p' PD 1 channel 1
        int device;
        const char* lastStep;
    };
    const int steps = 10000;
    for (const Case& c : {Case{"a PD channel ahead", 'p', 10, "c1=10000 p10=10000-"},
                          Case{"a second camera ahead", 'c', 2, "c1=10000 c2=10000"}}) {
        SCOPED_TRACE(c.name);
        TableRun table({{'c', 1}, {c.kind, c.device}}, 10000, 4000);
        TestThread loop([&] { table.processor.runInline(steps); });
        // The other device delivers two items for each of the camera's until
        // it has delivered them all; the camera then catches up.
        TestThread producer([&] {
            int ahead = 0;
            for (int n = 1; n <= steps; ++n) {
                for (int k = 0; k < 2 && ahead < steps; ++k)
                    deliver(table.processor, {c.kind, c.device, ++ahead});
                deliver(table.processor, {'c', 1, n});
            }
        });
        ASSERT_TRUE(loop.finishedWithin(s_soon));
        ASSERT_TRUE(producer.finishedWithin(s_soon));
        EXPECT_TRUE(table.processor.getResult().isValid()) << table.result();
        ASSERT_EQ(table.recorder->steps.size(), std::size_t(steps));
        EXPECT_EQ(table.recorder->steps.back(), c.lastStep);
    }
}

// The same while the cameras' own scans wait in the library: a camera's
// consumer holds a stream back, or lags so far that raw streams pile up. A
// camera far behind a PD channel or a camera whose streams pile up, and the
// same slow consumers with the devices in step, complete every step,
// correctly paired.
//
// Device time runs in ticks; a device delivers an item every `period` ticks
// until it has delivered one per step, each item numbered in its device's
// order (its trigger). A camera's stream is on its way (queued) from the tick
// it arrives until its consumer hands it on; the consumer hands on one stream
// every `handOnEvery` ticks, keeping the newest `keep` back until the devices
// have stopped.
TEST_F(PacketProcessorTest, CamerasFarBehindOrWithSlowConsumersCompleteEveryStep)
{
    struct Device
    {
        char kind;  // 'c' camera, 'p' PD channel
        int number; // camera number or PD entry key
        int period; // ticks between its items
        int handOnEvery = 1;
        int keep = 0;
    };
    struct Case
    {
        const char* name;
        std::vector<Device> devices;
        int minimumScanTimeout;
        const char* lastStep;
    };
    const int steps = 10000;
    // Far behind: see ACameraFarBehindThatStillDeliversHasNotLostStep for
    // the minimum.
    for (const Case& c : {
             Case{"camera at half the PD's rate, holding one stream back",
                  {{'c', 1, 2, 1, 1}, {'p', 10, 1}}, 10000, "c1=10000 p10=10000-"},
             Case{"camera at half the rate of a camera whose raw streams pile up",
                  {{'c', 1, 2}, {'c', 2, 1, 4}}, 10000, "c1=10000 c2=10000"},
             Case{"camera in step with the PD, its consumer at half speed",
                  {{'c', 1, 1, 2}, {'p', 10, 1}}, 300, "c1=10000 p10=10000-"},
             Case{"two cameras in step, the second's consumer at half speed",
                  {{'c', 1, 1}, {'c', 2, 1, 2}}, 300, "c1=10000 c2=10000"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<char, int>> devices;
        int ticks = 0;
        for (const Device& d : c.devices) {
            devices.emplace_back(d.kind, d.number);
            ticks = std::max(ticks, steps * d.period);
        }
        TableRun table(devices, c.minimumScanTimeout, 4000);
        TestThread loop([&] { table.processor.runInline(steps); });
        TestThread producer([&] {
            std::vector<std::deque<int>> onTheirWay(c.devices.size());
            std::vector<int> produced(c.devices.size(), 0);
            auto handOn = [&](std::size_t i) {
                deliver(table.processor, {'c', c.devices[i].number, onTheirWay[i].front()});
                onTheirWay[i].pop_front();
                table.processor.onCameraStreamDone(c.devices[i].number);
            };
            for (int tick = 1; tick <= ticks; ++tick) {
                for (std::size_t i = 0; i < c.devices.size(); ++i) {
                    const Device& d = c.devices[i];
                    const bool produces = tick % d.period == 0 && produced[i] < steps;
                    if (d.kind == 'p') {
                        if (produces)
                            deliver(table.processor, {'p', d.number, ++produced[i]});
                        continue;
                    }
                    if (produces) {
                        table.processor.onCameraStreamQueued(d.number);
                        onTheirWay[i].push_back(++produced[i]);
                    }
                    if (tick % d.handOnEvery == 0 && int(onTheirWay[i].size()) > d.keep)
                        handOn(i);
                }
            }
            for (std::size_t i = 0; i < c.devices.size(); ++i) {
                while (!onTheirWay[i].empty())
                    handOn(i);
            }
        });
        ASSERT_TRUE(loop.finishedWithin(s_soon));
        ASSERT_TRUE(producer.finishedWithin(s_soon));
        EXPECT_TRUE(table.processor.getResult().isValid()) << table.result();
        ASSERT_EQ(table.recorder->steps.size(), std::size_t(steps));
        EXPECT_EQ(table.recorder->steps.back(), c.lastStep);
    }
}

// A camera that stops delivering while another device streams on has lost
// step once the other holds more than the item bound and the camera has
// been silent for longer than the minimum scan time-out, not before. No
// time-out is set: only the lost-step check ends the run, naming the device
// that streams on.
TEST_F(PacketProcessorTest, ACameraThatFallsSilentWhileAnotherDeviceStreamsOnHasLostStep)
{
    struct Case
    {
        const char* name;
        char kind; // the device that streams on: 'c' camera 2, 'p' PD 1 channel 1
        int device;
        const char* message;
    };
    const int inStep = 100;
    const int minimum = 300;
    for (const Case& c : {Case{"a PD channel streams on", 'p', 10,
                               "Values of PD 1 channel 1 arrive without matching data of the other devices."},
                          Case{"a second camera streams on", 'c', 2,
                               "Scans of camera 2 arrive without matching data of the other devices."}}) {
        SCOPED_TRACE(c.name);
        TableRun table({{'c', 1}, {c.kind, c.device}}, minimum, -1);
        QElapsedTimer clock;
        clock.start();
        std::atomic<qint64> silentFromMs{-1};
        std::atomic<qint64> endedMs{-1};
        TestThread loop([&] {
            table.processor.runInline(1000000);
            endedMs = clock.elapsed();
        });
        std::atomic<bool> stop{false};
        TestThread producer([&] {
            for (int n = 1; n <= inStep; ++n) {
                deliver(table.processor, {c.kind, c.device, n});
                deliver(table.processor, {'c', 1, n});
            }
            silentFromMs = clock.elapsed();
            // Past the bound at once, then on at a gentler pace.
            const int burst = inStep + 2 * OrvelDriverPacketProcessor::s_maxQueuedItems;
            for (int n = inStep + 1; !stop; ++n) {
                deliver(table.processor, {c.kind, c.device, n});
                if (n > burst)
                    std::this_thread::sleep_for(100us);
            }
        });
        const bool ended = loop.finishedWithin(s_soon);
        stop = true;
        ASSERT_TRUE(ended);
        ASSERT_TRUE(producer.finishedWithin(s_soon));
        EXPECT_GE(endedMs - silentFromMs, minimum) << "the camera was not silent for long";
        EXPECT_EQ(table.result(), (c.message + s_advice).toStdString());
        EXPECT_EQ(table.recorder->steps.size(), std::size_t(inStep));
    }
}

TEST_F(PacketProcessorTest, DeviceErrorEndsAWaitingRunPromptly)
{
    addCamera(1);
    // No limit (its minimum does not apply then), and a time-out far longer
    // than the bound the test waits with.
    for (const int timeout : {-1, 600000}) {
        SCOPED_TRACE(timeout);
        view.minimumScanTimeout = 50;
        processor.setTimeout(timeout);
        auto run = startRun(3);
        EXPECT_FALSE(run->finishedWithin(s_while)) << "no item is no time-out here";
        context.addError(USBResult(QStringLiteral("Camera 1 stopped."), USBResult::Error));
        ASSERT_TRUE(run->finishedWithin(s_soon));
        EXPECT_EQ(resultText(), "Camera 1 stopped." + s_advice);
    }
}

namespace {
class RecordingCallback : public OrvelDriverPacketProcessor::ICallback
{
public:
    void completed(const USBResult& result) override
    {
        results.push_back(result);
        threads.push_back(std::this_thread::get_id());
        done.store(true, std::memory_order_release);
    }
    void progressChanged(const QMap<int, int>& cameraProgress, const QMap<int, int>& pdProgress) override
    {
        progress.push_back(cameraProgress.value(1) * 100 + pdProgress.value(11));
    }

    std::vector<USBResult> results;
    std::vector<std::thread::id> threads;
    std::vector<int> progress;
    // What the test waits for before it reads the rest: the run's end as the
    // callback reports it, an ordering every checker can see.
    std::atomic<bool> done{false};
};
} // namespace

TEST_F(PacketProcessorTest, ThreadedRunReportsProgressAndCompletionOnItsThread)
{
    addCamera(1);
    view.pdChannels.insert(1, {1});
    auto recorder = addRecorder();
    processor.setProgessTrackingEnabled(true);
    RecordingCallback callback;
    processor.initRun(&view);
    processor.runOnThread(2, &callback);
    TestThread producer([&] {
        for (const Delivery& d :
             {Delivery{'c', 1, 1}, Delivery{'p', 11, 1}, Delivery{'p', 11, 2}, Delivery{'c', 1, 2}})
            deliver(processor, d);
    });
    ASSERT_TRUE(waitUntil([&] { return callback.done.load(std::memory_order_acquire); }));
    EXPECT_TRUE(producer.finishedWithin(s_soon));

    EXPECT_EQ(callback.progress, (std::vector<int>{100, 101, 102, 202}));
    ASSERT_EQ(callback.results.size(), 1u);
    EXPECT_TRUE(callback.results[0].isValid());
    EXPECT_NE(callback.threads[0], std::this_thread::get_id());
    EXPECT_EQ(recorder->steps, (std::vector<std::string>{"c1=1 p11=1+", "c1=2 p11=2-"}));
    EXPECT_EQ(processor.getCalculationResults().value(0).getData(), realVector({1.0}));
    EXPECT_EQ(view.runsCompleted, 1);
}

// A processor thread the system cannot create (its resources ran out)
// leaves the run to the caller's thread: it is processed, ends and is
// reported there, and the next run starts.
TEST_F(PacketProcessorTest, AThreadedRunWhoseThreadCannotStartRunsOnTheCallersThread)
{
    addCamera(1);
    auto recorder = addRecorder();
    RecordingCallback callback;
    processor.initRun(&view);
    TestThread producer([&] { deliver(processor, {'c', 1, 1}); });
    {
        ThreadCreationFails noThreads;
        processor.runOnThread(1, &callback);
    }
    ASSERT_TRUE(waitUntil([&] { return callback.done.load(std::memory_order_acquire); }));
    ASSERT_EQ(callback.results.size(), 1u);
    EXPECT_TRUE(callback.results[0].isValid()) << callback.results[0].getDescription().toStdString();
    EXPECT_EQ(callback.threads[0], std::this_thread::get_id());
    EXPECT_EQ(recorder->steps.size(), 1u);
    EXPECT_FALSE(processor.isRunInProgress());
    EXPECT_TRUE(processor.initRun(&view)) << "the next run is refused";
}

namespace {
// Finds no memory for its result in the second step it evaluates, once.
class OutOfMemoryInSecondStep : public StepRecorder
{
public:
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override
    {
        if (steps.size() == 1 && !m_failed.exchange(true))
            throw std::bad_alloc();
        return StepRecorder::evaluate(context);
    }

private:
    mutable std::atomic<bool> m_failed{false};
};
} // namespace

// An allocation that fails in a step ends the run as a device error does,
// with the out-of-memory error alone, also on the processor's own thread,
// where nothing else would catch it; the next run goes on as usual.
TEST_F(PacketProcessorTest, AnAllocationThatFailsInAStepFailsOnlyTheRun)
{
    addCamera(1);
    auto recorder = std::make_shared<OutOfMemoryInSecondStep>();
    OrvelDriverCalculation calculation(recorder, QStringLiteral("calc"));
    calculation.setValidPixelCount(1);
    processor.addCalculation(calculation);
    RecordingCallback callback;
    processor.initRun(&view);
    processor.runOnThread(3, &callback);
    {
        TestThread producer([&] {
            for (int n = 1; n <= 3; ++n)
                deliver(processor, {'c', 1, n});
        });
        ASSERT_TRUE(waitUntil([&] { return callback.done.load(std::memory_order_acquire); }));
        EXPECT_TRUE(producer.finishedWithin(s_soon));
    }
    ASSERT_EQ(callback.results.size(), 1u);
    EXPECT_EQ(callback.results[0].getDescription().toStdString(), "Out of memory.");
    EXPECT_EQ(recorder->steps.size(), 1u);
    EXPECT_FALSE(processor.getCalculationResults().value(0).isValid()) << "finalised as aborted";
    EXPECT_EQ(view.runsCompleted, 1);

    auto run = startRun(3);
    for (int n = 1; n <= 3; ++n)
        deliver(processor, {'c', 1, n});
    ASSERT_TRUE(run->finishedWithin(s_soon));
    EXPECT_TRUE(processor.getResult().isValid()) << resultText().toStdString();
    EXPECT_EQ(recorder->steps.size(), 4u);
    EXPECT_EQ(view.runsCompleted, 2);
}

TEST_F(PacketProcessorTest, DestroyingTheProcessorMidRunEndsAndJoinsItsThread)
{
    addCamera(1);
    auto recorder = addRecorder();
    RecordingCallback callback;
    auto owned = std::make_unique<OrvelDriverPacketProcessor>();
    owned->setThreadContext(&context);
    owned->setTimeout(-1);
    owned->addCalculation(processor.getCalculations().at(0));
    owned->initRun(&view);
    owned->runOnThread(5, &callback);
    deliver(*owned, {'c', 1, 1});
    ASSERT_TRUE(waitUntil([&] { return recorder->evaluated == 1; }));

    // The loop now waits for the next scan without limit.
    TestThread destroy([&] { owned.reset(); });
    ASSERT_TRUE(destroy.finishedWithin(s_soon));
    EXPECT_TRUE(callback.results.empty()) << "the owner is going away";
    EXPECT_EQ(view.runsCompleted, 0);
}

TEST_F(PacketProcessorTest, ValidationStopsAtTheFirstFailingCalculation)
{
    QString message;
    EXPECT_TRUE(processor.validateCalculations(view, message)) << "an empty list is valid";

    addRecorder();
    processor.addCalculation(
        OrvelDriverCalculation(std::make_shared<FakeReferenceLeaf>(0), QStringLiteral("blind")));
    processor.addCalculation(
        OrvelDriverCalculation(std::make_shared<FakeReferenceLeaf>(0), QStringLiteral("later")));
    EXPECT_FALSE(processor.validateCalculations(view, message));
    EXPECT_EQ(message, QStringLiteral("Calculation \"blind\" does not use any camera data."));
}

// A run uses up its preparation: the hand-off it opened is closed at its
// end, so a second run without initRun would wait for items that can never
// come.
TEST_F(PacketProcessorTest, ASecondRunWithoutPreparationEndsAtOnceWithAnError)
{
    addCamera(1);
    auto recorder = addRecorder();
    processor.setTimeout(-1);
    {
        auto run = startRun(1);
        deliver(processor, {'c', 1, 1});
        ASSERT_TRUE(run->finishedWithin(s_soon));
    }
    ASSERT_TRUE(processor.getResult().isValid());

    TestThread again([&] { processor.runInline(1); });
    ASSERT_TRUE(again.finishedWithin(s_soon));
    EXPECT_EQ(resultText(),
              "The measurement was not prepared: each run needs its own preparation." + s_advice);
    EXPECT_EQ(recorder->steps.size(), 1u);
    EXPECT_FALSE(processor.isRunInProgress());
}

namespace {
// Prepares and starts the next threaded run from inside completed, until
// `runs` runs have reported.
class RestartingCallback : public OrvelDriverPacketProcessor::ICallback
{
public:
    RestartingCallback(OrvelDriverPacketProcessor& processor, FakeDocumentView& view, int runs)
        : m_processor(processor)
        , m_view(view)
        , m_runs(runs)
    {}

    void completed(const USBResult& result) override
    {
        if (result.isValid())
            ++valid;
        if (++reported < m_runs) {
            m_processor.initRun(&m_view);
            m_processor.runOnThread(1, this);
        }
        // Last: the test may let this object go from here on.
        ++left;
    }
    void progressChanged(const QMap<int, int>&, const QMap<int, int>&) override {}

    std::atomic<int> valid{0};
    std::atomic<int> reported{0};
    std::atomic<int> left{0};

private:
    OrvelDriverPacketProcessor& m_processor;
    FakeDocumentView& m_view;
    const int m_runs;
};
} // namespace

TEST_F(PacketProcessorTest, TheNextThreadedRunStartsFromInsideTheCompletionReport)
{
    addCamera(1);
    auto recorder = addRecorder();
    processor.setTimeout(-1);
    const int runs = 30;
    RestartingCallback callback(processor, view, runs);
    processor.initRun(&view);
    processor.runOnThread(1, &callback);
    std::atomic<bool> stop{false};
    TestThread camera([&] {
        // Outside a run the hand-off drops the scans at once.
        for (int n = 1; !stop; ++n) {
            deliver(processor, {'c', 1, n});
            std::this_thread::sleep_for(100us);
        }
    });
    const bool all = waitUntil([&] { return callback.left == runs; });
    stop = true;
    ASSERT_TRUE(all) << callback.reported << " runs reported";
    EXPECT_TRUE(camera.finishedWithin(s_soon));
    EXPECT_EQ(callback.valid, runs);
    EXPECT_EQ(view.runsCompleted, runs);
    EXPECT_EQ(recorder->steps.size(), std::size_t(runs)) << "one step per run";
}

// PD values reach the loop at once while a camera's scans wait upstream for
// decoding: far more PD values than the item bound are no loss of step while
// the camera's scans are on their way, only while it has none. However long
// the backlog, the run goes on until the scans arrive.
TEST_F(PacketProcessorTest, ABacklogOfScansOnTheirWayIsNoLossOfStep)
{
    addCamera(1);
    view.pdChannels.insert(1, {0});
    auto recorder = addRecorder();
    processor.setTimeout(-1);
    const int ahead = OrvelDriverPacketProcessor::s_maxQueuedItems + 100;
    {
        auto run = startRun(ahead);
        for (int n = 1; n <= ahead; ++n)
            processor.onCameraStreamQueued(1);
        for (int n = 1; n <= ahead; ++n)
            deliver(processor, {'p', 10, n});
        EXPECT_FALSE(run->finishedWithin(s_while)) << "the scans are on their way";
        for (int n = 1; n <= ahead; ++n) {
            deliver(processor, {'c', 1, n});
            processor.onCameraStreamDone(1);
        }
        ASSERT_TRUE(run->finishedWithin(s_soon));
    }
    EXPECT_TRUE(processor.getResult().isValid()) << resultText().toStdString();
    ASSERT_EQ(recorder->steps.size(), std::size_t(ahead));
    EXPECT_EQ(recorder->steps.back(), QStringLiteral("c1=%1 p10=%1%2").arg(ahead).arg(ahead % 2 ? '+' : '-').toStdString());
}
