// Synchronised cameras stay in step through long runs: a master and a
// follower whose scans differ in size, with and without a PD module, and two
// of the same size, pair the scans of one trigger at every step however far
// the bigger scans wait upstream. A follower that misses triggers, or never
// starts, fails the run instead.

#include "DocumentTestSupport.h"

#include "OrvelDriverICustomCalculation.h"
#include "TestSanitizers.h"

#include <algorithm>
#include <chrono>
#include <ostream>

using namespace doctest;

namespace {

// Long runs (a part of them in the slower builds). Under ThreadSanitizer a
// run long enough for one camera to fall past the item bound behind the
// other (over 4,096 scans) takes minutes, so only the runs that must fail
// run there.
const int kLongRun = workloadForThisBuild(30000, 3, 10, 3);
#if defined(ORVEL_TEST_TSAN)
const bool kCompleteRunsTooSlow = true;
#else
const bool kCompleteRunsTooSlow = false;
#endif

// Every pixel of raw scan k carries k: the scan's trigger, as the step sees it.
std::uint16_t triggerIndex(std::uint64_t raw, int)
{
    return std::uint16_t(raw);
}

// Whether PD packet n carries channel c in sync: a pattern without period, so
// that a value paired with another trigger's scans disagrees with it at about
// every other step.
bool pdInSync(std::uint64_t packet, int channel)
{
    return (((packet + 1) * 0x9E3779B97F4A7C15ull) >> (40 + channel)) & 1;
}

// Checks every step of a run: every camera's scan carries the step's
// trigger index in its first pixel, and every PD channel's flag is the one
// the module sent with that trigger; notes when the last step was taken.
// Runs on the loop's thread; read after the run.
class StepChecker : public OrvelDriverICustomCalculation
{
public:
    void update(const OrvelDriverIDocumentView&) override {}
    void init(int) override
    {
        steps = 0;
        mismatches = 0;
        firstMismatch.clear();
    }
    bool processMeasurement(OrvelDriverCalculationContext& context, QString&, int) override
    {
        const std::uint16_t expected = std::uint16_t(steps);
        for (auto packet = context.packets.cbegin(); packet != context.packets.cend(); ++packet) {
            const auto& data = packet->getData();
            if (data.isEmpty() || data[0].real() != double(expected))
                mismatch("camera " + std::to_string(packet.key()) + " sent scan "
                         + (data.isEmpty() ? std::string("(empty)") : std::to_string(data[0].real())));
        }
        for (auto flag = context.pdFlags.cbegin(); flag != context.pdFlags.cend(); ++flag) {
            if (flag.value() != pdInSync(std::uint64_t(steps), flag.key() % 10))
                mismatch("PD entry " + std::to_string(flag.key()) + " has the flag of another trigger");
        }
        ++steps;
        lastStepAt = std::chrono::steady_clock::now();
        return true;
    }
    void finalise(bool) override {}

    int steps = 0;
    int mismatches = 0;
    std::string firstMismatch;
    std::chrono::steady_clock::time_point lastStepAt;

private:
    void mismatch(const std::string& what)
    {
        if (mismatches++ == 0)
            firstMismatch = "step " + std::to_string(steps) + ": " + what;
    }
};

} // namespace

class RunInStep : public EmulatedSetUp
{
protected:
    void SetUp() override
    {
        EmulatedSetUp::SetUp();
        // Runs this long keep no record of their bus calls.
        sim::Bus::instance().setRecording(false);
    }

    // A follower (camera 1) and the master (camera 2) of the given sensors,
    // their pixels the trigger index, optionally PD 1 with both channels on
    // the master's triggers; connected, with a checker of every step.
    void connectCameras(int followerSensor, int masterSensor, bool withPD,
                        std::size_t followerTriggerCapacity = 0)
    {
        sim::CameraDevice::Config followerConfig = camera18(1);
        followerConfig.sensorType = followerSensor;
        if (followerTriggerCapacity)
            followerConfig.triggerCapacity = followerTriggerCapacity;
        sim::CameraDevice::Config masterConfig = camera18(2, true);
        masterConfig.sensorType = masterSensor;
        m_follower = sim::CameraDevice::plug(followerConfig);
        m_master = sim::CameraDevice::plug(masterConfig);
        m_follower->setPixelFunction(triggerIndex);
        m_master->setPixelFunction(triggerIndex);
        addCamera(1, *m_follower, false);
        addCamera(2, *m_master, true);
        if (withPD) {
            m_pd = sim::PdDevice::plug(1);
            m_pd->setSyncFunction(pdInSync);
            addPD(1, *m_pd);
        }
        document().addCalculation(OrvelDriverCalculation(cameraNode(1), "follower"));
        m_checker = std::make_shared<StepChecker>();
        document().addCustomCalculation(m_checker);
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // Runs `scans` steps, which must all complete, each pairing the scans of
    // one trigger.
    void expectEveryStepInStep(int scans)
    {
        const USBResult result = run(scans);
        ASSERT_TRUE(result.isValid()) << text(result);
        EXPECT_EQ(m_checker->steps, scans);
        EXPECT_EQ(m_checker->mismatches, 0) << m_checker->firstMismatch;
        EXPECT_EQ(document().getCalculation(0).getProcessedScanCount(), scans);
        EXPECT_EQ(m_follower->scansSent(), std::uint64_t(scans));
        EXPECT_EQ(m_master->scansSent(), std::uint64_t(scans));
    }

    std::shared_ptr<sim::CameraDevice> m_follower;
    std::shared_ptr<sim::CameraDevice> m_master;
    std::shared_ptr<sim::PdDevice> m_pd;
    std::shared_ptr<StepChecker> m_checker;
};

// A set-up whose run must complete every step in step.
struct CompleteRun
{
    const char* name;
    int followerSensor;
    int masterSensor;
    bool withPD;
    bool pacing;
};

void PrintTo(const CompleteRun& run, std::ostream* os)
{
    *os << run.name;
}

// Runs that complete, a test each (for the watchdog's sake). A follower
// whose scans are four times the master's: they wait upstream (its triggers
// in the camera, its stream in the bridge) while the master's are already in
// the library, thousands of scans ahead; the follower is behind, not out of
// step. Two cameras of one size, with pacing on and off.
class RunInStepToTheEnd : public RunInStep, public ::testing::WithParamInterface<CompleteRun>
{};

TEST_P(RunInStepToTheEnd, EveryStepPairsTheScansOfOneTrigger)
{
    if (kCompleteRunsTooSlow)
        GTEST_SKIP() << "too long under ThreadSanitizer";
    const CompleteRun& c = GetParam();
    sim::Emulation::setPacing(c.pacing);
    ASSERT_NO_FATAL_FAILURE(connectCameras(c.followerSensor, c.masterSensor, c.withPD));
    expectEveryStepInStep(kLongRun);
    if (c.withPD) {
        EXPECT_EQ(m_pd->packetsSent(), std::uint64_t(kLongRun));
    }
}

INSTANTIATE_TEST_SUITE_P(SetUps, RunInStepToTheEnd,
                         ::testing::Values(CompleteRun{"AFollowerWithBiggerScans", 4, 3, false, false},
                                           CompleteRun{"AFollowerWithBiggerScansBesideAPD", 4, 3, true,
                                                       false},
                                           CompleteRun{"OneSizePacingOn", 3, 3, false, true},
                                           CompleteRun{"OneSizePacingOff", 3, 3, false, false}),
                         [](const ::testing::TestParamInfo<CompleteRun>& info) { return info.param.name; });

// A follower triggered while it is still busy with a bigger scan loses the
// trigger, as a real camera does: it sends fewer scans than the run needs,
// and once its last scan has reached the steps (just after the master's
// last, which the library holds by then) it falls silent. The run fails, by
// the lost-step check or by the time-out, within the time-out after that.
TEST_F(RunInStep, AFollowerThatMissesTriggersFailsTheRun)
{
    sim::Emulation::setPacing(false);
    ASSERT_NO_FATAL_FAILURE(connectCameras(4, 3, false, 1));
    const int timeout = 1000;
    document().setTimeout(timeout);

    const USBResult result = run(kLongRun);
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_GT(m_follower->triggersLost(), 0u) << "the follower kept up";
    EXPECT_LT(m_follower->scansSent(), std::uint64_t(kLongRun));
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    const std::string message = text(result);
    const std::vector<std::string> expected = {
        std::string("Scans of camera 2 arrive without matching data of the other devices.") + s_advice,
        std::string("Measurement encountered a time-out (waited longer than 1 s).") + s_advice};
    EXPECT_NE(std::find(expected.cbegin(), expected.cend(), message), expected.cend()) << message;
    ASSERT_GT(m_checker->steps, 0);
    EXPECT_LT(m_checker->steps, kLongRun);
    // The time-out, and a turn of the loop.
    EXPECT_LE(ended - m_checker->lastStepAt, std::chrono::milliseconds(timeout + 500));
}

// A follower that acknowledges its Start and never acquires, beside a master
// and a PD module that deliver every scan, fails the run.
TEST_F(RunInStep, AFollowerThatNeverStartsFailsTheRun)
{
    sim::Emulation::setPacing(false);
    ASSERT_NO_FATAL_FAILURE(connectCameras(3, 3, true));
    m_follower->setIgnoreStart(true);
    const USBResult result = run(kLongRun);
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    const std::string message = text(result);
    const std::vector<std::string> expected = {
        std::string("Scans of camera 2 arrive without matching data of the other devices.") + s_advice,
        std::string("Values of PD 1 channel 1 arrive without matching data of the other devices.") + s_advice,
        std::string("Values of PD 1 channel 2 arrive without matching data of the other devices.") + s_advice,
        std::string("Measurement encountered a time-out (waited longer than 4 s).") + s_advice};
    EXPECT_NE(std::find(expected.cbegin(), expected.cend(), message), expected.cend()) << message;
    EXPECT_EQ(m_checker->steps, 0);
    EXPECT_EQ(m_follower->scansSent(), 0u);
}
