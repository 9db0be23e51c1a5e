// Life cycle of the library interface: initialising from a script and from
// each single-device type against emulated cameras, the failures of each
// stage, closing, the process-wide members and the bulk resets.

#include "LibTestSupport.h"

#include "SimBootloaderResponder.h"
#include "SimCameraCommandSet.h"

#include <sys/stat.h>

using namespace libtest;

namespace {

const Model k18_1{18, 1, 6};

// Every member that needs an initialised object, called with plausible
// arguments.
const std::pair<const char*, std::function<void(Doc&)>> s_membersNeedingASetUp[] = {
    {"setHardwareAveraging", [](Doc& d) { d.setHardwareAveraging(Doc::HardwareAveraging_1); }},
    {"setResolution", [](Doc& d) { d.setResolution(Doc::Resolution_0); }},
    {"setScanCount", [](Doc& d) { d.setScanCount(1); }},
    {"setTriggerMode", [](Doc& d) { d.setTriggerMode(Doc::TriggerMode_Internal); }},
    {"setIntegrationMode", [](Doc& d) { d.setIntegrationMode(Doc::IntegrationMode_Standard); }},
    {"setOutCycleCount", [](Doc& d) { d.setOutCycleCount(1); }},
    {"setScanClockSpeed", [](Doc& d) { d.setScanClockSpeed(Doc::ScanClockSpeed_Fast); }},
    {"setTriggerDelay", [](Doc& d) { d.setTriggerDelay(0); }},
    {"setIntegrationTime", [](Doc& d) { d.setIntegrationTime(100); }},
    {"setInternalTriggerFrequency", [](Doc& d) { d.setInternalTriggerFrequency(10.0); }},
    {"setSyncOutMode", [](Doc& d) { d.setSyncOutMode(Doc::OutPortMode_0); }},
    {"setAuxOutMode", [](Doc& d) { d.setAuxOutMode(Doc::OutPortMode_0); }},
    {"runMeasurement", [](Doc& d) { d.runMeasurement(); }},
    {"captureBackground", [](Doc& d) { d.captureBackground(); }},
    {"setTimeout", [](Doc& d) { d.setTimeout(100); }},
    {"enableWriteScansToFile", [](Doc& d) { d.enableWriteScansToFile(0, "scans.bin"); }},
    {"getResult", [](Doc& d) { d.getResult(0); }},
    {"getComplexResult", [](Doc& d) { d.getComplexResult(0); }},
    {"getScan", [](Doc& d) { d.getScan(0, 0); }},
    {"getComplexScan", [](Doc& d) { d.getComplexScan(0, 0); }},
    {"getAllScans", [](Doc& d) { d.getAllScans(0); }},
    {"getPDValues", [](Doc& d) { d.getPDValues(1, 1); }},
    {"getPDReference", [](Doc& d) { d.getPDReference(1, 1); }},
};

::testing::AssertionResult notInitialised(Doc& document)
{
    return throwsCode([&] { document.setScanCount(1); }, Ex::NotInitialised, "Not initialised.");
}

// Runs a short measurement and returns calculation 0's result.
std::vector<double> measure(Doc& document, int scans)
{
    document.setScanCount(scans);
    document.runMeasurement();
    return document.getResult(0);
}

} // namespace

class LibLifecycle : public EmulatedBus
{};

TEST_F(LibLifecycle, EveryMemberOfAFreshOrClosedObjectThrowsNotInitialised)
{
    Doc fresh;
    Doc closed;
    auto camera = plugCamera(k18_1);
    closed.initialiseSingleDevice(Doc::SingleDevice_18_1, true);
    closed.close();
    for (Doc* document : {&fresh, &closed}) {
        // Not a structured binding: a lambda may not capture one in C++17.
        for (const auto& member : s_membersNeedingASetUp) {
            SCOPED_TRACE(member.first);
            const auto& call = member.second;
            EXPECT_TRUE(throwsCode([&] { call(*document); }, Ex::NotInitialised, "Not initialised."));
        }
    }
    // close() on an object that is not initialised, and twice, does nothing.
    EXPECT_NO_THROW(fresh.close());
    EXPECT_NO_THROW(closed.close());
    EXPECT_NO_THROW(closed.close());
}

TEST_F(LibLifecycle, EachSingleDeviceTypeSetsUpItsCameraWithOrWithoutKeptScans)
{
    struct Case
    {
        Doc::SingleDeviceType type;
        Model model;
        bool keepScans;
    };
    // Type 0 is the older name of type 1: the same model.
    const Case cases[] = {
        {Doc::SingleDevice_5_1_Legacy, {5, 1, 2}, true}, {Doc::SingleDevice_5_1, {5, 1, 2}, false},
        {Doc::SingleDevice_12_1, {12, 1, 1}, true},      {Doc::SingleDevice_11_1, {11, 1, 3}, false},
        {Doc::SingleDevice_13_1, {13, 1, 2}, true},      {Doc::SingleDevice_18_1, {18, 1, 6}, false},
        {Doc::SingleDevice_18_2, {18, 2, 6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        sim::Bus::instance().reset();
        // Instance 7: the built-in script matches any instance of the model.
        auto camera = plugCamera(c.model, 7);
        Doc document;
        ASSERT_NO_THROW(document.initialiseSingleDevice(c.type, c.keepScans));
        const std::vector<double> result = measure(document, 3);
        EXPECT_EQ(result.size(), std::size_t(camera->streamedPixelCount()));
        if (c.keepScans) {
            EXPECT_EQ(document.getAllScans(0).size(), 3u);
        } else {
            EXPECT_TRUE(throwsCode([&] { document.getAllScans(0); }, Ex::IndexOutOfRange,
                                   "No scans stored. Enable \"keepscans\" in the script file."));
        }
    }
}

TEST_F(LibLifecycle, AnUnknownDeviceTypeChangesNothing)
{
    auto camera = plugCamera(k18_1);
    Doc document;
    for (int type : {7, -1, 1000}) {
        EXPECT_TRUE(throwsCode([&] { document.initialiseSingleDevice(Doc::SingleDeviceType(type), false); },
                               Ex::UnsupportedDeviceType,
                               "Supported devices types are: 1 (Orvel-A), 2 (Orvel-B)"));
        EXPECT_TRUE(notInitialised(document));
    }
    document.initialiseSingleDevice(Doc::SingleDevice_18_1, true);
    document.setScanCount(2);
    for (int type : {7, -1}) {
        EXPECT_TRUE(throwsCode([&] { document.initialiseSingleDevice(Doc::SingleDeviceType(type), false); },
                               Ex::UnsupportedDeviceType));
    }
    // Still the same set-up, settings included: two kept scans.
    document.runMeasurement();
    EXPECT_EQ(document.getAllScans(0).size(), 2u);
}

TEST_F(LibLifecycle, EveryFailingStageLeavesTheObjectNotInitialisedWithEveryDeviceClosed)
{
    auto camera = plugCamera(k18_1);
    const std::string one = cameraElement(*camera, 1, true);
    const std::string calculation = "<calculation name=\"c\"><measurement camera=\"1\"/></calculation>";
    // Nothing ever writes to it: opening it to read would wait for ever.
    const std::string fifo = m_scratch.file("fifo.xml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        const char* name;
        std::function<void(Doc&)> initialise;
        Ex::ErrorCode code;
        std::string description; // empty: only the code is checked
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"missing script file", [&](Doc& d) { d.initialiseScript(m_scratch.file("absent.xml")); },
         Ex::ScriptFileError, "Unable to find script file.", [] {}},
        {"a FIFO as script file", [&](Doc& d) { d.initialiseScript(fifo); }, Ex::ScriptFileError,
         "Unable to open script file: not a regular file.", [] {}},
        {"no camera with the serial",
         [&](Doc& d) {
             d.initialiseScript(m_scratch.write(
                 "other.xml", script("<camera serial=\"KVBP018010999\" number=\"1\" master=\"1\"/>")));
         },
         Ex::ConnectError, "", [] {}},
        {"no master",
         [&](Doc& d) {
             d.initialiseScript(
                 m_scratch.write("nomaster.xml", script(cameraElement(*camera, 1, false) + calculation)));
         },
         Ex::InvalidSettings, "No master camera was defined.", [] {}},
        {"corrupt calibration",
         [&](Doc& d) {
             d.initialiseScript(m_scratch.write(
                 "calibrating.xml",
                 script(one + "<preprocessor camera=\"1\" type=\"calibrate\"/>" + calculation)));
         },
         Ex::CalibrationError, "",
         [&] { camera->setFlashFault(sim::CameraDevice::FlashFault::BadChecksum); }},
    };
    Doc document;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure replaces a working set-up over the same camera.
        camera->setFlashFault(sim::CameraDevice::FlashFault::None);
        ASSERT_NO_THROW(document.initialiseSingleDevice(Doc::SingleDevice_18_1, false));
        c.fault();
        EXPECT_TRUE(throwsCode([&] { c.initialise(document); }, c.code, c.description));
        EXPECT_TRUE(notInitialised(document));
        // Nothing stayed open: another object takes the camera at once.
        camera->setFlashFault(sim::CameraDevice::FlashFault::None);
        Doc other;
        ASSERT_NO_THROW(other.initialiseSingleDevice(Doc::SingleDevice_18_1, false));
        EXPECT_EQ(measure(other, 1).size(), 1024u);
    }
}

TEST_F(LibLifecycle, AScriptSetUpCanBeInitialisedAgainOverTheSameDevices)
{
    auto camera = plugCamera(k18_1);
    const std::string path = m_scratch.write(
        "one.xml",
        script(cameraElement(*camera, 1, true)
               + "<calculation name=\"c\" keepscans=\"1\"><measurement camera=\"1\"/></calculation>"));
    Doc document;
    document.initialiseScript(path);
    document.setScanCount(4);
    document.initialiseScript(path);
    // A new document starts from the default settings: one scan.
    document.runMeasurement();
    EXPECT_EQ(document.getAllScans(0).size(), 1u);
}

TEST_F(LibLifecycle, VersionAndUSBParameters)
{
    int major = 0;
    int minor = 0;
    Doc::getVersion(&major, &minor);
    EXPECT_EQ(major, 8);
    EXPECT_EQ(minor, 3);
    // Null pointers are skipped.
    EXPECT_NO_THROW(Doc::getVersion(nullptr, &minor));
    EXPECT_NO_THROW(Doc::getUSBParameters(nullptr, nullptr, nullptr));

    int latency = 0;
    int transferSize = 0;
    int blockSize = 0;
    Doc::getUSBParameters(&latency, &transferSize, &blockSize);
    const int original[] = {latency, transferSize, blockSize};

    Doc::setUSBParameters(4, 65536, 63488);
    Doc::getUSBParameters(&latency, &transferSize, &blockSize);
    EXPECT_EQ(latency, 4);
    EXPECT_EQ(transferSize, 65536);
    EXPECT_EQ(blockSize, 63488);

    // What the bridge cannot take keeps the previous value, each on its own.
    struct Case
    {
        int latency, transferSize, blockSize;
        int expected[3];
    };
    const Case cases[] = {
        {1, 4096, 4096, {4, 4096, 4096}},
        {256, 100, 32, {4, 4096, 4096}},
        {255, 65537, 1048577, {255, 4096, 4096}},
        {2, 64, 64, {2, 64, 64}},
        {-1, 0, 0, {2, 64, 64}},
        {3, 65536, 1048576, {3, 65536, 1048576}},
    };
    for (const Case& c : cases) {
        Doc::setUSBParameters(c.latency, c.transferSize, c.blockSize);
        Doc::getUSBParameters(&latency, &transferSize, &blockSize);
        EXPECT_EQ(latency, c.expected[0]) << c.latency;
        EXPECT_EQ(transferSize, c.expected[1]) << c.transferSize;
        EXPECT_EQ(blockSize, c.expected[2]) << c.blockSize;
    }
    Doc::setUSBParameters(original[0], original[1], original[2]);
}

TEST_F(LibLifecycle, ObjectsComeAndGoOnSeveralThreads)
{
    // The list of live objects and the USB parameters are shared by every
    // thread; objects made and dropped concurrently must neither corrupt the
    // list nor be missed by a bulk reset.
    //
    // The test's own thread uses the library first, as a host's main thread
    // does: Qt takes the first thread that makes one of its threads as its
    // main thread, and one that has already ended leaves Qt's records of it
    // behind.
    Doc::resetAllDevices();
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failed, t] {
            for (int i = 0; i < 200; ++i) {
                auto document = std::make_unique<Doc>();
                int latency = 0;
                Doc::setUSBParameters(2 + (t + i) % 10, 65536, 63488);
                Doc::getUSBParameters(&latency, nullptr, nullptr);
                if (latency < 2 || latency > 11)
                    failed = true;
                if (i % 50 == 0)
                    Doc::resetAllDevices();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(failed);
    Doc::setUSBParameters(2, 65536, 63488);
}

// Objects on several threads, each with its own camera, initialising at the
// same moment: each finds its own. Finding a camera opens every free one to
// ask who it is, so overlapping searches would find each other's busy.
TEST_F(LibLifecycle, ObjectsInitialisingAtOnceOnSeveralThreadsEachFindTheirCamera)
{
    Doc::resetAllDevices(); // the test's thread first, as above
    const Model models[] = {k18_1, {5, 1, 2}, {12, 1, 1}};
    const Doc::SingleDeviceType types[] = {Doc::SingleDevice_18_1, Doc::SingleDevice_5_1,
                                           Doc::SingleDevice_12_1};
    constexpr int Threads = 3;
    constexpr int Rounds = 20;
    std::vector<std::shared_ptr<sim::CameraDevice>> cameras;
    for (int t = 0; t < Threads; ++t)
        cameras.push_back(plugCamera(models[t], t + 1));
    {
        // The first set-up of the process fills Qt's text-codec cache (the
        // script parser asks it), under a lock of Qt's own that the
        // ThreadSanitizer build cannot see; the test's thread does it first.
        Doc first;
        first.initialiseSingleDevice(types[0], false);
    }

    std::mutex mutex;
    std::condition_variable turn;
    int arrived = 0;
    int round = 0;
    std::atomic<int> failures{0};
    std::string firstFailure;
    // Every round starts all threads' initialisations together.
    const auto startTogether = [&](int myRound) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++arrived == Threads * (myRound + 1)) {
            round = myRound + 1;
            turn.notify_all();
        }
        turn.wait(lock, [&] { return round > myRound; });
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < Rounds; ++r) {
                startTogether(r);
                Doc document;
                const Thrown thrown = thrownBy([&] { document.initialiseSingleDevice(types[t], false); });
                if (thrown.other != "nothing" && failures++ == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    firstFailure = thrown.libException ? thrown.exception.getDescription() : thrown.other;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
}

// A camera that never answers holds up only the searches that must ask it.
// A looks for the third camera and so has to ask the wedged second one, which
// fails it after the reply time-out; B looks for the first camera, listed
// before the wedged one, and must not wait for A's search to end.
TEST_F(LibLifecycle, AWedgedCameraHoldsUpOnlyTheSearchesThatReachIt)
{
    Doc::resetAllDevices(); // the test's thread first, as above
    auto first = plugCamera(k18_1, 1);
    auto wedged = plugCamera(k18_1, 2);
    auto third = plugCamera(k18_1, 3);
    const std::string calculation = "<calculation name=\"c\"><measurement camera=\"1\"/></calculation>";
    const std::string scriptA =
        m_scratch.write("a.xml", script(cameraElement(*third, 1, true) + calculation));
    const std::string scriptB =
        m_scratch.write("b.xml", script(cameraElement(*first, 1, true) + calculation));
    {
        // The test's thread parses a script first, as above.
        Doc warmUp;
        warmUp.initialiseScript(scriptB);
    }
    wedged->bootloader().setReplySuppressed(sim::BootloaderResponder::GetBootloaderInfo, true);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point endA;
    Clock::time_point endB;
    Thrown thrownA;
    Thrown thrownB;
    std::thread a([&] {
        Doc document;
        thrownA = thrownBy([&] { document.initialiseScript(scriptA); });
        endA = Clock::now();
    });
    std::this_thread::sleep_for(300ms);
    std::thread b([&] {
        Doc document;
        thrownB = thrownBy([&] { document.initialiseScript(scriptB); });
        endB = Clock::now();
    });
    a.join();
    b.join();

    EXPECT_EQ(thrownB.other, "nothing") << thrownB.exception.getDescription();
    ASSERT_TRUE(thrownA.libException) << thrownA.other;
    EXPECT_EQ(thrownA.exception.getErrorCode(), Ex::ConnectError);
    EXPECT_EQ(thrownA.exception.getDescription().rfind("Camera " + third->serialNumber() + ": ", 0), 0u)
        << thrownA.exception.getDescription();
    // A waited out the wedged camera's reply time-out; B was done before A's
    // search was half over.
    const auto msSinceStart = [&](Clock::time_point end) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    };
    EXPECT_LT(msSinceStart(endB), msSinceStart(endA) / 2) << "A ended after " << msSinceStart(endA) << " ms";
}

// The USB parameters change on one thread while objects open their cameras
// on another; every open takes one whole value or another, never a torn one
// (the race itself is ThreadSanitizer's to see).
TEST_F(LibLifecycle, USBParametersChangeWhileAnotherThreadOpensACamera)
{
    Doc::resetAllDevices();
    auto camera = plugCamera(k18_1);
    const std::string path = m_scratch.write(
        "one.xml", script(cameraElement(*camera, 1, true)
                          + "<calculation name=\"c\"><measurement camera=\"1\"/></calculation>"));
    std::atomic<bool> done{false};
    std::thread changer([&done] {
        for (int i = 0; !done; ++i)
            Doc::setUSBParameters(i % 2 ? 4 : 2, i % 2 ? 4096 : 65536, i % 2 ? 4096 : 63488);
    });
    for (int i = 0; i < 10; ++i) {
        Doc document;
        EXPECT_NO_THROW(document.initialiseScript(path));
    }
    done = true;
    changer.join();
    for (const sim::Call& call : sim::Bus::instance().calls()) {
        if (call.name == "FT_SetLatencyTimer") {
            const int latency = std::get<sim::LatencyTimerArgs>(call.args).latency;
            EXPECT_TRUE(latency == 2 || latency == 4) << latency;
        }
    }
    Doc::setUSBParameters(2, 65536, 63488);
}

TEST_F(LibLifecycle, BulkResetsCloseEveryObjectThenResetTheFreeCameras)
{
    for (bool ports : {false, true}) {
        SCOPED_TRACE(ports ? "resetAllPorts" : "resetAllDevices");
        sim::Bus::instance().reset();
        auto first = plugCamera(k18_1, 1);
        auto second = plugCamera({5, 1, 2}, 2, false);
        auto third = plugCamera({12, 1, 1}, 3, false);
        Doc a;
        Doc b;
        a.initialiseSingleDevice(Doc::SingleDevice_18_1, false);
        b.initialiseSingleDevice(Doc::SingleDevice_5_1, false);
        sim::Bus::instance().clearCalls();

        if (ports)
            Doc::resetAllPorts();
        else
            Doc::resetAllDevices();

        EXPECT_TRUE(notInitialised(a));
        EXPECT_TRUE(notInitialised(b));
        // Every camera was free once both objects were closed, so each was
        // reset: by cycling its port, or through its bootloader.
        for (const auto& camera : {first, second, third}) {
            SCOPED_TRACE(camera->serialNumber());
            if (ports) {
                const auto bridge = camera->bridge();
                ASSERT_TRUE(bridge);
                int cycles = 0;
                for (const sim::Call& call : sim::Bus::instance().calls())
                    cycles +=
                        call.name == "FT_CyclePort" && call.status == FT_OK && call.bridge == bridge->id();
                EXPECT_EQ(cycles, 1);
            } else {
                bool immediate = false;
                for (const auto& event : camera->bootloader().events())
                    immediate = immediate || event.kind == sim::HostFrameDecoder::Item::Immediate;
                EXPECT_TRUE(immediate);
            }
        }
        // The objects can be set up again once the cameras are back.
        EXPECT_NO_THROW(a.initialiseSingleDevice(Doc::SingleDevice_18_1, false));
    }
}
