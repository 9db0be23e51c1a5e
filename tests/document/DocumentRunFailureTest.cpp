// A run that fails at its start or its end, not in its devices: memory
// running out while a calculation takes on the run, while a device starts
// after another has started, or while the devices are told the run has
// ended. Each run fails with "Out of memory.", leaves every emulated device
// stopped, and the next run on the same document completes, correctly
// paired.

#include "TestAllocationFailure.h"

#include "DocumentTestSupport.h"

#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverICustomCalculation.h"
#include "processing/TestThread.h"

using namespace doctest;

namespace {

// A calculation of the host's that fails where the test asks: its init
// throws std::bad_alloc, a step fails, or its finalise (the last thing the
// loop's thread does before the devices are told the run ended) makes the
// n-th allocation of that thread from then on fail. Each request holds for
// the next run only.
class FaultyCalculation : public OrvelDriverICustomCalculation
{
public:
    void update(const OrvelDriverIDocumentView&) override {}
    void init(int) override
    {
        m_steps = 0;
        if (std::exchange(throwInInit, false))
            throw std::bad_alloc();
    }
    bool processMeasurement(OrvelDriverCalculationContext&, QString& message, int) override
    {
        if (++m_steps != failAtStep)
            return true;
        failAtStep = 0;
        message = QStringLiteral("Step %1 failed.").arg(m_steps);
        return false;
    }
    void finalise(bool) override
    {
        if (const long n = std::exchange(failAllocationAfterFinalise, 0))
            testalloc::failNthAllocation(n);
    }

    bool throwInInit = false;
    int failAtStep = 0;
    long failAllocationAfterFinalise = 0;

private:
    int m_steps = 0;
};

// The document's own mapping, but the master's process settings find no
// memory once: the follower and the PD module have started by then.
class MasterStartFailsMapper : public OrvelDriverDefaultSettingsMapper
{
public:
    using OrvelDriverDefaultSettingsMapper::OrvelDriverDefaultSettingsMapper;

    OrvelDriverProcessSettings mapProcessSettings(OrvelDriverCamera* camera) override
    {
        if (camera->isMaster() && std::exchange(m_fail, false))
            throw std::bad_alloc();
        return OrvelDriverDefaultSettingsMapper::mapProcessSettings(camera);
    }

private:
    bool m_fail = true;
};

// Scans long enough that no camera ends a failed run by itself.
const int s_longRun = 60000;

} // namespace

class RunFailure : public EmulatedSetUp
{
protected:
    // Follower camera 1, master camera 2 and PD 1, with the difference of
    // the two cameras kept per scan (50 on every pixel when the scans are
    // paired right) and the faulty calculation.
    void SetUp() override
    {
        EmulatedSetUp::SetUp();
        m_follower = sim::CameraDevice::plug(camera18(1));
        m_master = sim::CameraDevice::plug(camera18(2, true));
        m_pd = sim::PdDevice::plug(1);
        m_follower->setPixelFunction([](std::uint64_t raw, int p) { return std::uint16_t(100 + raw + p % 3); });
        m_master->setPixelFunction([](std::uint64_t raw, int p) { return std::uint16_t(50 + raw + p % 3); });
        addCamera(1, *m_follower, false);
        addCamera(2, *m_master, true);
        addPD(1, *m_pd);
        document().addCalculation(keepingCalculation(
            std::make_shared<OrvelDriverVectorSubtractCalculationNode>(cameraNode(1), cameraNode(2)),
            "difference"));
        document().addCustomCalculation(m_faulty);
        ASSERT_NO_FATAL_FAILURE(connect());
        document().getProcessSettings().setProperty(P::Averaging, 1);
    }

    // A run of `scans` with this mapper (the document's own by default);
    // whatever fails comes back as the result. The devices' command logs
    // hold this run's commands afterwards.
    USBResult runWith(int scans, OrvelDriverISettingsMapper* mapper = nullptr)
    {
        m_follower->clearCommands();
        m_master->clearCommands();
        m_pd->clearCommands();
        document().getProcessSettings().setProperty(P::ScanCount, scans);
        OrvelDriverDefaultSettingsMapper own(&document());
        USBResult result;
        EXPECT_NO_THROW(result = document().runCalculationsInline(mapper ? mapper : &own));
        return result;
    }

    // Every device that was started in the last run was stopped after it,
    // and none acquires any more.
    void expectEveryDeviceStopped()
    {
        const auto stoppedAfterStart = [](const std::vector<sim::CommandRecord>& starts,
                                          const std::vector<sim::CommandRecord>& stops) {
            return starts.empty() || (!stops.empty() && stops.back().time >= starts.back().time);
        };
        for (const sim::CameraDevice* camera : {m_follower.get(), m_master.get()}) {
            SCOPED_TRACE(camera->serialNumber());
            EXPECT_TRUE(stoppedAfterStart(
                received(*camera, camera->commandCode(sim::CameraCommandSet::StartAcquisition)),
                received(*camera, camera->commandCode(sim::CameraCommandSet::StopAcquisition))));
            EXPECT_TRUE(camera->waitUntilIdle(s_soon)) << "the camera acquires on";
        }
        EXPECT_TRUE(stoppedAfterStart(received(*m_pd, sim::PdDevice::Start), received(*m_pd, sim::PdDevice::Stop)));
        EXPECT_TRUE(waitUntil([&] { return !m_pd->started(); })) << "the PD module streams on";
    }

    void expectACompleteRun()
    {
        const USBResult result = runWith(8);
        ASSERT_TRUE(result.isValid()) << text(result);
        const auto& scans = document().getCalculation(0).getScans();
        ASSERT_EQ(scans.size(), 8);
        for (const OrvelDriverCalculationResult& scan : scans) {
            ASSERT_EQ(scan.getData().size(), 1024);
            for (const Complex& value : scan.getData())
                ASSERT_EQ(value.real(), 50.0) << "the cameras' scans are not paired";
        }
        EXPECT_EQ(document().getPD(1)->getValues(OrvelDriverPD::PD1).size(), 8);
    }

    std::shared_ptr<sim::CameraDevice> m_follower;
    std::shared_ptr<sim::CameraDevice> m_master;
    std::shared_ptr<sim::PdDevice> m_pd;
    std::shared_ptr<FaultyCalculation> m_faulty = std::make_shared<FaultyCalculation>();
};

// The calculations take on the run after every device has started: a
// calculation that finds no memory for it then must still end the run.
TEST_F(RunFailure, ACalculationWithoutMemoryForTheRunFailsItAndTheNextRunWorks)
{
    m_faulty->throwInInit = true;
    EXPECT_EQ(text(runWith(s_longRun)), "Out of memory.");
    expectEveryDeviceStopped();
    expectACompleteRun();
}

TEST_F(RunFailure, ADeviceStartWithoutMemoryFailsTheRunAndTheNextRunWorks)
{
    MasterStartFailsMapper mapper(&document());
    EXPECT_EQ(text(runWith(s_longRun, &mapper)), "Out of memory.");
    EXPECT_EQ(received(*m_follower, m_follower->commandCode(sim::CameraCommandSet::StartAcquisition)).size(), 1u);
    EXPECT_EQ(received(*m_pd, sim::PdDevice::Start).size(), 1u);
    EXPECT_TRUE(received(*m_master, m_master->commandCode(sim::CameraCommandSet::StartAcquisition)).empty());
    expectEveryDeviceStopped();
    expectACompleteRun();
}

// A background capture that throws once the follower has started (the
// master's settings find no memory) reaches the caller with the process
// record as it was and every camera stopped; the next capture and run work.
TEST_F(RunFailure, ACaptureThatThrowsLeavesTheSettingsAndNoCameraCapturing)
{
    document().getProcessSettings().setProperty(P::ScanCount, 8);
    const OrvelDriverProcessSettings before(document().getProcessSettings());
    m_follower->clearCommands();
    m_master->clearCommands();
    MasterStartFailsMapper mapper(&document());
    EXPECT_THROW(document().captureBackgrounds(&mapper, nullptr), std::bad_alloc);
    for (const auto property : {P::ScanCount, P::Averaging})
        EXPECT_EQ(document().getProcessSettings().getProperty(property).toInt(), before.getProperty(property).toInt());
    EXPECT_EQ(received(*m_follower, m_follower->commandCode(sim::CameraCommandSet::StartAcquisition)).size(), 1u);
    expectEveryDeviceStopped();

    const USBResult captured = capture();
    EXPECT_TRUE(captured.isValid()) << text(captured);
    expectACompleteRun();
}

// Memory runs out at the n-th allocation the end of a failed run makes with
// new: building the Stop of the follower, of the master, of the PD module,
// merging the run's errors into its result, and then none. Wherever it runs
// out, every device is stopped and the run fails with it.
TEST_F(RunFailure, MemoryRunningOutAsTheRunEndsFailsItAndTheNextRunWorks)
{
    if (!testalloc::s_available)
        GTEST_SKIP() << "ThreadSanitizer's allocation functions cannot be replaced";
    const long failedAtStart = testalloc::failedAllocations();
    for (long n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        m_faulty->failAtStep = 3;
        m_faulty->failAllocationAfterFinalise = n;
        const long failedBefore = testalloc::failedAllocations();
        const USBResult result = runWith(s_longRun);
        testalloc::disarm();
        if (testalloc::failedAllocations() > failedBefore)
            EXPECT_EQ(text(result), "Out of memory.");
        else
            EXPECT_EQ(text(result).rfind("Step 3 failed.\n", 0), 0u) << text(result);
        expectEveryDeviceStopped();
        ASSERT_NO_FATAL_FAILURE(expectACompleteRun());
    }
    EXPECT_GE(testalloc::failedAllocations() - failedAtStart, 3)
        << "the end of the run no longer builds a Stop per device with new";
}

// The same on the processor's own thread, where the end of a threaded run
// takes place: the Stop of the follower finds no memory there.
TEST_F(RunFailure, MemoryRunningOutAsAThreadedRunEndsFailsItAndTheNextRunWorks)
{
    if (!testalloc::s_available)
        GTEST_SKIP() << "ThreadSanitizer's allocation functions cannot be replaced";
    class Completion : public OrvelDriverPacketProcessor::ICallback
    {
    public:
        void completed(const USBResult& result) override
        {
            m_result = result;
            m_done = true;
        }
        void progressChanged(const QMap<int, int>&, const QMap<int, int>&) override {}
        std::atomic<bool> m_done{false};
        USBResult m_result;
    } completion;
    m_faulty->failAtStep = 3;
    m_faulty->failAllocationAfterFinalise = 1;
    document().getProcessSettings().setProperty(P::ScanCount, s_longRun);
    OrvelDriverDefaultSettingsMapper mapper(&document());
    document().runCalculationsOnThread(&mapper, &completion);
    ASSERT_TRUE(waitUntil([&] { return completion.m_done.load(); }));
    EXPECT_EQ(text(completion.m_result), "Out of memory.");
    expectEveryDeviceStopped();
    expectACompleteRun();
}
