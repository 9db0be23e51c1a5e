// Runs and results through the library interface against emulated cameras
// and PD modules: results against the emulated pixel function, the getters'
// check order, the 16-bit scan conversion, PD values, the dump file and the
// ways a run ends early.

#include "LibTestSupport.h"
#include "TestSanitizers.h"

#include <cmath>

using namespace libtest;

namespace {

constexpr int kPixels = 1024;

// What every pixel of the emulated camera shows: a background, and in the
// run the background plus a per-pixel offset plus the scan number.
std::uint16_t background(int pixel)
{
    return std::uint16_t(30000 + pixel % 50);
}

int offset(int pixel)
{
    static const int offsets[] = {-1, 5, 28001, 0};
    return offsets[pixel % 4];
}

std::uint16_t measured(std::uint64_t scan, int pixel)
{
    return std::uint16_t(background(pixel) + offset(pixel) + int(scan));
}

const std::string kKeeping =
    "<calculation name=\"kept\" keepscans=\"1\"><measurement camera=\"1\"/></calculation>";
const std::string kNotKeeping = "<calculation name=\"plain\"><measurement camera=\"1\"/></calculation>";

class LibRun : public EmulatedBus
{
protected:
    // One (18,1) camera with the 1024-pixel sensor, master, and the given
    // further elements (preprocessors, PD modules, calculations).
    void initialise(const std::string& elements)
    {
        m_camera = plugCamera({18, 1, 6});
        m_document.initialiseScript(
            m_scratch.write("setup.xml", script(cameraElement(*m_camera, 1, true) + elements)));
    }

    Doc m_document;
    std::shared_ptr<sim::CameraDevice> m_camera;
};

} // namespace

TEST_F(LibRun, CaptureThenRunGivesTheEmulatedPixelsLessTheirBackground)
{
    initialise("<preprocessor camera=\"1\" type=\"subtract_background\"/>" + kKeeping);
    m_camera->setPixelFunction([](std::uint64_t, int pixel) { return background(pixel); });
    m_document.captureBackground();
    m_camera->setPixelFunction(measured);
    m_document.setScanCount(4);
    m_document.runMeasurement();

    // Scans 0 to 3 average to the offset plus 1.5.
    const std::vector<double> result = m_document.getResult(0);
    const std::vector<std::complex<double>> complex = m_document.getComplexResult(0);
    ASSERT_EQ(result.size(), std::size_t(kPixels));
    ASSERT_EQ(complex.size(), std::size_t(kPixels));
    for (int p = 0; p < kPixels; ++p) {
        ASSERT_DOUBLE_EQ(result[std::size_t(p)], offset(p) + 1.5) << p;
        ASSERT_EQ(complex[std::size_t(p)], std::complex<double>(offset(p) + 1.5, 0.0)) << p;
    }
    for (int scan = 0; scan < 4; ++scan) {
        const std::vector<double> values = m_document.getScan(0, scan);
        const std::vector<std::complex<double>> complexValues = m_document.getComplexScan(0, scan);
        ASSERT_EQ(values.size(), std::size_t(kPixels));
        ASSERT_EQ(complexValues.size(), std::size_t(kPixels));
        for (int p = 0; p < kPixels; ++p) {
            ASSERT_EQ(values[std::size_t(p)], offset(p) + scan) << scan << " " << p;
            ASSERT_EQ(complexValues[std::size_t(p)].real(), offset(p) + scan) << scan << " " << p;
        }
    }
}

// A master and a follower of different models, as the example host runs
// them: the (12,1) follower's plain scans share one channel with its
// commands, the (18,1) master's compressed ones have a channel of their own,
// so one camera's scans wait upstream while the other's are already in the
// library. Every pixel of raw scan k is k on both cameras, so the average of
// |camera 1 - camera 2| over the run is zero only when every step paired
// the scans of one trigger.
TEST_F(LibRun, CamerasOfDifferentModelsPairTheScansOfOneTriggerThroughALongRun)
{
#if defined(ORVEL_TEST_TSAN)
    GTEST_SKIP() << "a run long enough to show the lag takes minutes under ThreadSanitizer";
#endif
    const int scans = workloadForThisBuild(30000, 3, 10, 3);
    // A run this long keeps no record of its bus calls.
    sim::Bus::instance().setRecording(false);
    sim::CameraDevice::Config masterConfig = cameraConfig({18, 1, 6}, 1, true);
    masterConfig.sensorType = 1; // 2048 pixels, as the (12,1) has
    auto master = sim::CameraDevice::plug(masterConfig);
    auto follower = plugCamera({12, 1, 1}, 2, false);
    for (const auto& camera : {master, follower})
        camera->setPixelFunction([](std::uint64_t raw, int) { return std::uint16_t(raw); });
    m_document.initialiseScript(m_scratch.write(
        "setup.xml", script(cameraElement(*master, 1, true) + cameraElement(*follower, 2, false)
                            + "<calculation name=\"apart\"><magnitude><subtract>"
                              "<measurement camera=\"1\" interpolate=\"0\"/>"
                              "<measurement camera=\"2\" interpolate=\"0\"/>"
                              "</subtract></magnitude></calculation>")));
    m_document.setScanCount(scans);
    m_document.runMeasurement();

    EXPECT_EQ(master->scansSent(), std::uint64_t(scans));
    EXPECT_EQ(follower->scansSent(), std::uint64_t(scans));
    EXPECT_EQ(m_document.getResult(0), std::vector<double>(2048, 0.0));
}

TEST_F(LibRun, AllScansSaturateIntoSixteenBits)
{
    // Scaled and divided copies of the background-free pixels reach below 0,
    // above 65535, infinity and NaN; each saturates, none wraps.
    initialise("<preprocessor camera=\"1\" type=\"subtract_background\"/>"
               "<calculation name=\"scaled\" keepscans=\"1\"><multiply><measurement camera=\"1\"/>"
               "<scalar value=\"2.5\"/></multiply></calculation>"
               "<calculation name=\"divided\" keepscans=\"1\"><divide><measurement camera=\"1\"/>"
               "<scalar value=\"0\"/></divide></calculation>");
    m_camera->setPixelFunction([](std::uint64_t, int pixel) { return background(pixel); });
    m_document.captureBackground();
    m_camera->setPixelFunction(measured);
    m_document.setScanCount(2);
    m_document.runMeasurement();

    struct Row
    {
        int calculation;
        int scan;
        unsigned short expected[4]; // by pixel % 4: offsets -1, 5, 28001, 0, plus the scan
    };
    const Row rows[] = {
        // -2.5 -> 0, 12.5 -> 12, 70002.5 -> 65535, 0 -> 0
        {0, 0, {0, 12, 65535, 0}},
        // 0, 15, 70005 -> 65535, 2.5 -> 2
        {0, 1, {0, 15, 65535, 2}},
        // -infinity -> 0, +infinity -> 65535, NaN (0 / 0) -> 0
        {1, 0, {0, 65535, 65535, 0}},
    };
    const std::vector<std::vector<unsigned short>> all[] = {m_document.getAllScans(0),
                                                            m_document.getAllScans(1)};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.calculation) + "/" + std::to_string(row.scan));
        const std::vector<std::vector<unsigned short>>& scans = all[row.calculation];
        ASSERT_EQ(scans.size(), 2u);
        ASSERT_EQ(scans[std::size_t(row.scan)].size(), std::size_t(kPixels));
        for (int p = 0; p < kPixels; ++p)
            ASSERT_EQ(scans[std::size_t(row.scan)][std::size_t(p)], row.expected[p % 4]) << p;
    }
}

TEST_F(LibRun, GettersCheckInTheirOrder)
{
    initialise(kKeeping + kNotKeeping);
    const std::string noScans = "No scans stored. Enable \"keepscans\" in the script file.";
    const std::string notRun = "Measurement was not run. No data is available.";
    const std::string badIndex = "Calculation index out of range.";
    struct Row
    {
        const char* name;
        std::function<void()> call;
        Ex::ErrorCode code;
        std::string description;
    };
    Doc& d = m_document;
    const std::vector<Row> beforeAnyRun = {
        {"result index = count", [&] { d.getResult(2); }, Ex::IndexOutOfRange, badIndex},
        {"complex result index -1", [&] { d.getComplexResult(-1); }, Ex::IndexOutOfRange, badIndex},
        {"result not run", [&] { d.getResult(0); }, Ex::MeasurementNotRun, notRun},
        {"complex result not run", [&] { d.getComplexResult(1); }, Ex::MeasurementNotRun, notRun},
        {"scan index first", [&] { d.getScan(2, 0); }, Ex::IndexOutOfRange, badIndex},
        // A calculation that keeps scans has none before its first run.
        {"scan of a keeping calculation", [&] { d.getScan(0, 0); }, Ex::IndexOutOfRange, noScans},
        {"scan of a calculation that keeps none", [&] { d.getComplexScan(1, 0); }, Ex::IndexOutOfRange,
         noScans},
        {"all scans index", [&] { d.getAllScans(-1); }, Ex::IndexOutOfRange, badIndex},
        {"all scans none kept", [&] { d.getAllScans(0); }, Ex::IndexOutOfRange, noScans},
        {"dump file index = count", [&] { d.enableWriteScansToFile(2, "x"); }, Ex::IndexOutOfRange, badIndex},
        {"dump file index -1", [&] { d.enableWriteScansToFile(-1, "x"); }, Ex::IndexOutOfRange, badIndex},
    };
    for (const Row& row : beforeAnyRun)
        EXPECT_TRUE(throwsCode(row.call, row.code, row.description)) << row.name;

    d.setScanCount(3);
    d.runMeasurement();
    const std::vector<Row> afterARun = {
        {"scan index 3 of 3", [&] { d.getScan(0, 3); }, Ex::IndexOutOfRange, "Scan index out of range."},
        {"scan index -1", [&] { d.getComplexScan(0, -1); }, Ex::IndexOutOfRange, "Scan index out of range."},
        {"still none kept", [&] { d.getScan(1, 0); }, Ex::IndexOutOfRange, noScans},
        {"all scans still none kept", [&] { d.getAllScans(1); }, Ex::IndexOutOfRange, noScans},
    };
    for (const Row& row : afterARun)
        EXPECT_TRUE(throwsCode(row.call, row.code, row.description)) << row.name;
    EXPECT_EQ(d.getResult(1).size(), std::size_t(kPixels));
    EXPECT_EQ(d.getAllScans(0).size(), 3u);
}

TEST_F(LibRun, PDValuesOfTheLastRunInTheirCheckOrder)
{
    auto pd = sim::PdDevice::plug(1);
    pd->setSampleFunction(
        [](std::uint64_t packet, int channel) { return std::uint16_t(500 + 10 * packet + channel); });
    initialise("<pd serial=\"" + pd->serialNumber() + "\" number=\"1\" ch1=\"1\"/>" + kNotKeeping);
    // Before any run: nothing yet, reference 0.
    EXPECT_TRUE(m_document.getPDValues(1, 1).empty());
    EXPECT_EQ(m_document.getPDReference(1, 1), 0.0);

    m_document.setScanCount(5);
    m_document.runMeasurement();
    // One window per camera scan (no hardware averaging): the module's
    // samples in order from the first after its start, in the module's
    // value scale; the reference is the first of them.
    const std::vector<double> values = m_document.getPDValues(1, 1);
    const double reference = m_document.getPDReference(1, 1);
    ASSERT_GE(values.size(), 5u);
    ASSERT_GT(reference, 0.0);
    EXPECT_EQ(values.front(), reference);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(values[i], reference * (500.0 + 10.0 * double(i)) / 500.0) << i;

    for (auto getter :
         {std::function<void(int, int)>([&](int p, int c) { m_document.getPDValues(p, c); }),
          std::function<void(int, int)>([&](int p, int c) { m_document.getPDReference(p, c); })}) {
        EXPECT_TRUE(throwsCode([&] { getter(2, 1); }, Ex::PDNotAvailable, "PD not found."));
        EXPECT_TRUE(throwsCode([&] { getter(2, 3); }, Ex::PDNotAvailable, "PD not found."));
        EXPECT_TRUE(throwsCode([&] { getter(1, 3); }, Ex::InvalidPDChannel, "Invalid PD channel."));
        EXPECT_TRUE(throwsCode([&] { getter(1, 0); }, Ex::InvalidPDChannel, "Invalid PD channel."));
        EXPECT_TRUE(
            throwsCode([&] { getter(1, 2); }, Ex::PDNotAvailable, "Requested PD channel not enabled."));
    }
}

TEST_F(LibRun, DumpFileOnAndOff)
{
    initialise(kKeeping);
    const std::string path = m_scratch.file("scans \xC3\xA4.bin");
    m_document.enableWriteScansToFile(0, path);
    m_document.setScanCount(3);
    m_document.runMeasurement();
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
    EXPECT_GT(std::filesystem::file_size(std::filesystem::u8path(path)), 3u * kPixels);

    std::filesystem::remove(std::filesystem::u8path(path));
    m_document.enableWriteScansToFile(0, "");
    m_document.runMeasurement();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path)));

    // A path that cannot be written is taken as it is; every run then fails,
    // naming the file, until the path changes.
    const std::string unwritable = m_scratch.file("absent-folder/scans.bin");
    ASSERT_NO_THROW(m_document.enableWriteScansToFile(0, unwritable));
    for (int run = 0; run < 2; ++run) {
        const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
        ASSERT_TRUE(thrown.libException) << thrown.other;
        EXPECT_EQ(thrown.exception.getErrorCode(), Ex::MeasurementError);
        EXPECT_NE(thrown.exception.getDescription().find("scan dump file"), std::string::npos)
            << thrown.exception.getDescription();
    }
    m_document.enableWriteScansToFile(0, "");
    EXPECT_NO_THROW(m_document.runMeasurement());
}

TEST_F(LibRun, ARunWithoutScansEndsWithTheTimeOutAndTheObjectStaysUsable)
{
    initialise(kNotKeeping);
    m_camera->setIgnoreStart(true);
    const std::string advice =
        "\nCheck the camera settings and connections.\nTry resetting the devices, when the measurement fails "
        "repeatedly.";
    // The default: 4 s.
    Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
    ASSERT_TRUE(thrown.libException) << thrown.other;
    EXPECT_EQ(thrown.exception.getErrorCode(), Ex::MeasurementError);
    EXPECT_NE(thrown.exception.getDescription().find(
                  "Measurement encountered a time-out (waited longer than 4 s)." + advice),
              std::string::npos)
        << thrown.exception.getDescription();

    // The host's time-out holds for every following run, not only the next.
    m_document.setTimeout(1000);
    for (int i = 0; i < 2; ++i) {
        thrown = thrownBy([&] { m_document.runMeasurement(); });
        ASSERT_TRUE(thrown.libException) << thrown.other;
        EXPECT_NE(thrown.exception.getDescription().find("(waited longer than 1 s)."), std::string::npos)
            << thrown.exception.getDescription();
    }

    m_camera->setIgnoreStart(false);
    m_document.setScanCount(2);
    EXPECT_NO_THROW(m_document.runMeasurement());
    EXPECT_EQ(m_document.getResult(0).size(), std::size_t(kPixels));
}

TEST_F(LibRun, UntimedTriggersWaitForScansButADeviceErrorEndsTheRun)
{
    initialise(kNotKeeping);
    m_document.setTriggerMode(Doc::TriggerMode_ExternalUntimed);
    m_document.setScanCount(50);
    m_camera->vanishAfterScans(3);
    std::atomic<bool> done{false};
    std::thread triggers([&] {
        while (!done) {
            m_camera->fireTriggers();
            std::this_thread::sleep_for(2ms);
        }
    });
    const Thrown thrown = thrownBy([&] { m_document.runMeasurement(); });
    done = true;
    triggers.join();
    ASSERT_TRUE(thrown.libException) << thrown.other;
    EXPECT_EQ(thrown.exception.getErrorCode(), Ex::MeasurementError);
    EXPECT_EQ(thrown.exception.getDescription().find("time-out"), std::string::npos)
        << thrown.exception.getDescription();
}
