// What a set-up leaves for the next one over the same devices: a run that
// failed while its camera was still streaming leaves no bytes behind in the
// camera's channels, and a new set-up starts from the default settings, the
// scan time-out included. What a failed run leaves for the next run of the
// same object: nothing that keeps it from running.

#include "LibTestSupport.h"
#include "TestThreadCreation.h"

using namespace libtest;

namespace {

const Model k18_1{18, 1, 6};

const std::string kCalculation = "<calculation name=\"c\"><measurement camera=\"1\"/></calculation>";

} // namespace

class LibRecovery : public EmulatedBus
{};

TEST_F(LibRecovery, ARunThatFailsWhileTheCameraStreamsLeavesNothingForTheNextSetUp)
{
    auto camera = plugCamera(k18_1);
    const std::string path = m_scratch.write("setup.xml", script(cameraElement(*camera, 1, true) + kCalculation));
    const std::pair<const char*, std::function<void()>> faults[] = {
        // The scan is refused, the stream channel reads on.
        {"a malformed scan", [&] { camera->setStreamFault(sim::CameraDevice::StreamFault::HeaderOnly, 2500); }},
        // The stream channel's reader gives up at once; the camera streams
        // on until it is stopped, and what it sent waits for block credit
        // in the camera.
        {"a corrupt packet", [&] { camera->bridge()->fifo().corruptByte(0, 0xFF); }},
    };
    for (const auto& [what, plant] : faults) {
        SCOPED_TRACE(what);
        {
            Doc document;
            ASSERT_NO_THROW(document.initialiseScript(path));
            // Millisecond scans, a hundred times faster than real time.
            document.setIntegrationTime(1000);
            document.setScanCount(5000);
            plant();
            EXPECT_TRUE(throwsCode([&] { document.runMeasurement(); }, Ex::MeasurementError));
            camera->setStreamFault(sim::CameraDevice::StreamFault::None);
            // The camera is stopped and nothing it sent is left, in the
            // camera or in the bridge.
            EXPECT_FALSE(camera->acquiring());
            EXPECT_EQ(camera->bridge()->fifo().pendingBytes(), 0u);
            EXPECT_EQ(camera->bridge()->fifo().hostQueued(), 0u);
        }
        Doc next;
        const Thrown thrown = thrownBy([&] { next.initialiseScript(path); });
        ASSERT_EQ(thrown.other, "nothing") << int(thrown.exception.getErrorCode()) << " "
                                           << thrown.exception.getDescription();
        next.setScanCount(20);
        ASSERT_NO_THROW(next.runMeasurement());
        EXPECT_EQ(next.getResult(0).size(), 1024u);
    }
}

TEST_F(LibRecovery, ASetUpInitialisedAgainStartsFromTheDefaultScanTimeOut)
{
    auto camera = plugCamera(k18_1);
    const std::string path = m_scratch.write("setup.xml", script(cameraElement(*camera, 1, true) + kCalculation));
    Doc document;
    document.initialiseScript(path);
    document.setTimeout(60000);
    document.initialiseScript(path);

    // No scan ever comes: the run ends on the default time-out of a few
    // seconds, not on the minute the earlier set-up asked for.
    camera->setIgnoreStart(true);
    const auto start = std::chrono::steady_clock::now();
    const Thrown thrown = thrownBy([&] { document.runMeasurement(); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(thrown.libException) << thrown.other;
    EXPECT_EQ(thrown.exception.getErrorCode(), Ex::MeasurementError);
    EXPECT_NE(thrown.exception.getDescription().find("time-out"), std::string::npos)
        << thrown.exception.getDescription();
    EXPECT_LT(waited, 30s);
}

// The run's scan consumer is the one thread every run starts. When the
// system cannot create threads (its resources ran out), the run fails at
// once with "Out of memory." rather than wait for ever on scans nobody
// decodes, the camera is not left acquiring, and the same object runs once
// threads can be created again.
TEST_F(LibRecovery, ARunWhoseScanConsumerCannotStartFailsAndTheObjectRunsAgain)
{
    auto camera = plugCamera(k18_1);
    const std::string path = m_scratch.write("setup.xml", script(cameraElement(*camera, 1, true) + kCalculation));
    Doc document;
    ASSERT_NO_THROW(document.initialiseScript(path));
    document.setScanCount(20);
    Thrown thrown;
    {
        ThreadCreationFails noThreads;
        thrown = thrownBy([&] { document.runMeasurement(); });
    }
    ASSERT_TRUE(thrown.libException) << thrown.other;
    EXPECT_EQ(thrown.exception.getErrorCode(), Ex::MeasurementError);
    EXPECT_EQ(thrown.exception.getDescription(), "Out of memory.");
    EXPECT_FALSE(camera->acquiring());

    thrown = thrownBy([&] { document.runMeasurement(); });
    ASSERT_EQ(thrown.other, "nothing") << thrown.exception.getDescription();
    EXPECT_EQ(document.getResult(0).size(), 1024u);
}
