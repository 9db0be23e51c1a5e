// Runs and background captures whose settings pace the devices slowly or
// quickly, through the library interface against emulated devices: slow
// internal and external triggers, the shortest scan time-out, a camera that
// stops streaming, processing that falls far behind a camera and a PD
// module, and memory that runs out while it does.

#include "LibTestSupport.h"
#include "TestProcessState.h"
#include "TestSanitizers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <sys/resource.h>

using namespace libtest;

namespace {

// The largest legal run; the sanitizer builds, which take each scan many
// times as long, run a part of it (the unoptimised AddressSanitizer build a
// tenth, ThreadSanitizer a sixtieth), enough for what they look for.
#if defined(ORVEL_TEST_TSAN)
const int kLargestRunScans = 1000;
#elif defined(ORVEL_TEST_ASAN)
const int kLargestRunScans = 6000;
#else
const int kLargestRunScans = 60000;
#endif

const std::string kKeeping =
    "<calculation name=\"kept\" keepscans=\"1\"><measurement camera=\"1\"/></calculation>";
const std::string kNotKeeping = "<calculation name=\"plain\"><measurement camera=\"1\"/></calculation>";
const std::string kTimeOut = "Measurement encountered a time-out (waited longer than ";

class LibPacing : public EmulatedBus
{
protected:
    // One (18,1) camera with the 1024-pixel sensor, master, with the given
    // camera attributes and further elements.
    void initialise(const std::string& elements, const std::string& cameraAttributes = "")
    {
        m_camera = plugCamera({18, 1, 6});
        const std::string camera = "<camera serial=\"" + m_camera->serialNumber()
                                   + "\" number=\"1\" master=\"1\" " + cameraAttributes + "/>";
        m_document.initialiseScript(m_scratch.write("setup.xml", script(camera + elements)));
    }

    // The largest sensor at the shortest integration time, in real time,
    // with pixels that hardly compress and an inverse transform before
    // `calculations` calculations, alternately magnitude and phase: the
    // camera delivers faster than processing takes its scans.
    void initialiseLaggingRun(int calculations)
    {
        sim::Emulation::setTimeScale(1.0);
        sim::CameraDevice::Config config = cameraConfig({18, 1, 6});
        config.sensorType = 4; // 4096 pixels
        m_camera = sim::CameraDevice::plug(config);
        m_camera->setPixelFunction([](std::uint64_t scan, int pixel) {
            std::uint64_t noise = scan * 6364136223846793005ull + std::uint64_t(pixel) * 1442695040888963407ull;
            noise ^= noise >> 29;
            return std::uint16_t(noise);
        });
        std::string elements;
        for (int k = 0; k < calculations; ++k) {
            const std::string kind = k % 2 ? "phase" : "magnitude";
            elements += "<calculation name=\"c" + std::to_string(k) + "\"><" + kind
                        + "><measurement camera=\"1\"/></" + kind + "></calculation>";
        }
        m_document.initialiseScript(m_scratch.write(
            "setup.xml", script(cameraElement(*m_camera, 1, true) + "<preprocessor camera=\"1\" type=\"ifft\"/>"
                                + elements)));
        m_document.setIntegrationTime(2);
    }

    // Whether every calculation has a finite result of one size.
    ::testing::AssertionResult everyResultComplete(int calculations)
    {
        const std::size_t pixels = m_document.getResult(0).size();
        if (pixels == 0)
            return ::testing::AssertionFailure() << "calculation 0 has an empty result";
        for (int calculation = 0; calculation < calculations; ++calculation) {
            const std::vector<double> result = m_document.getResult(calculation);
            if (result.size() != pixels)
                return ::testing::AssertionFailure()
                       << "calculation " << calculation << ": " << result.size() << " values, not " << pixels;
            if (!std::all_of(result.cbegin(), result.cend(), [](double v) { return std::isfinite(v); }))
                return ::testing::AssertionFailure() << "calculation " << calculation << ": a value not finite";
        }
        return ::testing::AssertionSuccess();
    }

    Doc m_document;
    std::shared_ptr<sim::CameraDevice> m_camera;
};

} // namespace

// The camera's scans wait upstream of the processor while the PD values go
// straight to it: a run far behind its devices must still pair every scan
// with its PD value. The devices run a hundred times faster than their
// settings say, so processing (keeping every scan) falls behind by almost
// the whole run.
TEST_F(LibPacing, ProcessingFarBehindACameraAndAPDLosesNothing)
{
    auto pd = sim::PdDevice::plug(1);
    pd->setSampleFunction([](std::uint64_t packet, int) { return std::uint16_t(500 + packet % 1000); });
    // Binned by 4 in software: a quarter of the pixels to keep.
    initialise("<pd serial=\"" + pd->serialNumber() + "\" number=\"1\" ch1=\"1\"/>" + kKeeping,
               "binning=\"2\"");
    m_camera->setPixelFunction([](std::uint64_t scan, int) { return std::uint16_t(1 + scan % 10000); });
    const int scans = 20000;
    m_document.setIntegrationTime(100);
    m_document.setTriggerMode(Doc::TriggerMode(1));
    m_document.setInternalTriggerFrequency(5000.0);
    m_document.setScanCount(scans);

    const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
    ASSERT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();

    const std::vector<std::vector<unsigned short>> kept = m_document.getAllScans(0);
    ASSERT_EQ(kept.size(), std::size_t(scans));
    ASSERT_FALSE(kept[0].empty());
    // Every scan in order: the emulated scan number shows in every pixel
    // (times the binning's sum).
    const int factor = kept[0][0];
    ASSERT_GT(factor, 0);
    for (int k = 0; k < scans; ++k)
        ASSERT_EQ(int(kept[std::size_t(k)][0]), factor * (1 + k % 10000)) << "scan " << k;

    const std::vector<double> values = m_document.getPDValues(1, 1);
    const double reference = m_document.getPDReference(1, 1);
    ASSERT_GE(values.size(), std::size_t(scans));
    ASSERT_GT(reference, 0.0);
    for (int k = 0; k < scans; ++k)
        ASSERT_NEAR(values[std::size_t(k)], reference * (500.0 + k % 1000) / 500.0, 1e-9 * reference)
            << "window " << k;
}

// The largest run of the largest sensor at the shortest integration time,
// in real time, with pixels that hardly compress and an inverse transform
// before eight calculations: the camera delivers about twice as fast as
// processing takes its scans, so by the time the camera is done about half
// the run (in the optimised build some 30,000 raw scans, over 256 MiB)
// waits to be processed. It is held, and every calculation gets its result.
TEST_F(LibPacing, TheLargestRunCompletesWhenProcessingFallsFarBehindTheCamera)
{
#ifdef __i386__
    GTEST_SKIP() << "the emulated 32-bit build processes about ten of these scans a second";
#endif
    const int calculations = 8;
    initialiseLaggingRun(calculations);
    m_document.setScanCount(kLargestRunScans);

    const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
    ASSERT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();
    EXPECT_EQ(m_camera->scansSent(), std::uint64_t(kLargestRunScans));
    EXPECT_TRUE(everyResultComplete(calculations));
}

namespace {

// Ends the child process of a death test: what it found on standard error,
// and exit code 0 only when everything held.
[[noreturn]] void endChild(bool held, const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(held ? 0 : 1);
}

} // namespace

// The lagging run holds its backlog inside the library, so it is the
// library's own threads (a camera's consumer and protocol workers, besides
// the loop) that meet memory running out. That fails the run with
// "Out of memory." as it does on the caller's thread, ends nothing else,
// and once memory is back the same object runs again. It runs in a child
// process whose address space is limited, after a first short run, to what
// it uses then and 320 MiB more.
TEST_F(LibPacing, MemoryRunningOutOnALibraryThreadFailsOnlyTheRun)
{
#if defined(ORVEL_TEST_ASAN) || defined(ORVEL_TEST_TSAN)
    GTEST_SKIP() << "a sanitizer reserves far more address space than the limit leaves";
#endif
#ifdef __i386__
    GTEST_SKIP() << "the emulated 32-bit build takes no limit on its address space, and processes about ten of "
                    "these scans a second";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // One heap for every thread, so that the limit holds for all of
            // them alike.
            mallopt(M_ARENA_MAX, 1);
            const int calculations = 16;
            initialiseLaggingRun(calculations);
            m_document.setScanCount(100);
            Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
            if (thrown.other != "nothing")
                endChild(false, "the first short run: " + thrown.other + " " + thrown.exception.getDescription());

            // The emulated bus's record of every call it answered is the
            // tests' own, not the bridge's: it stays out of the run.
            sim::Bus::instance().setRecording(false);
            rlimit unlimited{};
            getrlimit(RLIMIT_AS, &unlimited);
            rlimit limited = unlimited;
            limited.rlim_cur = rlim_t(processMemory().mapped) + (rlim_t(320) << 20);
            setrlimit(RLIMIT_AS, &limited);
            m_document.setScanCount(kLargestRunScans);
            thrown = thrownBy([&] { m_document.runMeasurement(); });
            setrlimit(RLIMIT_AS, &unlimited);
            if (!thrown.libException || thrown.exception.getErrorCode() != Ex::MeasurementError
                || thrown.exception.getDescription() != "Out of memory.")
                endChild(false, "the limited run: " + thrown.other + " code "
                                    + std::to_string(int(thrown.exception.getErrorCode())) + " \""
                                    + thrown.exception.getDescription() + "\"");

            m_document.setScanCount(1000);
            thrown = thrownBy([&] { m_document.runMeasurement(); });
            if (thrown.other != "nothing")
                endChild(false, "the run after: " + thrown.other + " " + thrown.exception.getDescription());
            const ::testing::AssertionResult complete = everyResultComplete(calculations);
            endChild(bool(complete), complete ? "ran again" : complete.message());
        },
        ::testing::ExitedWithCode(0), "ran again");
}

// Trigger mode 2 waits for its triggers without a time limit, the
// background capture too: 256 raw scans at 20 Hz take 12.8 s.
TEST_F(LibPacing, ABackgroundCaptureWaitsForSlowExternalTriggers)
{
    initialise(kNotKeeping);
    m_document.setIntegrationTime(10);
    m_document.setTriggerMode(Doc::TriggerMode(2));
    std::atomic<bool> done{false};
    std::atomic<int> fired{0};
    std::thread triggers([&] {
        while (!done) {
            m_camera->fireTriggers();
            ++fired;
            std::this_thread::sleep_for(50ms);
        }
    });
    const Thrown thrown = thrownBy([&] { m_document.captureBackground(); });
    done = true;
    triggers.join();
    EXPECT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();
    EXPECT_GE(fired, 256);
}

// An internal trigger of 2.4 Hz with 16 raw scans per output scan: one scan
// takes 6.7 s, longer than the default time-out of 4 s.
TEST_F(LibPacing, ASlowInternalTriggerPacesTheTimeOut)
{
    sim::Emulation::setTimeScale(1.0);
    initialise(kNotKeeping);
    m_document.setIntegrationTime(10);
    m_document.setTriggerMode(Doc::TriggerMode(1));
    m_document.setInternalTriggerFrequency(2.4);
    m_document.setHardwareAveraging(Doc::HardwareAveraging_16);
    m_document.setScanCount(1);
    const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
    EXPECT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();
}

// Time-out 0 asks for the shortest bound the settings allow; it covers the
// run's start as well as the gaps between 1 ms scans.
TEST_F(LibPacing, HealthyRunsPassAtTheShortestTimeOut)
{
    sim::Emulation::setTimeScale(1.0);
    initialise(kNotKeeping);
    m_document.setIntegrationTime(1000);
    m_document.setScanCount(50);
    m_document.setTimeout(0);
    for (int run = 0; run < 20; ++run) {
        const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
        ASSERT_EQ(thrown.other, "nothing") << "run " << run << ": " << thrown.exception.getDescription();
    }
}

// A camera that stops streaming mid-run (its device time slows down ten
// thousand times) still ends the run soon after the bound.
TEST_F(LibPacing, ACameraThatStopsStreamingEndsTheRunNearTheBound)
{
    sim::Emulation::setTimeScale(1.0);
    initialise(kNotKeeping);
    m_document.setIntegrationTime(1000);
    m_document.setScanCount(60000);
    for (const int timeout : {0, 500}) {
        SCOPED_TRACE(timeout);
        sim::Emulation::setTimeScale(1.0);
        m_document.setTimeout(timeout);
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            ASSERT_TRUE(m_camera->waitForScans(50, 20s));
            stopped = std::chrono::steady_clock::now();
            sim::Emulation::setTimeScale(10000.0);
        });
        const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_TRUE(thrown.libException) << thrown.other;
        EXPECT_EQ(thrown.exception.getErrorCode(), Ex::MeasurementError);
        EXPECT_NE(thrown.exception.getDescription().find(kTimeOut), std::string::npos)
            << thrown.exception.getDescription();
        // The bound is at most 0.5 s; the run's end (stopping the camera
        // included) may take a slow machine a few seconds more.
        EXPECT_LT(ended - stopped, 5s);
        EXPECT_GE(ended - stopped, std::chrono::milliseconds(std::max(timeout, 250)));
    }
}
