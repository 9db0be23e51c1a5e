// What the library interface does when a device, the cable or a stream
// misbehaves in each phase of a set-up's life: one table of phase x fault.
// Every cell checks that the call ends within a bound with the expected
// OrvelLibException (or succeeds where the fault cannot touch the phase),
// that no thread of the library is left running and no device left open,
// and that the same object initialises and measures again once the fault is
// gone.

#include "TestProcessState.h"
#include "lib/LibTestSupport.h"

#include "SimCameraCommandSet.h"
#include "SimLifeWorker.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

using namespace libtest;

namespace {

enum class Phase
{
    Connect,     // initialiseScript up to the calibration
    Calibration, // the flash calibration download inside initialiseScript
    Background,  // captureBackground
    Run,         // runMeasurement
    Close,       // close
};

enum class Fault
{
    Vanish,    // the device leaves the bus
    Delay,     // a reply comes too late (after the reply time-out)
    Corrupt,   // one byte on the wire is changed
    Busy,      // a command is answered with the busy status
    Cut,       // a reply or stream packet ends early
    PdStreams, // the PD module streams without being started / after Stop
};

const char* phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Connect:
        return "connect";
    case Phase::Calibration:
        return "calibration";
    case Phase::Background:
        return "background";
    case Phase::Run:
        return "run";
    case Phase::Close:
        return "close";
    }
    return "?";
}

const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::Vanish:
        return "vanish";
    case Fault::Delay:
        return "delay";
    case Fault::Corrupt:
        return "corrupt";
    case Fault::Busy:
        return "busy";
    case Fault::Cut:
        return "cut";
    case Fault::PdStreams:
        return "pdStreams";
    }
    return "?";
}

// No exception: the fault cannot reach the phase, or the library rides it out.
constexpr Ex::ErrorCode kSucceeds = Ex::NoError;

struct Cell
{
    Phase phase;
    Fault fault;
    Ex::ErrorCode expected;
};

std::string cellName(const ::testing::TestParamInfo<Cell>& info)
{
    return std::string(phaseName(info.param.phase)) + "_" + faultName(info.param.fault);
}

// Handles the bus gave out that were not closed since (from the call record).
int openHandles()
{
    std::set<FT_HANDLE> open;
    for (const sim::Call& call : sim::Bus::instance().calls()) {
        if (call.name == "FT_Open" && call.status == FT_OK)
            open.insert(call.handle);
        else if (call.name == "FT_Close")
            open.erase(call.handle);
    }
    return int(open.size());
}


// A camera with a flash calibration and a PD module, both in one script that
// calibrates, subtracts a background and keeps its scans.
class FaultMatrix : public EmulatedBus, public ::testing::WithParamInterface<Cell>
{
protected:
    // A call that runs into a fault ends well within this (the reply
    // time-out is 4 s; a measurement's time-out is set to 1 s).
    static constexpr auto kCallBound = 20s;

    void SetUp() override
    {
        EmulatedBus::SetUp();
        m_camera = plugCamera({18, 1, 6});
        m_pd = sim::PdDevice::plug(1);
        m_script = m_scratch.write(
            "setup.xml",
            script(cameraElement(*m_camera, 1, true) + "<pd serial=\"" + m_pd->serialNumber()
                   + "\" number=\"1\" ch1=\"1\"/>" + "<preprocessor camera=\"1\" type=\"calibrate\"/>"
                   + "<preprocessor camera=\"1\" type=\"subtract_background\"/>"
                   + "<calculation name=\"c\" keepscans=\"1\"><measurement camera=\"1\"/></calculation>"));
        // Qt's and the emulated devices' own threads are there once a set-up
        // has come and gone; what is left above that after a cell is ours.
        {
            Doc warmUp;
            warmUp.initialiseScript(m_script);
            warmUp.setScanCount(2);
            warmUp.runMeasurement();
        }
        // The emulation's one thread that carries out a device's own
        // vanishing starts at its first use and stays: start it now.
        sim::LifeWorker::instance().vanish(std::weak_ptr<sim::Bridge>());
        m_baseThreads = threadCount();
    }

    std::uint8_t code(int action) const { return m_camera->commandCode(action); }
    sim::Bridge& cameraBridge() const { return *sim::Bus::instance().bridges().at(0); }
    sim::Bridge& pdBridge() const { return *sim::Bus::instance().bridges().at(1); }

    // Arms the fault so that it hits the phase's first device traffic.
    void arm(Phase phase, Fault fault)
    {
        const std::uint8_t command =
            phase == Phase::Connect       ? code(sim::CameraCommandSet::ReadSensorConfiguration)
            : phase == Phase::Calibration ? code(sim::CameraCommandSet::ReadFlashPage)
            : phase == Phase::Close       ? code(sim::CameraCommandSet::StopAcquisition)
                                          : code(sim::CameraCommandSet::StartAcquisition);
        const bool streaming = phase == Phase::Background || phase == Phase::Run;
        // Closing an idle set-up sends the camera nothing, so the faults that
        // wait for a command stay unseen there; close must still succeed.
        const bool onCommand = phase != Phase::Close && fault != Fault::PdStreams && fault != Fault::Corrupt
                               && (fault == Fault::Delay || fault == Fault::Busy || !streaming);
        if (onCommand)
            m_faultCommand = command;
        switch (fault) {
        case Fault::Vanish:
            if (phase == Phase::Close)
                cameraBridge().vanish();
            else if (phase == Phase::Run)
                m_camera->vanishAfterScans(1);
            else
                // A background capture is done with its first scan, so the
                // camera leaves at its Start instead.
                m_camera->vanishOnCommand(command);
            break;
        case Fault::Delay:
            // The reply is swallowed: it would arrive after any time-out.
            m_camera->setReplyFault(command, sim::ReplyFault::noReply());
            break;
        case Fault::Corrupt:
            if (streaming)
                // The first byte of the stream's first packet (its type).
                cameraBridge().fifo().corruptByte(0, 0xFF);
            else if (phase == Phase::Calibration || phase == Phase::Close)
                // A byte of the calibration block flipped in the flash.
                m_camera->setFlashFault(sim::CameraDevice::FlashFault::BadChecksum);
            else
                // The first byte the camera answers after opening.
                cameraBridge().serial().corruptByte(0, 0xFF);
            break;
        case Fault::Busy:
            m_camera->setReplyFault(command, sim::ReplyFault::withStatus(2));
            break;
        case Fault::Cut:
            if (streaming)
                m_camera->cutPacket(0, 20);
            else
                m_camera->setReplyFault(command, sim::ReplyFault::wrongLength(-2));
            break;
        case Fault::PdStreams:
            m_pd->setStreamAtConnect(true);
            m_pd->setStreamBeforeStart(true);
            m_pd->setStreamAfterStop(true);
            break;
        }
    }

    void clear()
    {
        m_camera->clearReplyFaults();
        m_camera->clearVanishOnCommand();
        m_camera->vanishAfterScans(0);
        m_camera->setFlashFault(sim::CameraDevice::FlashFault::None);
        m_camera->setStreamFault(sim::CameraDevice::StreamFault::None);
        m_camera->cutPacket(std::numeric_limits<std::uint64_t>::max(), 0); // a scan never reached
        m_pd->setStreamAtConnect(false);
        m_pd->setStreamBeforeStart(false);
        m_pd->setStreamAfterStop(false);
        for (sim::Bridge* bridge : {&cameraBridge(), &pdBridge()})
            if (!bridge->isPresent())
                bridge->reappear();
    }

    std::shared_ptr<sim::CameraDevice> m_camera;
    std::shared_ptr<sim::PdDevice> m_pd;
    std::string m_script;
    int m_baseThreads = 0;
    std::optional<std::uint8_t> m_faultCommand; // the command the fault waits for
};

TEST_P(FaultMatrix, EndsWithItsCodeLeavesNothingBehindAndRecovers)
{
    const Cell cell = GetParam();
    Doc document;
    const bool initialising = cell.phase == Phase::Connect || cell.phase == Phase::Calibration;
    if (!initialising) {
        document.initialiseScript(m_script);
        document.setScanCount(20);
        document.setTimeout(1000);
    }
    if (cell.phase == Phase::Close && cell.fault == Fault::PdStreams) {
        arm(cell.phase, cell.fault);
        document.runMeasurement(); // the PD keeps streaming after this run's Stop
    } else {
        arm(cell.phase, cell.fault);
    }

    m_camera->clearCommands();
    if (!initialising) {
        EXPECT_GT(openHandles(), 0);
    }
    const auto started = std::chrono::steady_clock::now();
    const Thrown thrown = thrownBy([&] {
        switch (cell.phase) {
        case Phase::Connect:
        case Phase::Calibration:
            document.initialiseScript(m_script);
            break;
        case Phase::Background:
            document.captureBackground();
            break;
        case Phase::Run:
            document.runMeasurement();
            break;
        case Phase::Close:
            document.close();
            break;
        }
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kCallBound);
    // For the record (--gtest_output=xml): what the host was told, and when.
    RecordProperty("thrown", thrown.libException ? std::to_string(int(thrown.exception.getErrorCode())) + " "
                                                       + thrown.exception.getDescription()
                                                 : thrown.other);
    RecordProperty("ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (cell.expected == kSucceeds) {
        EXPECT_FALSE(thrown.libException)
            << int(thrown.exception.getErrorCode()) << ": " << thrown.exception.getDescription();
        EXPECT_EQ(thrown.other, "nothing");
    } else {
        ASSERT_TRUE(thrown.libException) << "threw " << thrown.other;
        EXPECT_EQ(thrown.exception.getErrorCode(), cell.expected) << thrown.exception.getDescription();
    }

    if (m_faultCommand) {
        const auto commands = m_camera->commands();
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const sim::CommandRecord& c) {
            return c.code == *m_faultCommand;
        })) << "the phase never sent the command the fault waits for";
    }

    // A failed initialisation closes what it opened; after a run or capture
    // the set-up stays open until it is closed.
    if (!initialising || cell.expected == kSucceeds)
        document.close();
    EXPECT_EQ(openHandles(), 0);
    clear();
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= m_baseThreads; }, 5s))
        << threadCount() << " threads, " << m_baseThreads << " before:" << threadNames();

    // The same object sets up and measures again.
    ASSERT_NO_THROW(document.initialiseScript(m_script));
    document.setScanCount(3);
    ASSERT_NO_THROW(document.captureBackground());
    ASSERT_NO_THROW(document.runMeasurement());
    EXPECT_EQ(document.getAllScans(0).size(), 3u);
    EXPECT_FALSE(document.getPDValues(1, 1).empty());
    document.close();
    EXPECT_EQ(openHandles(), 0);
}

// Phase x fault; each row says what the host sees.
const Cell kCells[] = {
    // connect: the camera's first read after opening it
    {Phase::Connect, Fault::Vanish, Ex::ConnectError},
    {Phase::Connect, Fault::Delay, Ex::ConnectError},
    {Phase::Connect, Fault::Corrupt, Ex::ConnectError},
    {Phase::Connect, Fault::Busy, Ex::ConnectError},
    {Phase::Connect, Fault::Cut, Ex::ConnectError},
    {Phase::Connect, Fault::PdStreams, kSucceeds},
    // calibration: the flash pages
    {Phase::Calibration, Fault::Vanish, Ex::CalibrationError},
    {Phase::Calibration, Fault::Delay, Ex::CalibrationError},
    {Phase::Calibration, Fault::Corrupt, Ex::CalibrationError},
    {Phase::Calibration, Fault::Busy, Ex::CalibrationError},
    {Phase::Calibration, Fault::Cut, Ex::CalibrationError},
    {Phase::Calibration, Fault::PdStreams, kSucceeds},
    // background capture
    {Phase::Background, Fault::Vanish, Ex::BackgroundCaptureError},
    {Phase::Background, Fault::Delay, Ex::BackgroundCaptureError},
    {Phase::Background, Fault::Corrupt, Ex::BackgroundCaptureError},
    {Phase::Background, Fault::Busy, Ex::BackgroundCaptureError},
    {Phase::Background, Fault::Cut, Ex::BackgroundCaptureError},
    {Phase::Background, Fault::PdStreams, kSucceeds},
    // run
    {Phase::Run, Fault::Vanish, Ex::MeasurementError},
    {Phase::Run, Fault::Delay, Ex::MeasurementError},
    {Phase::Run, Fault::Corrupt, Ex::MeasurementError},
    {Phase::Run, Fault::Busy, Ex::MeasurementError},
    {Phase::Run, Fault::Cut, Ex::MeasurementError},
    {Phase::Run, Fault::PdStreams, kSucceeds},
    // close never throws; an idle camera is sent no command, so only a
    // vanished device or a streaming PD module reaches it
    {Phase::Close, Fault::Vanish, kSucceeds},
    {Phase::Close, Fault::Delay, kSucceeds},
    {Phase::Close, Fault::Corrupt, kSucceeds},
    {Phase::Close, Fault::Busy, kSucceeds},
    {Phase::Close, Fault::Cut, kSucceeds},
    {Phase::Close, Fault::PdStreams, kSucceeds},
};

INSTANTIATE_TEST_SUITE_P(PhaseByFault, FaultMatrix, ::testing::ValuesIn(kCells), cellName);

} // namespace
