// A long stretch of runs and background captures through the library
// interface against an emulated camera and PD module at full speed: every
// scan the camera sends is kept, in order; resident memory stays flat after
// the warm-up; no file descriptor or thread is left behind.
//
// CI runs it for ORVEL_SOAK_SECONDS (default 40). ORVEL_SOAK_SCANS=<n> runs
// until n scans instead, without a time limit, for example:
//     ORVEL_SOAK_SCANS=1000000 build/release/test_soak_SoakTest

#include "TestProcessState.h"
#include "TestSanitizers.h"
#include "lib/LibTestSupport.h"

#include <cinttypes>

using namespace libtest;

namespace {

constexpr int kScansPerRun = 500;
constexpr int kRunsPerBackground = 10;

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    return std::strtoull(text, nullptr, 10);
}

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default)
// before reusing it, so resident memory climbs that far before it levels.
#ifdef ORVEL_TEST_ASAN
constexpr std::uint64_t kRssTolerance = 384ull << 20;
#else
constexpr std::uint64_t kRssTolerance = 64ull << 20;
#endif

class Soak : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
        // Full speed: the camera sends as fast as the host takes its scans.
        sim::Emulation::setPacing(false);
        // The call record would grow with every read of a long run.
        sim::Bus::instance().setRecording(false);
    }

    void TearDown() override
    {
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }

    ScratchFolder m_scratch;
};

TEST_F(Soak, EveryScanOfManyRunsArrivesInOrderWithoutGrowingOrLeaking)
{
    const std::uint64_t targetScans = environmentNumber("ORVEL_SOAK_SCANS", 0);
    const auto budget = std::chrono::seconds(environmentNumber("ORVEL_SOAK_SECONDS", 40));
    const bool timed = targetScans == 0;
    // A run of five hundred scans takes well under a second; the watchdog
    // allows a minute for any single run or capture to end.
    const auto runLimit = 60s;

    auto camera = plugCamera({18, 1, 6});
    auto pd = sim::PdDevice::plug(1);
    const std::string path = m_scratch.write(
        "soak.xml",
        script(cameraElement(*camera, 1, true) + "<pd serial=\"" + pd->serialNumber()
               + "\" number=\"1\" ch1=\"1\"/>"
               + "<calculation name=\"c\" keepscans=\"1\"><measurement camera=\"1\"/></calculation>"));

    // Qt's own threads and descriptors are there once a set-up has come and
    // gone; whatever stays above that after the stretch is a leak.
    {
        Watchdog watchdog(runLimit);
        Doc warmUp;
        warmUp.initialiseScript(path);
        warmUp.runMeasurement();
    }
    const int threadsBefore = threadCount();
    const int fdsBefore = processEntries("/proc/self/fd");
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t scans = 0, runs = 0, captures = 0, pdValues = 0;
    std::uint64_t warmRss = 0, peakRss = 0;
    int peakThreads = 0;
    {
        Doc document;
        {
            Watchdog watchdog(runLimit);
            document.initialiseScript(path);
            document.setScanCount(kScansPerRun);
        }
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (runs >= 20 && (timed ? elapsed >= budget : scans >= targetScans))
                break;
            Watchdog watchdog(runLimit);
            if (runs % kRunsPerBackground == 0) {
                document.captureBackground();
                ++captures;
            }
            document.runMeasurement();
            ++runs;
            // Every scan the camera sent was processed and kept, in order:
            // the emulated pixel 0 of scan k is 1000 + k % 1024.
            ASSERT_EQ(camera->scansSent(), std::uint64_t(kScansPerRun)) << "run " << runs;
            const std::vector<std::vector<unsigned short>> kept = document.getAllScans(0);
            ASSERT_EQ(kept.size(), std::size_t(kScansPerRun)) << "run " << runs;
            for (int k = 0; k < kScansPerRun; ++k)
                ASSERT_EQ(kept[k].at(0), sim::CameraDevice::defaultPixel(std::uint64_t(k), 0))
                    << "run " << runs << ", scan " << k;
            const std::vector<double> values = document.getPDValues(1, 1);
            ASSERT_FALSE(values.empty()) << "run " << runs;
            pdValues += values.size();
            scans += kScansPerRun;

            peakRss = std::max(peakRss, processMemory().resident);
            peakThreads = std::max(peakThreads, threadCount());
            // Warmed up after the first tenth of the stretch (and at least
            // twenty runs): buffers and pools have reached their size.
            const bool warm = timed ? elapsed >= budget / 10 : scans >= targetScans / 10;
            if (!warmRss && warm && runs >= 20)
                warmRss = processMemory().resident;
        }
        Watchdog watchdog(runLimit);
        document.close();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t endRss = processMemory().resident;
    // Threads the document has ended may take a moment to leave the list.
    waitUntil([&] { return threadCount() <= threadsBefore; }, 5s);
    const int threadsAfter = threadCount();
    const int fdsAfter = processEntries("/proc/self/fd");

    std::printf("soak: %" PRIu64 " scans in %" PRIu64 " runs and %" PRIu64 " background captures, %" PRIu64
                " PD values, %.1f s (%.0f scans/s)\n",
                scans, runs, captures, pdValues, seconds, scans / seconds);
    std::printf("soak: resident %.1f MiB after warm-up, %.1f MiB peak, %.1f MiB at the end\n",
                warmRss / 1048576.0, peakRss / 1048576.0, endRss / 1048576.0);
    std::printf("soak: threads %d before, %d peak, %d after; fds %d before, %d after\n", threadsBefore,
                peakThreads, threadsAfter, fdsBefore, fdsAfter);

    ASSERT_GE(runs, 20u) << "too few runs to judge memory";
    EXPECT_GT(warmRss, 0u);
    EXPECT_LE(peakRss, warmRss + kRssTolerance);
    EXPECT_LE(threadsAfter, threadsBefore) << "threads:" << threadNames();
    EXPECT_LE(fdsAfter, fdsBefore);
}

} // namespace
