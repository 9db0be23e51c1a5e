// Whole runs through the document against emulated cameras and PD modules:
// start order, pairing, gating, results predicted from the emulated pixel
// function, failures mid-run and the run statistics.

#include "DocumentTestSupport.h"

#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "SimCalibrationImage.h"
#include "SimStreamEncoder.h"
#include "USBGlobalSettings.h"
#include "processing/TestThread.h"

#include <algorithm>
#include <cmath>

using namespace doctest;

namespace {

OrvelDriverCalculation::GatingInfo gate(int type, int number, bool state = true)
{
    OrvelDriverCalculation::GatingInfo gating;
    gating.type = type;
    gating.number = number;
    gating.state = state;
    return gating;
}

// Every pixel of every kept scan of the calculation, real parts.
std::vector<std::vector<double>> keptScans(const OrvelDriverCalculation& calculation)
{
    std::vector<std::vector<double>> scans;
    for (const OrvelDriverCalculationResult& scan : calculation.getScans()) {
        std::vector<double> values;
        for (const Complex& value : scan.getData())
            values.push_back(value.real());
        scans.push_back(values);
    }
    return scans;
}

std::vector<double> constant(std::size_t count, double value)
{
    return std::vector<double>(count, value);
}

// The run statistics agree with `steps` processed steps: the rate is taken
// to the nanosecond, the duration in whole milliseconds.
void expectRateOf(const OrvelDriverDocument& document, int steps)
{
    const double duration = document.getProperty(OrvelDriverDocument::MeasurementDuration).toDouble();
    const double rate = document.getProperty(OrvelDriverDocument::ScanRate).toDouble();
    EXPECT_TRUE(std::isfinite(rate));
    if (steps == 0) {
        EXPECT_EQ(rate, 0.0);
        return;
    }
    EXPECT_LE(rate * duration, steps * (1.0 + 1e-9));
    EXPECT_GE(rate * (duration + 0.001), steps * (1.0 - 1e-9));
}

class CompletionRecorder : public OrvelDriverPacketProcessor::ICallback
{
public:
    void completed(const USBResult& result) override
    {
        QMutexLocker locker(&m_mutex);
        m_result = result;
        m_done = true;
    }
    void progressChanged(const QMap<int, int>&, const QMap<int, int>&) override {}

    bool done() const
    {
        QMutexLocker locker(&m_mutex);
        return m_done;
    }
    USBResult result() const
    {
        QMutexLocker locker(&m_mutex);
        return m_result;
    }

private:
    mutable QMutex m_mutex;
    bool m_done = false;
    USBResult m_result;
};

} // namespace

class Run : public EmulatedSetUp
{
protected:
    // One connected (18,1) camera, master, with one calculation over it and
    // runs of three scans; the device stays plugged for the test.
    void connectOneCameraForShortRuns()
    {
        m_device = sim::CameraDevice::plug(camera18(1));
        addCamera(1, *m_device, true);
        document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
        ASSERT_NO_FATAL_FAILURE(connect());
        document().getProcessSettings().setProperty(P::ScanCount, 3);
    }

    std::shared_ptr<sim::CameraDevice> m_device;
};

TEST_F(Run, TwoCamerasAndAPDStartInOrderPairByArrivalAndGate)
{
    const auto followerDevice = sim::CameraDevice::plug(camera18(1));
    const auto masterDevice = sim::CameraDevice::plug(camera18(2, true));
    const auto pdDevice = sim::PdDevice::plug(1);
    // Raw scan k: the follower is always 50 above the master.
    followerDevice->setPixelFunction(
        [](std::uint64_t raw, int p) { return std::uint16_t(100 + raw + p % 3); });
    masterDevice->setPixelFunction([](std::uint64_t raw, int p) { return std::uint16_t(50 + raw + p % 3); });
    addCamera(1, *followerDevice, false);
    addCamera(2, *masterDevice, true);
    addPD(1, *pdDevice);
    document().addCalculation(keepingCalculation(
        std::make_shared<OrvelDriverVectorSubtractCalculationNode>(cameraNode(1), cameraNode(2)),
        "difference"));
    // PD 1 channel 1 (entry key 10) gates the second calculation.
    document().addCalculation(
        keepingCalculation(cameraNode(1), "gated", gate(OrvelDriverCalculation::GatingInfo::PDGating, 10)));
    ASSERT_NO_FATAL_FAILURE(connect());
    // Two raw scans per step, so two PD packets per window: the packets of
    // step 3 miss channel 1.
    document().getProcessSettings().setProperty(P::Averaging, 1);
    pdDevice->setPacketFault(sim::PdDevice::PacketFault::OutOfSync1, 6, 1);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        followerDevice->clearCommands();
        masterDevice->clearCommands();
        pdDevice->clearCommands();
        const USBResult result = run(8);
        ASSERT_TRUE(result.isValid()) << text(result);

        // The master's first setting of the run comes once the follower's
        // and the PD module's Start were performed.
        const auto followerStart =
            received(*followerDevice, followerDevice->commandCode(sim::CameraCommandSet::StartAcquisition));
        const auto pdStart = received(*pdDevice, sim::PdDevice::Start);
        const auto masterSettings =
            received(*masterDevice, masterDevice->commandCode(sim::CameraCommandSet::WriteProcessSettings));
        ASSERT_EQ(followerStart.size(), 1u);
        ASSERT_EQ(pdStart.size(), 1u);
        ASSERT_EQ(masterSettings.size(), 1u);
        EXPECT_LE(followerStart.front().time, masterSettings.front().time);
        EXPECT_LE(pdStart.front().time, masterSettings.front().time);

        // Step s pairs the s-th scan of each camera: output scan s averages
        // raw scans 2s and 2s + 1.
        const auto difference = keptScans(document().getCalculation(0));
        ASSERT_EQ(difference.size(), 8u);
        for (const auto& scan : difference)
            EXPECT_EQ(scan, constant(1024, 50.0));
        const auto gated = keptScans(document().getCalculation(1));
        ASSERT_EQ(gated.size(), 8u);
        for (int s = 0; s < 8; ++s) {
            std::vector<double> expected(1024);
            for (int p = 0; p < 1024; ++p)
                expected[std::size_t(p)] = s == 3 ? 0.0 : 100.0 + 2 * s + p % 3;
            EXPECT_EQ(gated[std::size_t(s)], expected) << "step " << s;
        }
        EXPECT_EQ(document().getCalculation(1).getProcessedScanCount(), 7);
        EXPECT_EQ(document().getPD(1)->getValues(OrvelDriverPD::PD2).size(), 8);
    }
}

TEST_F(Run, AStreamingPDModuleNeverHoldsTheRunOrder)
{
    struct Case
    {
        const char* what;
        void (sim::PdDevice::*fault)(bool);
    };
    const Case cases[] = {
        {"streams from power-on", &sim::PdDevice::setStreamAtConnect},
        {"streams from its settings on", &sim::PdDevice::setStreamBeforeStart},
        {"streams on after Stop", &sim::PdDevice::setStreamAfterStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newDocument();
        sim::Bus::instance().reset();
        const auto cameraDevice = sim::CameraDevice::plug(camera18(1, true));
        const auto pdDevice = sim::PdDevice::plug(1);
        (pdDevice.get()->*c.fault)(true);
        addCamera(1, *cameraDevice, true);
        addPD(1, *pdDevice);
        ASSERT_NO_FATAL_FAILURE(connect());
        for (int pass = 0; pass < 2; ++pass) {
            const USBResult result = run(20);
            EXPECT_TRUE(result.isValid()) << text(result);
            EXPECT_EQ(document().getPD(1)->getValues(OrvelDriverPD::PD1).size(), 20);
        }
    }
}

TEST_F(Run, ResultsAreThePixelFunctionAfterBackgroundCalibrationAndInverseTransform)
{
    const int n = 1024;
    const auto device = sim::CameraDevice::plug(camera18(1));
    const auto camera = addCamera(1, *device, true);
    camera->addPreprocessor(std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(1));
    camera->addPreprocessor(std::make_shared<OrvelDriverCalibratePreprocessor>(1));
    camera->addPreprocessor(std::make_shared<OrvelDriverIFFTPreprocessor>(false));
    document().addCalculation(OrvelDriverCalculation(magnitude(cameraNode(1)), "spectrum"));
    ASSERT_NO_FATAL_FAILURE(connectAndCalibrate());

    auto background = [](int p) { return 1000 + (p * 7) % 13; };
    auto signal = [](int p) { return int(std::lround(100.0 + 50.0 * std::cos(2.0 * M_PI * 3.0 * p / n))); };
    device->setPixelFunction([&](std::uint64_t, int p) { return std::uint16_t(background(p)); });
    const USBResult captured = capture();
    ASSERT_TRUE(captured.isValid()) << text(captured);
    device->setPixelFunction([&](std::uint64_t, int p) { return std::uint16_t(background(p) + signal(p)); });
    const USBResult result = run(4);
    ASSERT_TRUE(result.isValid()) << text(result);

    // (scan - background + offset) x gradient at process speed 1, then the
    // inverse transform scaled by 1/N, computed here in double precision.
    const sim::CalibrationImage calibration = sim::CalibrationImage::factoryDefault(std::size_t(n));
    std::vector<double> calibrated(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p)
        calibrated[std::size_t(p)] =
            (signal(p) + calibration.offsetsFast[std::size_t(p)]) * calibration.gradientsFast[std::size_t(p)];
    const OrvelDriverCalculationResult& average = document().getCalculation(0).getResult();
    ASSERT_TRUE(average.isValid());
    ASSERT_EQ(average.getData().count(), n);
    for (int m = 0; m < n; ++m) {
        Complex sum;
        for (int p = 0; p < n; ++p)
            sum += calibrated[std::size_t(p)] * std::polar(1.0, 2.0 * M_PI * double(p) * m / n);
        ASSERT_NEAR(average.getData()[m].real(), std::abs(sum) / n, 2e-3) << "bin " << m;
    }
}

TEST_F(Run, AScanThatNeverComesEndsTheRunWithTheTimeOut)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    ASSERT_NO_FATAL_FAILURE(connect());
    device->setIgnoreStart(true);
    const USBResult result = run(5);
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    EXPECT_EQ(result.getDescription().toStdString(),
              std::string("Measurement encountered a time-out (waited longer than 4 s).") + s_advice);
    EXPECT_FALSE(document().wasMeasurementRun());
    EXPECT_EQ(document().getProperty(OrvelDriverDocument::ScanRate).toDouble(), 0.0);
}

TEST_F(Run, AScanLongerThanTheTimeOutIsNoTimeOut)
{
    // 256 raw scans of 20 ms at real device time: 5.1 s for the one step.
    sim::Emulation::setTimeScale(1.0);
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
    ASSERT_NO_FATAL_FAILURE(connect());
    document().getProcessSettings().setProperty(P::Averaging, 8);
    document().getProcessSettings().setProperty(P::IntegrationTime, 20000);
    const USBResult result = run(1);
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 1);
}

TEST_F(Run, AFollowerThatStopsAnsweringEndsTheRunAndTheMasterNeverStarts)
{
    const auto followerDevice = sim::CameraDevice::plug(camera18(1));
    const auto masterDevice = sim::CameraDevice::plug(camera18(2, true));
    addCamera(1, *followerDevice, false);
    addCamera(2, *masterDevice, true);
    ASSERT_NO_FATAL_FAILURE(connect());
    // Start and Stop are swallowed: each request waits out its reply time-out.
    for (const auto action :
         {sim::CameraCommandSet::StartAcquisition, sim::CameraCommandSet::StopAcquisition})
        followerDevice->setReplyFault(followerDevice->commandCode(action), sim::ReplyFault::noReply());
    masterDevice->clearCommands();

    const USBResult result = run(5);
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    EXPECT_EQ(text(result), std::string("Communication timed out") + s_advice);
    EXPECT_TRUE(
        received(*masterDevice, masterDevice->commandCode(sim::CameraCommandSet::StartAcquisition)).empty());
    EXPECT_FALSE(document().wasMeasurementRun());
    // Closing does not wait on the silent camera either.
    newDocument();
}

TEST_F(Run, ADeviceThatVanishesFailsTheRunAndTheNextSetUpWorks)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
    ASSERT_NO_FATAL_FAILURE(connect());
    device->vanishAfterScans(5);

    const USBResult failed = run(100);
    EXPECT_EQ(failed.getValidity(), USBResult::Error);
    EXPECT_TRUE(failed.getDescription().endsWith(QString::fromLatin1(s_advice))) << text(failed);
    // What was processed counts, not the hundred asked for.
    const int steps = document().getCalculation(0).getProcessedScanCount();
    EXPECT_LE(steps, 5);
    expectRateOf(document(), steps);

    // Back on the bus: a new set-up over the same device connects and runs.
    device->vanishAfterScans(0);
    device->bridge()->reappear();
    newDocument();
    addCamera(1, *device, true);
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
    ASSERT_NO_FATAL_FAILURE(connect());
    const USBResult result = run(10);
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 10);
    EXPECT_TRUE(document().wasMeasurementRun());
}

TEST_F(Run, ARunAfterAStreamErrorWorks)
{
    struct Case
    {
        const char* what;
        std::function<void(sim::CameraDevice&)> fault;
        std::function<void(sim::CameraDevice&)> clear;
    };
    const Case cases[] = {
        {"a short stream",
         [](sim::CameraDevice& c) { c.setStreamFault(sim::CameraDevice::StreamFault::ShortStream, 3); },
         [](sim::CameraDevice& c) { c.setStreamFault(sim::CameraDevice::StreamFault::None); }},
        // The stream channel's reader ends inside the packet; the next run
        // needs it back.
        {"a packet cut short", [](sim::CameraDevice& c) { c.cutPacket(3, 100); },
         [](sim::CameraDevice& c) { c.cutPacket(1u << 30, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newDocument();
        sim::Bus::instance().reset();
        const auto device = sim::CameraDevice::plug(camera18(1));
        addCamera(1, *device, true);
        document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
        ASSERT_NO_FATAL_FAILURE(connect());
        c.fault(*device);
        const USBResult failed = run(10);
        EXPECT_EQ(failed.getValidity(), USBResult::Error);
        c.clear(*device);
        const USBResult result = run(10);
        ASSERT_TRUE(result.isValid()) << text(result);
        EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 10);
    }
}

// A stream channel keeps the latency it was opened with when the global
// one changes (which applies from the next connection on), and its chip
// holds a short packet back for that long. The camera stopped in the middle
// of a scan: what it still holds must not reach the next run, which would
// read it as the start of a packet.
TEST_F(Run, AFailedRunDrainsAStreamChannelForTheLatencyItWasOpenedWith)
{
    struct GlobalLatency
    {
        ~GlobalLatency() { USBGlobalSettings::getInstance()->setLatency(USBGlobalSettings::DefaultLatency); }
    } restore;
    const auto device = sim::CameraDevice::plug(camera18(1));
    sim::Channel& fifo = device->bridge()->fifo();
    fifo.enableLatencyTimer();
    addCamera(1, *device, true);
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
    ASSERT_TRUE(USBGlobalSettings::getInstance()->setLatency(100));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(USBGlobalSettings::getInstance()->setLatency(2));
    ASSERT_EQ(fifo.hostConfig().latency, 100);

    // The camera has spent the credit it was granted, and sends the first
    // hundred bytes of a scan: they wait in the camera for the next credit,
    // and the run ends on its time-out.
    fifo.disableCredits();
    fifo.enableCredits(device->usbBlockSize());
    device->cutPacket(0, 100);
    document().setTimeout(300);
    const USBResult failed = run(10);
    ASSERT_EQ(failed.getValidity(), USBResult::Error);
    EXPECT_NE(text(failed).find("time-out"), std::string::npos) << text(failed);
    EXPECT_EQ(fifo.pendingBytes(), 0u);
    EXPECT_EQ(fifo.hostQueued(), 0u);

    device->cutPacket(1u << 30, 0);
    const USBResult result = run(10);
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 10);
}

TEST_F(Run, AuxGatingRunsWithAuxOutMode5)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    device->setPixelFunction([](std::uint64_t, int) { return std::uint16_t(700); });
    device->setAuxPort([](std::uint64_t scan) { return scan % 2 == 0; });
    addCamera(1, *device, true);
    document().addCalculation(
        keepingCalculation(cameraNode(1), "gated", gate(OrvelDriverCalculation::GatingInfo::AUXGating, 1)));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(document().getProcessSettings().getProperty(P::AuxOutMode).toInt(), 0);

    const USBResult result = run(6);
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_EQ(document().getProcessSettings().getProperty(P::AuxOutMode).toInt(), 5);
    EXPECT_EQ(heldRecord(*device).value(sim::ProcessRecord::AuxOutMode), 5u);
    const auto kept = keptScans(document().getCalculation(0));
    ASSERT_EQ(kept.size(), 6u);
    for (std::size_t s = 0; s < kept.size(); ++s)
        EXPECT_EQ(kept[s], constant(1024, s % 2 == 0 ? 700.0 : 0.0)) << "step " << s;
}

TEST_F(Run, ACameraThatBinsInHardwareGetsItsOwnBinningAndTheStatisticsCountItsStream)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    device->setPixelFunction([](std::uint64_t, int p) { return std::uint16_t(1000 + p); });
    addCamera(1, *device, true, OT::Binning_2);
    document().addCalculation(keepingCalculation(cameraNode(1), "scan"));
    ASSERT_NO_FATAL_FAILURE(connect());
    // The document's own binning property plays no part.
    document().getProcessSettings().setProperty(P::Binning, 0);

    const USBResult result = run(25);
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_EQ(heldRecord(*device).value(sim::ProcessRecord::Binning), 1u);
    ASSERT_EQ(device->streamedPixelCount(), 512);

    // The camera sends the means of pixel pairs, which the decoder takes as
    // they are.
    std::vector<double> binned(512);
    std::vector<std::uint16_t> streamed(512);
    for (int i = 0; i < 512; ++i) {
        streamed[std::size_t(i)] = std::uint16_t(1000 + 2 * i);
        binned[std::size_t(i)] = 1000.0 + 2 * i;
    }
    const auto kept = keptScans(document().getCalculation(0));
    ASSERT_EQ(kept.size(), 25u);
    for (const auto& scan : kept)
        EXPECT_EQ(scan, binned);

    // Every scan the same compressed stream, against the 512 pixels the
    // camera would have sent uncompressed; 8 bytes of packet frame each.
    sim::StreamEncoder::Header header;
    header.stateInfo = true;
    const std::size_t compressed = sim::StreamEncoder::compressed(header, streamed).size();
    ASSERT_GT(compressed, 0u);
    EXPECT_DOUBLE_EQ(document().getProperty(OrvelDriverDocument::CompressionRatio).toDouble(),
                     double(compressed + 8) / double(8 + 2 * 512 + 8));
    expectRateOf(document(), 25);
    EXPECT_TRUE(document().wasMeasurementRun());
}

TEST_F(Run, AThreadedRunReportsItsEndAndClosingTheSetUpEndsOneInProgress)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
    ASSERT_NO_FATAL_FAILURE(connect());
    OrvelDriverDefaultSettingsMapper mapper(&document());

    CompletionRecorder finished;
    document().getProcessSettings().setProperty(P::ScanCount, 10);
    document().runCalculationsOnThread(&mapper, &finished);
    ASSERT_TRUE(waitUntil([&] { return finished.done(); }));
    EXPECT_TRUE(finished.result().isValid()) << text(finished.result());
    EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 10);

    // A run without end, paced at real time, then the set-up goes: the run
    // ends, the devices stop, and nothing reports into what is gone.
    sim::Emulation::setTimeScale(1.0);
    CompletionRecorder closed;
    document().getProcessSettings().setProperty(P::ScanCount, 1000000);
    document().runCalculationsOnThread(&mapper, &closed);
    ASSERT_TRUE(device->waitForScans(3, 10s));
    newDocument();
    ASSERT_TRUE(closed.done());
    EXPECT_EQ(closed.result().getValidity(), USBResult::Error);
    EXPECT_TRUE(device->waitUntilIdle(10s));
}

namespace {

// Holds the processing loop up for `pause` at each of the given steps.
class HoldingCalculation : public OrvelDriverICustomCalculation
{
public:
    HoldingCalculation(std::vector<int> holdAt, std::chrono::milliseconds pause)
        : m_holdAt(std::move(holdAt))
        , m_pause(pause)
    {}

    void update(const OrvelDriverIDocumentView&) override {}
    void init(int) override { steps = 0; }
    bool processMeasurement(OrvelDriverCalculationContext&, QString&, int) override
    {
        ++steps;
        if (std::find(m_holdAt.begin(), m_holdAt.end(), steps.load()) != m_holdAt.end())
            std::this_thread::sleep_for(m_pause);
        return true;
    }
    void finalise(bool) override {}

    std::atomic<int> steps{0};

private:
    std::vector<int> m_holdAt;
    std::chrono::milliseconds m_pause;
};

// Starts the next threaded run from the completion report, either from
// inside it (on the processor's thread) or from the host's thread once the
// report arrived; the report itself then goes on working for a moment.
class ChainingCallback : public OrvelDriverPacketProcessor::ICallback
{
public:
    ChainingCallback(OrvelDriverDocument& document, OrvelDriverISettingsMapper& mapper, int runs, bool fromInside)
        : m_document(document)
        , m_mapper(mapper)
        , m_runs(runs)
        , m_fromInside(fromInside)
    {}

    void completed(const USBResult& result) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!result.isValid())
                failures.push_back(result.getDescription().toStdString());
            ++reported;
        }
        m_reported.notify_all();
        if (m_fromInside && reported < m_runs)
            m_document.runCalculationsOnThread(&m_mapper, this);
        std::this_thread::sleep_for(1ms);
        // The last thing the report does: from here on it touches nothing
        // of this object.
        ++left;
    }
    void progressChanged(const QMap<int, int>&, const QMap<int, int>&) override {}

    // The host's side: waits for each report and starts the next run.
    bool driveFromHost()
    {
        for (int run = 1; run <= m_runs; ++run) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_reported.wait_for(lock, 10s, [&] { return reported >= run; }))
                return false;
            lock.unlock();
            if (run < m_runs)
                m_document.runCalculationsOnThread(&m_mapper, this);
        }
        return true;
    }

    // Every report made and left.
    bool waitForAll()
    {
        return waitUntil([&] { return left >= m_runs; }, 60s);
    }

    std::vector<std::string> failures;
    int reported = 0;
    std::atomic<int> left{0};

private:
    OrvelDriverDocument& m_document;
    OrvelDriverISettingsMapper& m_mapper;
    const int m_runs;
    const bool m_fromInside;
    std::mutex m_mutex;
    std::condition_variable m_reported;
};

} // namespace

// A host that hands each report to its own thread with a blocking call, as a
// GUI does, and starts the next run from there: the report waits for the
// host's thread while that thread starts the next run.
class BlockingReportCallback : public OrvelDriverPacketProcessor::ICallback
{
public:
    void completed(const USBResult& result) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (std::this_thread::get_id() == m_hostThread) {
            // A start refused at once is reported on the host's thread.
            refusal = result;
            return;
        }
        reported = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return handled; });
        left = true;
    }
    void progressChanged(const QMap<int, int>&, const QMap<int, int>&) override {}

    // The host's thread: waits for the report, starts the next run, then
    // lets the report return.
    void handleOnHostThread(OrvelDriverDocument& document, OrvelDriverISettingsMapper& mapper)
    {
        m_hostThread = std::this_thread::get_id();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return reported; });
        }
        const auto start = std::chrono::steady_clock::now();
        document.runCalculationsOnThread(&mapper, this);
        refusedAfter = std::chrono::steady_clock::now() - start;
        std::lock_guard<std::mutex> lock(m_mutex);
        handled = true;
        m_changed.notify_all();
    }

    bool hasLeft()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return left;
    }

    USBResult refusal;
    std::chrono::steady_clock::duration refusedAfter{};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread::id m_hostThread;
    bool reported = false;
    bool handled = false;
    bool left = false;
};

// Scans of 1 ms at device time and a time-out of one second: the loop held
// up for twice that now and then must not read as a camera that went silent;
// the camera streamed on meanwhile. (A time-out at the floor, a quarter of a
// second, is within what a loaded sanitizer build's device threads may
// themselves stall.)
TEST_F(Run, ALoopHeldUpLongerThanTheTimeOutIsNoSilentDevice)
{
    sim::Emulation::setTimeScale(1.0);
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "scan"));
    auto holding = std::make_shared<HoldingCalculation>(std::vector<int>{1000, 2500, 4000}, 2000ms);
    document().addCustomCalculation(holding);
    ASSERT_NO_FATAL_FAILURE(connect());
    document().getProcessSettings().setProperty(P::IntegrationTime, 1000);
    document().setTimeout(1000);
    const USBResult result = run(5000);
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 5000);
    EXPECT_EQ(holding->steps, 5000);
}

TEST_F(Run, TheNextThreadedRunStartsFromTheCompletionReport)
{
    ASSERT_NO_FATAL_FAILURE(connectOneCameraForShortRuns());
    OrvelDriverDefaultSettingsMapper mapper(&document());
    const int runs = 30;

    for (const bool fromInside : {false, true}) {
        SCOPED_TRACE(fromInside ? "from inside the report" : "from the host's thread");
        ChainingCallback chain(document(), mapper, runs, fromInside);
        document().runCalculationsOnThread(&mapper, &chain);
        if (!fromInside) {
            EXPECT_TRUE(chain.driveFromHost());
        }
        ASSERT_TRUE(chain.waitForAll());
        EXPECT_EQ(chain.failures, std::vector<std::string>());
        EXPECT_EQ(chain.reported, runs);
        EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), 3);
    }
}

// The report waits for the host's thread, which meanwhile starts the next
// run: the start waits a bounded time for the report to return, is then
// refused as a start during a run is, and the report returns.
TEST_F(Run, ANextRunStartedWhileTheReportWaitsForTheHostIsRefusedInTime)
{
    ASSERT_NO_FATAL_FAILURE(connectOneCameraForShortRuns());
    OrvelDriverDefaultSettingsMapper mapper(&document());

    BlockingReportCallback host;
    document().runCalculationsOnThread(&mapper, &host);
    host.handleOnHostThread(document(), mapper);
    EXPECT_EQ(text(host.refusal), "A measurement of this set-up is still running.");
    const std::chrono::milliseconds bound(OrvelDriverPacketProcessor::s_threadLeaveTimeoutMs);
    EXPECT_GE(host.refusedAfter, bound);
    EXPECT_TRUE(waitUntil([&] { return host.hasLeft(); }, 10s));

    // Once the report has returned, the next run starts as usual.
    ChainingCallback chain(document(), mapper, 1, false);
    document().runCalculationsOnThread(&mapper, &chain);
    ASSERT_TRUE(chain.waitForAll());
    EXPECT_EQ(chain.failures, std::vector<std::string>());
}
