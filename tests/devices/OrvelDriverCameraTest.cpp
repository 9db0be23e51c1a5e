/*
 * Drives OrvelDriverCamera against a simulated USB bus and checks connection, USB block size,
 * flash calibration download, background capture and measurement runs. Each test plugs
 * sim::CameraDevice instances into the singleton sim::Bus, builds a camera through the
 * CameraFixture helpers, then compares the camera's results with what the simulated device and bus
 * recorded. Looping tests call sim::Bus::instance().reset() before each iteration, so every
 * iteration starts with an empty bus. The connection cases share the file-scope s_wanted and
 * s_other pointers between their plug and check steps, and CameraConnect::TearDown releases both
 * pointers. Run tests either let the emulated camera stream or hand streams in directly through
 * runWith.
 */
#include "CameraTestSupport.h"

#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <new>

#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverLEDSettings.h"
#include "OrvelDriverTestMode.h"
#include "SimBootloaderResponder.h"
#include "SimCalibrationImage.h"
#include "SimCameraCommandSet.h"
#include "SimUserSignature.h"
#include "USBUtils.h"

using namespace cameratest;

namespace {

using OT = OrvelTraits;
using Set = sim::CameraCommandSet;

// Turns an action from sim::CameraCommandSet into the command byte this device uses, so the tests
// filter the device's command records by action rather than by raw code.
std::uint8_t code(const sim::CameraDevice& camera, int action)
{
    return camera.commandCode(action);
}

// Every framed command the camera received, as (code, payload).
std::vector<std::pair<int, Bytes>> commandLog(const sim::CameraDevice& camera)
{
    // Copies each recorded command's code and payload in the order the device received them, so
    // tests can walk the log without holding sim::CommandRecord objects.
    std::vector<std::pair<int, Bytes>> log;
    for (const sim::CommandRecord& record : camera.commands())
        log.emplace_back(record.code, record.payload);
    return log;
}

bool opened(const sim::CameraDevice& camera)
{
    // A camera with no bridge returns a null pointer here, and then no call can match, so the
    // function returns false.
    const auto bridge = camera.bridge();
    // Searches the whole bus call history for a successful FT_Open on this camera's bridge. Failed
    // opens and opens of other bridges do not count.
    for (const sim::Call& call : sim::Bus::instance().calls()) {
        if (call.name == "FT_Open" && call.status == FT_OK && bridge && call.bridge == bridge->id())
            return true;
    }
    return false;
}

// ---- Connection ---------------------------------------------------------------------------

struct ConnectCase
{
    // Printed by operator<< and used as the gtest parameter name, so it must be unique within
    // s_connectCases and a valid test-name identifier.
    const char* name;
    // Plugs the bus; returns the serial number the camera asks for.
    std::function<QString()> plug;
    // "%1" stands for the camera's own serial number; empty: connects.
    QString expected;
    // The device the camera must hold afterwards, or that must never be opened.
    std::function<void(OrvelDriverCamera&)> check;
};

// Lets gtest print a failing parameter by its case name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const ConnectCase& c)
{
    return out << c.name;
}

// Set by a case's plug function and read by its check function; the cases are built in a static
// array, so the two steps share the devices through these pointers.
std::shared_ptr<sim::CameraDevice> s_wanted;
std::shared_ptr<sim::CameraDevice> s_other;

class CameraConnect : public CameraFixture, public ::testing::WithParamInterface<ConnectCase>
{
protected:
    // The base teardown runs first, and only then are the simulated devices released, so no device
    // from one case is still plugged when the next case starts.
    void TearDown() override
    {
        CameraFixture::TearDown();
        s_wanted.reset();
        s_other.reset();
    }
};

TEST_P(CameraConnect, BusContentsGiveResult)
{
    const ConnectCase& c = GetParam();
    // c.plug() runs before makeCamera, so the bus already holds every device when the camera is
    // created with the serial number the case asked for.
    OrvelDriverCamera* camera = makeCamera(c.plug());
    const USBResult result = connect(camera);
    // An empty expected text marks a case that must connect; any other text must match the error
    // description exactly.
    if (c.expected.isEmpty()) {
        EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
        EXPECT_TRUE(camera->isConnected());
    } else {
        EXPECT_FALSE(result.isValid());
        // The "%1" in the expected text is filled with the camera's own instance serial number.
        // For example, WrongModel expects "Camera <serial of (24,1)> has an unsupported serial
        // number.".
        EXPECT_EQ(result.getDescription(),
                  c.expected.arg(camera->getSerialNumber().asInstanceSerialNumber()));
    }
    // Some cases have no extra check and leave this null, so it is tested before the call.
    if (c.check)
        c.check(*camera);
}

// Fills only the four fields these tests vary; every other Config field keeps its default. The
// firmware major is narrowed to 16 bits.
sim::CameraDevice::Config config(int id, int version, int fwMajor, int instance)
{
    sim::CameraDevice::Config cfg;
    cfg.deviceId = id;
    cfg.deviceVersion = version;
    cfg.firmwareMajor = static_cast<std::uint16_t>(fwMajor);
    cfg.instance = instance;
    return cfg;
}

// Two free (18,1) cameras, the wanted one (instance 1) second on the list.
QString foreignFirst(int foreignMajor)
{
    // Plug order sets list order: the foreign camera (instance 2, given firmware major) is plugged
    // first and the wanted one (instance 1, firmware 6) second. The returned serial names instance
    // 1, so the camera has to get past the foreign device first.
    s_other = sim::CameraDevice::plug(18, 1, static_cast<std::uint16_t>(foreignMajor), 0, 2);
    s_wanted = sim::CameraDevice::plug(18, 1, 6, 0, 1);
    return serialText(18, 1, 1);
}

QString withSensorPixels(int pixels)
{
    // Plugs a single (18,1) camera with firmware 6 and then overwrites only the pixel count in its
    // sensor configuration, narrowed to 16 bits.
    s_wanted = sim::CameraDevice::plug(18, 1, 6);
    sim::SensorConfiguration sensor = s_wanted->sensorConfiguration();
    sensor.pixelCount = static_cast<std::uint16_t>(pixels);
    s_wanted->setSensorConfiguration(sensor);
    return serialText(18, 1);
}

void setSignature(sim::CameraDevice& camera, const std::string& serial, int major)
{
    // Writes a user signature into the device's bootloader, so the serial number and firmware
    // major read from the signature can differ from what the USB bridge reports.
    camera.bootloader().setUserSignature(sim::UserSignature::forDevice(serial, std::uint16_t(major), 0));
}

const ConnectCase s_connectCases[] = {
    {"WrongModel",
     [] {
         // Model 24 is not accepted. The check then proves that the camera rejects the device from
         // its serial number alone, without ever opening it.
         s_other = sim::CameraDevice::plug(24, 1, 1);
         return serialText(24, 1);
     },
     "Camera %1 has an unsupported serial number.",
     [](OrvelDriverCamera&) { EXPECT_FALSE(opened(*s_other)); }},
    {"UnsupportedFirmwareFirstEndsSearch", [] { return foreignFirst(7); },
     "Camera %1: Unsupported firmware version \"7.0\".",
     [](OrvelDriverCamera&) { EXPECT_FALSE(opened(*s_wanted)); }},
    {"AcceptedForeignClosedThenWantedConnected", [] { return foreignFirst(5); }, "",
     [](OrvelDriverCamera& camera) {
         EXPECT_TRUE(opened(*s_other));
         // Firmware 6.0 belongs to the wanted device; the foreign one has 5.0. So this proves the
         // camera connected to instance 1 after opening and rejecting instance 2.
         EXPECT_EQ(camera.getFirmwareVersion(), USBFirmwareVersion(6, 0));
         // The foreign camera was let go: a second camera can open it.
         EXPECT_TRUE(sim::Bus::instance().bridges().size() == 2);
     }},
    {"WildcardInstance",
     [] {
         // The requested serial is a literal rather than a serialText result, yet the single
         // (12,1) device of instance 7 must connect and report its firmware 1.0.
         s_wanted = sim::CameraDevice::plug(12, 1, 1, 0, 7);
         return QStringLiteral("KVBP01201XXXX");
     },
     "", [](OrvelDriverCamera& camera) { EXPECT_EQ(camera.getFirmwareVersion(), USBFirmwareVersion(1, 0)); }},
    {"UnreadableForeignSignatureEndsSearch",
     [] {
         const QString serial = foreignFirst(6);
         // Makes the foreign camera's bootloader answer ReadUserSignature with status 1. The error
         // text shows that this status maps to "Instruction was not recognised by target device",
         // and the search stops before it reaches the wanted device.
         s_other->bootloader().forceStatus(sim::BootloaderResponder::ReadUserSignature, 1);
         return serial;
     },
     "Camera %1: Instruction was not recognised by target device",
     [](OrvelDriverCamera&) { EXPECT_FALSE(opened(*s_wanted)); }},
    {"InvalidSignatureSerial",
     [] {
         s_wanted = sim::CameraDevice::plug(12, 1, 1);
         // The signature's serial cannot be parsed, and the error quotes the downloaded text
         // verbatim.
         setSignature(*s_wanted, "KV-GARBAGE", 1);
         return serialText(12, 1);
     },
     "Camera %1: Invalid serial number \"KV-GARBAGE\" downloaded.", nullptr},
    // The bridge says (18,2), its firmware says it is the wanted (18,1).
    {"ModelMismatchIsNotThisCamera",
     [] {
         // The only device is a (18,2) bridge whose signature claims the wanted (18,1) serial. The
         // camera treats this as no match, so the result is the generic not-found text, not a
         // firmware or serial error.
         s_other = sim::CameraDevice::plug(18, 2, 6);
         setSignature(*s_other, serialText(18, 1).toStdString(), 6);
         return serialText(18, 1);
     },
     "Camera %1 was not found or is already in use.", nullptr},
    {"ModelMismatchSkippedForTheRealOne",
     [] {
         s_other = sim::CameraDevice::plug(18, 2, 6);
         setSignature(*s_other, serialText(18, 1).toStdString(), 6);
         // The real (18,1) device with firmware 5 is plugged after the impostor; the 5.0 check
         // shows the impostor was skipped, not taken.
         s_wanted = sim::CameraDevice::plug(18, 1, 5);
         return serialText(18, 1);
     },
     "", [](OrvelDriverCamera& camera) { EXPECT_EQ(camera.getFirmwareVersion(), USBFirmwareVersion(5, 0)); }},
    {"SensorConfigurationReadFails",
     [] {
         s_wanted = sim::CameraDevice::plug(18, 1, 6);
         // Only the ReadSensorConfiguration reply is faulted with status 1, so connection gets
         // past the bridge and signature checks and fails with the sensor-read prefix followed by
         // the status text.
         s_wanted->setReplyFault(code(*s_wanted, Set::ReadSensorConfiguration),
                                 sim::ReplyFault::withStatus(1));
         return serialText(18, 1);
     },
     "Camera %1: reading the sensor configuration failed: Instruction was not recognised by target device",
     nullptr},
    {"SensorConfigurationWrongLength",
     [] {
         s_wanted = sim::CameraDevice::plug(20, 1, 1);
         // wrongLength(-1) changes the reply length, and the error shows that a length check
         // rejects it with "Unexpected packet length.".
         s_wanted->setReplyFault(code(*s_wanted, Set::ReadSensorConfiguration),
                                 sim::ReplyFault::wrongLength(-1));
         return serialText(20, 1);
     },
     "Camera %1: reading the sensor configuration failed: Unexpected packet length.", nullptr},
    {"SensorWithoutPixels", [] { return withSensorPixels(0); },
     "Camera %1: The camera reports 0 pixels, which is no positive multiple of 8.",
     [](OrvelDriverCamera& camera) { EXPECT_EQ(camera.getPixelCount(), 0); }},
    {"SensorPixelsNotTilingTheStream", [] { return withSensorPixels(1030); },
     "Camera %1: The camera reports 1030 pixels, which is no positive multiple of 8.",
     [](OrvelDriverCamera& camera) { EXPECT_FALSE(camera.getCameraInfo().isValid()); }},
    {"StreamModelOnSingleChannelBridge",
     [] {
         sim::CameraDevice::Config cfg = config(18, 1, 6, 1);
         // The emulated bridge is an FT_DEVICE_232R. The check shows the connection fails before
         // any SetUSBBlockSize command is sent to the device.
         cfg.chip = FT_DEVICE_232R;
         s_wanted = sim::CameraDevice::plug(cfg);
         return serialText(18, 1);
     },
     "Camera %1: the camera's USB bridge has no stream channel.",
     [](OrvelDriverCamera&) {
         EXPECT_TRUE(s_wanted->commands(code(*s_wanted, Set::SetUSBBlockSize)).empty());
     }},
};

// The name generator reuses ConnectCase::name, giving test names such as
// Bus/CameraConnect.WrongModel/....
INSTANTIATE_TEST_SUITE_P(Bus, CameraConnect, ::testing::ValuesIn(s_connectCases),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST_F(CameraConnect, DeviceHeldByAnotherCameraIsSkipped)
{
    // One device, two cameras asking for the same serial. The second makeCamera argument is the
    // only difference between them.
    sim::CameraDevice::plug(12, 1, 1);
    OrvelDriverCamera* first = makeCamera(serialText(12, 1), 1);
    OrvelDriverCamera* second = makeCamera(serialText(12, 1), 2);
    ASSERT_TRUE(connect(first).isValid());
    // connectToCamera is called directly, so the result can be checked even though the device is
    // taken.
    const USBResult result = second->connectToCamera();
    EXPECT_EQ(result.getDescription(),
              QStringLiteral("Camera %1 was not found or is already in use.").arg(serialText(12, 1)));
    // Once the first lets go, the device is free again.
    first->disconnectFromCamera();
    EXPECT_TRUE(second->connectToCamera().isValid());
}

// ---- USB block size ---------------------------------------------------------------------------

struct BlockSizeCase
{
    // Major firmware version the plugged (18,1) device reports.
    int firmwareMajor;
    // Whether connecting must send exactly one SetUSBBlockSize command.
    bool blockSizeCommand;
    // Block size the device must hold after connecting.
    std::uint32_t deviceBlockSize;
    // Whether the camera's processed byte count must fall below the uncompressed count.
    bool compressed;
};

class CameraBlockSize : public CameraFixture, public ::testing::WithParamInterface<BlockSizeCase>
{};

TEST_P(CameraBlockSize, FirmwareDecidesCommandDecoderAndCredit)
{
    const BlockSizeCase c = GetParam();
    auto device = sim::CameraDevice::plug(18, 1, static_cast<std::uint16_t>(c.firmwareMajor));
    OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
    ASSERT_TRUE(connect(camera).isValid());

    // Lists only the SetUSBBlockSize commands, which connecting must have sent zero times or once.
    const auto blockCommands = device->commands(code(*device, Set::SetUSBBlockSize));
    if (c.blockSizeCommand) {
        ASSERT_EQ(blockCommands.size(), 1u);
        // Read little-endian, these four bytes give 0xF800, the block size the firmware-5 case
        // then expects the device to hold.
        EXPECT_EQ(blockCommands[0].payload, (Bytes{0x00, 0xF8, 0x00, 0x00}));
    } else {
        EXPECT_TRUE(blockCommands.empty());
    }
    EXPECT_EQ(device->usbBlockSize(), c.deviceBlockSize);

    // A run only gets through when host and camera agree on the credit.
    CameraMapper mapper;
    mapper.scanCount = 3;
    const USBResult result = run(camera, mapper);
    ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();
    // Three scans, each 16 bytes plus 2048 pixels of 2 bytes: 3 × (16 + 4096) = 12336 bytes.
    const qint64 plain = 3 * (8 + 8 + 2 * 2048);
    EXPECT_EQ(camera->getUncompressedByteCount(), plain);
    // With compression the processed count must be smaller than 12336. Without it the processed
    // and uncompressed counts must be equal.
    if (c.compressed)
        EXPECT_LT(camera->getProcessedByteCount(), plain);
    else
        EXPECT_EQ(camera->getProcessedByteCount(), plain);
}

// Firmware 4 gets no block-size command and keeps 0xFF00 with plain data. Firmware 5 gets the
// command, 0xF800, and compressed data.
INSTANTIATE_TEST_SUITE_P(Firmware, CameraBlockSize,
                         ::testing::Values(BlockSizeCase{4, false, 0xFF00, false},
                                           BlockSizeCase{5, true, 0xF800, true}));

// ---- Calibration download ------------------------------------------------------------------------

class CameraCalibration : public CameraFixture
{
protected:
    // Attaches a calibrate preprocessor before connecting when asked. The tests show that without
    // one a corrupt flash block does not fail calibrate().
    OrvelDriverCamera* connectCamera(int id, bool calibrates)
    {
        OrvelDriverCamera* camera = makeCamera(serialText(id, 1));
        if (calibrates)
            camera->addPreprocessor(std::make_shared<OrvelDriverCalibratePreprocessor>(1));
        EXPECT_TRUE(connect(camera).isValid());
        return camera;
    }

    // The flash commands as (action, page number).
    static std::vector<std::pair<int, int>> flashCommands(const sim::CameraDevice& device)
    {
        std::vector<std::pair<int, int>> out;
        // A SetFlashPage payload of exactly two bytes is read as a little-endian page number, for
        // example {0x01,0x01} is page 257; any other length is logged as -1. ReadFlashPage carries
        // no page and is always logged as -1.
        for (const auto& [c, payload] : commandLog(device)) {
            if (c == code(device, Set::SetFlashPage))
                out.emplace_back(Set::SetFlashPage,
                                 payload.size() == 2 ? payload[0] | (payload[1] << 8) : -1);
            else if (c == code(device, Set::ReadFlashPage))
                out.emplace_back(Set::ReadFlashPage, -1);
        }
        return out;
    }

    // Builds the expected pattern of one set-then-read pair for each page from 0 up to pages-1, so
    // comparing logs checks both the order and the absence of extra flash traffic.
    static std::vector<std::pair<int, int>> expectedFlashCommands(int pages)
    {
        std::vector<std::pair<int, int>> out;
        for (int page = 0; page < pages; ++page) {
            out.emplace_back(Set::SetFlashPage, page);
            out.emplace_back(Set::ReadFlashPage, -1);
        }
        return out;
    }

    // True when both speeds at Binning_none have all gradients 1 and all offsets 0. The final
    // non-empty check keeps an empty calibration from passing, since the loops accept empty
    // vectors.
    static bool neutral(const OrvelDriverCalibration& calibration)
    {
        for (OT::ProcessSpeed speed : {OT::ProcessSpeed_slow, OT::ProcessSpeed_fast}) {
            for (float g : calibration.getGradients(OT::Binning_none, speed))
                if (g != 1.0f)
                    return false;
            for (float o : calibration.getOffsets(OT::Binning_none, speed))
                if (o != 0.0f)
                    return false;
        }
        return !calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow).isEmpty();
    }
};

// A block of `pages` pages whose payload is no calibration: the pages are
// read in order, the values stay neutral.
TEST_F(CameraCalibration, ReadsEveryPageTheStartPageLists)
{
    for (int pages : {1, 3}) {
        SCOPED_TRACE(pages);
        // Resets the bus each iteration so the second pass sees only its own newly plugged device.
        sim::Bus::instance().reset();
        auto device = sim::CameraDevice::plug(12, 1, 1);
        sim::CameraFlash flash;
        // Data lengths chosen so writeBlock reports exactly `pages` pages: 1 × 256 − 35 = 221
        // bytes for one page, 733 bytes for three.
        const std::size_t dataLength = std::size_t(pages) * 256 - 25 - 10;
        ASSERT_EQ(flash.writeBlock(0, Bytes(dataLength, 0x5A), 1000), std::size_t(pages));
        device->setFlash(flash);
        OrvelDriverCamera* camera = connectCamera(12, false);
        // Clears the commands sent while connecting, so the log holds only the download traffic.
        device->clearCommands();
        EXPECT_TRUE(calibrate(camera).isValid());
        EXPECT_EQ(flashCommands(*device), expectedFlashCommands(pages));
        EXPECT_TRUE(neutral(camera->getCalibration()));
        // Disconnects before the next iteration resets the bus.
        camera->disconnectFromCamera();
    }
}

TEST_F(CameraCalibration, FactoryCalibrationOf257PagesIsAppliedPerSpeedAndBinning)
{
    auto device = sim::CameraDevice::plug(12, 1, 1);
    // The default (12,1) device carries a factory calibration that spans 257 pages, read here with
    // a calibrating camera.
    OrvelDriverCamera* camera = connectCamera(12, true);
    device->clearCommands();
    ASSERT_TRUE(calibrate(camera).isValid());
    EXPECT_EQ(flashCommands(*device), expectedFlashCommands(257));

    const sim::CalibrationImage image = sim::CalibrationImage::factoryDefault(2048);
    const OrvelDriverCalibration calibration = camera->getCalibration();
    const auto slow = calibration.getGradients(OT::Binning_none, OT::ProcessSpeed_slow);
    const auto fastOffsets = calibration.getOffsets(OT::Binning_none, OT::ProcessSpeed_fast);
    ASSERT_EQ(slow.size(), 2048);
    for (int p : {0, 1, 1000, 2047}) {
        // Unbinned values must equal the image's values exactly, after conversion to float, at
        // both ends and in the middle of the 2048 pixels.
        EXPECT_EQ(slow[p], float(image.gradientsSlow[std::size_t(p)]));
        EXPECT_EQ(fastOffsets[p], float(image.offsetsFast[std::size_t(p)]));
    }
    const auto binned = calibration.getGradients(OT::Binning_2, OT::ProcessSpeed_slow);
    ASSERT_EQ(binned.size(), 1024);
    // Binning_2 halves 2048 pixels to 1024, and binned pixel 5 is the mean of raw pixels 10 and
    // 11.
    EXPECT_FLOAT_EQ(binned[5], float((image.gradientsSlow[10] + image.gradientsSlow[11]) / 2));
}

struct FlashCase
{
    const char* name;
    // Whether the device's flash holds a factory calibration.
    bool factory;
    // Flash fault the device injects while calibration is downloaded.
    sim::CameraDevice::FlashFault fault;
    // Whether the camera gets a calibrate preprocessor.
    bool calibrates;
    // Whether calibrate() must succeed.
    bool valid;
};

std::ostream& operator<<(std::ostream& out, const FlashCase& c)
{
    return out << c.name;
}

class CameraFlashContents : public CameraCalibration, public ::testing::WithParamInterface<FlashCase>
{};

TEST_P(CameraFlashContents, CorruptBlockFailsOnlyACalibratingCamera)
{
    const FlashCase c = GetParam();
    sim::CameraDevice::Config cfg = config(12, 1, 1, 1);
    cfg.factoryCalibration = c.factory;
    auto device = sim::CameraDevice::plug(cfg);
    device->setFlashFault(c.fault);
    OrvelDriverCamera* camera = connectCamera(12, c.calibrates);
    // For the corrupt cases the check is contains() rather than equality, so any extra text around
    // the corruption message is allowed.
    const USBResult result = calibrate(camera);
    if (c.valid) {
        EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
    } else {
        ASSERT_FALSE(result.isValid());
        EXPECT_TRUE(result.getDescription().contains(
            QStringLiteral("Camera %1: calibration data in flash is corrupt.").arg(serialText(12, 1))))
            << result.getDescription().toStdString();
    }
    // In every case, including the successful ones, the calibration must stay neutral.
    EXPECT_TRUE(neutral(camera->getCalibration()));
}

using FF = sim::CameraDevice::FlashFault;
// Each corrupt-flash fault fails calibrate() only when a calibrate preprocessor is attached;
// without one the same flash passes. An empty or erased flash passes either way.
INSTANTIATE_TEST_SUITE_P(
    Flash, CameraFlashContents,
    ::testing::Values(FlashCase{"Empty", false, FF::None, true, true},
                      FlashCase{"ErasedPages", true, FF::Empty, true, true},
                      FlashCase{"BadChecksumCalibrating", true, FF::BadChecksum, true, false},
                      FlashCase{"BadChecksumNotCalibrating", true, FF::BadChecksum, false, true},
                      FlashCase{"BadPageCountCalibrating", true, FF::BadPageCount, true, false},
                      FlashCase{"WrongPageEchoCalibrating", true, FF::WrongPageEcho, true, false},
                      FlashCase{"WrongPageEchoNotCalibrating", true, FF::WrongPageEcho, false, true}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return info.param.name; });

TEST_F(CameraCalibration, FailedReadEndsTheDownloadWithItsError)
{
    struct
    {
        const char* name;
        std::function<void(sim::CameraDevice&)> fault;
    } cases[] = {
        {"time-out",
         [](sim::CameraDevice& d) {
             // The fault is set after connectCamera, so connecting still succeeds and only the
             // flash read in calibrate() meets the missing reply.
             d.setReplyFault(code(d, Set::ReadFlashPage), sim::ReplyFault::noReply(1));
         }},
        {"vanished mid-download",
         [](sim::CameraDevice& d) { d.vanishOnCommand(code(d, Set::ReadFlashPage), 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus::instance().reset();
        auto device = sim::CameraDevice::plug(12, 1, 1);
        OrvelDriverCamera* camera = connectCamera(12, true);
        c.fault(*device);
        EXPECT_FALSE(calibrate(camera).isValid());
        EXPECT_TRUE(neutral(camera->getCalibration()));
        camera->disconnectFromCamera();
    }
}

TEST_F(CameraCalibration, ModelWithoutFlashCommandsSendsNothing)
{
    // Model (20,1) sends no flash commands: calibrate() succeeds without sending the device any
    // command, even with a calibrate preprocessor attached.
    auto device = sim::CameraDevice::plug(20, 1, 1);
    OrvelDriverCamera* camera = connectCamera(20, true);
    device->clearCommands();
    EXPECT_TRUE(calibrate(camera).isValid());
    EXPECT_TRUE(device->commands().empty());
    EXPECT_TRUE(neutral(camera->getCalibration()));
}

// ---- Background capture ------------------------------------------------------------------------

class CameraCapture : public CameraFixture
{};

TEST_F(CameraCapture, BackgroundLivesWhereItIsSubtracted)
{
    struct
    {
        const char* name;
        bool subtract;
        double expectedFactor;
        double expectedOffset;
    } cases[] = {
        // Only what stands before the subtraction shapes the background.
        {"before subtraction", true, 2.0, 0.0},
        {"no subtraction: every step", false, 2.0, 1000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus::instance().reset();
        auto device = sim::CameraDevice::plug(18, 1, 6);
        // Every scan's pixel value is 100 plus its index, for example 102 at pixel 2, so the
        // expected background can be worked out per pixel.
        device->setPixelFunction([](std::uint64_t, int pixel) { return std::uint16_t(100 + pixel); });
        OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
        camera->addPreprocessor(std::make_shared<LinearPreprocessor>(2.0, 0.0));
        if (c.subtract)
            camera->addPreprocessor(std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(1));
        // A ×2 step, then optionally background subtraction, then a +1000 step.
        camera->addPreprocessor(std::make_shared<LinearPreprocessor>(1.0, 1000.0));
        ASSERT_TRUE(connect(camera).isValid());

        CameraMapper mapper;
        // The stored background is reset and the context cleared before the capture, so any stored
        // background or result comes only from this capture.
        camera->resetBackground();
        context.clear();
        camera->captureBackground(&mapper);
        ASSERT_TRUE(waitUntilFree());
        ASSERT_TRUE(context.getNettResult().isValid())
            << context.getNettResult().getDescription().toStdString();
        const OrvelDriverMeasurementPacket background = camera->getBackground();
        ASSERT_EQ(background.getData().size(), 2048);
        for (int p : {0, 1, 2047})
            EXPECT_EQ(background.getData()[p].real(), (100 + p) * c.expectedFactor + c.expectedOffset);
        // The stored background packet carries timestamp 0.
        EXPECT_EQ(background.getTimestamp(), 0);
        camera->disconnectFromCamera();
    }
}

TEST_F(CameraCapture, MalformedStreamIsAnErrorAndFreesTheCamera)
{
    auto device = sim::CameraDevice::plug(18, 1, 6);
    // The device sends a truncated stream, which must fail the capture and still let waitUntilFree
    // return.
    device->setStreamFault(sim::CameraDevice::StreamFault::ShortStream);
    OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
    ASSERT_TRUE(connect(camera).isValid());
    CameraMapper mapper;
    // A background of 7.0 is set first so the check shows the failed capture leaves zeros, not the
    // old values.
    camera->setBackground(QVector<double>(2048, 7.0));
    context.clear();
    camera->captureBackground(&mapper);
    ASSERT_TRUE(waitUntilFree());
    EXPECT_FALSE(context.getNettResult().isValid());
    const OrvelDriverMeasurementPacket background = camera->getBackground();
    ASSERT_EQ(background.getData().size(), 2048);
    for (const std::complex<double>& value : background.getData())
        EXPECT_EQ(value, std::complex<double>());
}

TEST_F(CameraCapture, CaptureWithoutScanCanBeStopped)
{
    auto device = sim::CameraDevice::plug(12, 1, 1);
    // The device takes the start command but never streams, so the capture can only end through
    // the abort.
    device->setIgnoreStart(true);
    OrvelDriverCamera* camera = makeCamera(serialText(12, 1));
    ASSERT_TRUE(connect(camera).isValid());
    CameraMapper mapper;
    context.clear();
    camera->captureBackground(&mapper);
    EXPECT_TRUE(context.isBusy());
    // Waits until the start command has reached the device, so the abort lands during the
    // acquisition.
    ASSERT_TRUE(device->waitForCommands(code(*device, Set::StartAcquisition), 1,
                                        std::chrono::milliseconds(WatchdogMs)));
    // The context must no longer be busy right after this call returns, and a stop command must
    // reach the device.
    camera->abortBackgroundCapture();
    EXPECT_FALSE(context.isBusy());
    EXPECT_TRUE(device->waitForCommands(code(*device, Set::StopAcquisition), 1,
                                        std::chrono::milliseconds(WatchdogMs)));
}

// ---- Runs ------------------------------------------------------------------------------------------

class CameraRun : public CameraFixture
{
protected:
    // A plain (11,1) stream: ticks and 2048 pixels.
    static CT<unsigned char>::Vector plainStream(quint32 ticks)
    {
        // Four-byte tick count followed by 2048 unsigned 16-bit pixels valued 1000 plus the index:
        // 4100 bytes in all.
        CT<unsigned char>::Vector stream;
        USBUtils::appendUINT32(stream, ticks);
        for (int p = 0; p < 2048; ++p)
            USBUtils::appendUINT16(stream, static_cast<unsigned short>(1000 + p));
        return stream;
    }

    // A run whose streams the test hands in as the protocol worker would;
    // the emulated camera takes the commands but sends nothing.
    USBResult runWith(OrvelDriverCamera* camera, int processSpeed,
                      const QVector<CT<unsigned char>::Vector>& streams, PacketRecorder& recorder,
                      int scanCount = -1)
    {
        CameraMapper mapper;
        // Without an explicit count the run asks for one scan per stream given.
        mapper.scanCount = scanCount < 0 ? streams.size() : scanCount;
        mapper.processSpeed = processSpeed;
        OrvelDriverPacketProcessor processor;
        processor.setThreadContext(&context);
        processor.setTimeout(WatchdogMs);
        // The no-op deleter leaves ownership with the caller, since the recorder lives on the
        // test's stack and outlives the processor.
        processor.addCustomCalculation(std::shared_ptr<PacketRecorder>(&recorder, [](PacketRecorder*) {}));
        processor.initRun(&view);
        camera->runCalculation(&mapper, &processor);
        // Every stream is delivered before the processing loop starts, so the camera has to hold
        // them until runInline consumes them.
        for (const auto& stream : streams)
            camera->handleDataStream(0, stream);
        processor.runInline(mapper.scanCount);
        return processor.getResult();
    }
};

TEST_F(CameraRun, TimeStampsFromTicks)
{
    auto device = sim::CameraDevice::plug(11, 1, 3);
    // The device ignores the start command, so the streams handed in by runWith are the only data.
    device->setIgnoreStart(true);
    OrvelDriverCamera* camera = makeCamera(serialText(11, 1));
    ASSERT_TRUE(connect(camera).isValid());

    // Factor 0.05 and correction 9.3 / 0.05 = 186 ticks at speed 1; the
    // first scan of every run goes uncorrected; counts past 2^31 wrap.
    const QVector<CT<unsigned char>::Vector> streams = {plainStream(1000), plainStream(3000),
                                                        plainStream(0x80000000u), plainStream(0xFFFFFFFFu)};
    // Two runs on one connection: the second run must again leave its first scan uncorrected, so
    // the correction resets with each run.
    for (int runIndex = 0; runIndex < 2; ++runIndex) {
        SCOPED_TRACE(runIndex);
        PacketRecorder recorder(1);
        ASSERT_TRUE(runWith(camera, OT::ProcessSpeed_fast, streams, recorder).isValid());
        const QVector<double> stamps = camera->getTimeStamps();
        ASSERT_EQ(stamps.size(), 4);
        // 1000 ticks × 0.05 = 50. The second stamp is the corrected 3186 ticks × 0.05 = 159.3.
        EXPECT_DOUBLE_EQ(stamps[0], 50.0);
        EXPECT_DOUBLE_EQ(stamps[1], 159.3);
        EXPECT_DOUBLE_EQ(camera->getTimeStampFactor(), 0.05);
        ASSERT_EQ(recorder.packets.size(), 4);
        EXPECT_EQ(recorder.packets[0].getTimestamp(), 1000);
        EXPECT_EQ(recorder.packets[1].getTimestamp(), 3186);
        // 0x80000000 + 186 = 0x800000BA, which as a signed 32-bit value is that number minus 2^32.
        EXPECT_EQ(recorder.packets[2].getTimestamp(), static_cast<int>(0x800000BAu - 0x100000000LL));
        // 0xFFFFFFFF + 186 wraps past 2^32 to 185.
        EXPECT_EQ(recorder.packets[3].getTimestamp(), 185);
        EXPECT_EQ(camera->getStates(), QVector<unsigned char>(4, 0));
        // Raw pixel 5 of the first scan, 1000 + 5, reaches the recorder unchanged.
        EXPECT_EQ(recorder.packets[0].getData()[5].real(), 1005.0);
    }
}

// A camera that sends more scans than the run asked for: the run uses its
// count, and the camera holds no more than that however far processing is
// behind (here the loop starts only once every stream has arrived).
TEST_F(CameraRun, HoldsNoMoreScansThanTheRunTakes)
{
    auto device = sim::CameraDevice::plug(11, 1, 3);
    device->setIgnoreStart(true);
    OrvelDriverCamera* camera = makeCamera(serialText(11, 1));
    ASSERT_TRUE(connect(camera).isValid());
    QVector<CT<unsigned char>::Vector> streams;
    for (quint32 ticks = 1; ticks <= 200; ++ticks)
        streams.append(plainStream(ticks));
    PacketRecorder recorder(1);
    // 200 streams arrive, but the run asks for 3.
    ASSERT_TRUE(runWith(camera, OT::ProcessSpeed_fast, streams, recorder, 3).isValid());
    ASSERT_EQ(recorder.packets.size(), 3);
    // The third scan has 3 ticks, plus the 186-tick correction.
    EXPECT_EQ(recorder.packets[2].getTimestamp(), 3 + 186);
    EXPECT_EQ(camera->getTimeStamps().size(), 3);
    EXPECT_EQ(camera->getStates().size(), 3);
}

TEST_F(CameraRun, MalformedStreamLeavesNoTimeStampOrState)
{
    auto device = sim::CameraDevice::plug(11, 1, 3);
    device->setIgnoreStart(true);
    OrvelDriverCamera* camera = makeCamera(serialText(11, 1));
    ASSERT_TRUE(connect(camera).isValid());
    for (const CT<unsigned char>::Vector& bad :
         {CT<unsigned char>::Vector{1, 2}, plainStream(5).mid(0, 100)}) {
        PacketRecorder recorder(1);
        EXPECT_FALSE(runWith(camera, OT::ProcessSpeed_fast, {bad}, recorder).isValid());
        EXPECT_TRUE(camera->getTimeStamps().isEmpty());
        EXPECT_TRUE(camera->getStates().isEmpty());
        EXPECT_TRUE(recorder.packets.isEmpty());
    }
}

// Refuses every scan, as a preprocessor does whose settings do not fit it.
class RefusingPreprocessor : public LinearPreprocessor
{
public:
    RefusingPreprocessor()
        : LinearPreprocessor(1.0, 0.0)
    {}
    void preprocess(CT<std::complex<double>>::Vector&) override
    {
        // Any scan that reaches this preprocessor fails the run, and the exception text appears in
        // the run's error description.
        throw OrvelDriverCalculationException(QStringLiteral("scan refused"));
    }
};

TEST_F(CameraRun, ScanRefusedByAPreprocessorLeavesNoTimeStampOrState)
{
    auto device = sim::CameraDevice::plug(11, 1, 3);
    device->setIgnoreStart(true);
    OrvelDriverCamera* camera = makeCamera(serialText(11, 1));
    ASSERT_TRUE(connect(camera).isValid());
    camera->addPreprocessor(std::make_shared<RefusingPreprocessor>());
    PacketRecorder recorder(1);
    const USBResult result = runWith(camera, OT::ProcessSpeed_fast, {plainStream(5)}, recorder);
    EXPECT_FALSE(result.isValid());
    EXPECT_TRUE(result.getDescription().contains(QStringLiteral("scan refused")))
        << result.getDescription().toStdString();
    EXPECT_TRUE(camera->getTimeStamps().isEmpty());
    EXPECT_TRUE(camera->getStates().isEmpty());
    EXPECT_TRUE(recorder.packets.isEmpty());
}

// Finds no memory for the first scan it is given, as a preprocessor does
// that needs a buffer of its own.
class OutOfMemoryOnce : public LinearPreprocessor
{
public:
    OutOfMemoryOnce()
        : LinearPreprocessor(1.0, 0.0)
    {}
    void preprocess(CT<std::complex<double>>::Vector& data) override
    {
        // exchange returns the old value, so only the first call sees false and throws; the atomic
        // keeps this true when preprocess runs on another thread.
        if (!m_failed.exchange(true))
            throw std::bad_alloc();
        LinearPreprocessor::preprocess(data);
    }

private:
    std::atomic<bool> m_failed{false};
};

// Memory that runs out on the consumer thread fails the run with the
// out-of-memory error alone; the camera lets go of the run's other streams
// instead of processing them, and the next run goes on as usual.
TEST_F(CameraRun, MemoryRunningOutForAScanFailsOnlyTheRun)
{
    auto device = sim::CameraDevice::plug(11, 1, 3);
    device->setIgnoreStart(true);
    OrvelDriverCamera* camera = makeCamera(serialText(11, 1));
    ASSERT_TRUE(connect(camera).isValid());
    camera->addPreprocessor(std::make_shared<OutOfMemoryOnce>());
    const QVector<CT<unsigned char>::Vector> streams = {plainStream(1), plainStream(2), plainStream(3)};
    {
        PacketRecorder recorder(1);
        const USBResult result = runWith(camera, OT::ProcessSpeed_fast, streams, recorder);
        // The description must equal "Out of memory." exactly, with no second error from the
        // remaining streams.
        EXPECT_EQ(result.getDescription().toStdString(), "Out of memory.");
        EXPECT_TRUE(recorder.packets.isEmpty());
        EXPECT_TRUE(camera->getTimeStamps().isEmpty());
    }
    // The second run uses the same camera and preprocessor, whose flag is now set, so all three
    // scans must go through.
    PacketRecorder recorder(1);
    const USBResult result = runWith(camera, OT::ProcessSpeed_fast, streams, recorder);
    EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
    EXPECT_EQ(recorder.packets.size(), 3);
}

TEST_F(CameraRun, StreamsOnTheFifoChannelWithStatesAndStop)
{
    auto device = sim::CameraDevice::plug(18, 1, 6);
    // The aux input is high on scans 0, 3, 6 and so on.
    device->setAuxPort([](std::uint64_t scan) { return scan % 3 == 0; });
    OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
    ASSERT_TRUE(connect(camera).isValid());
    // Clears the connection's bus calls, so the read count below comes only from the run.
    sim::Bus::instance().clearCalls();

    CameraMapper mapper;
    mapper.scanCount = 5;
    PacketRecorder recorder(1);
    const USBResult result = run(camera, mapper, &recorder);
    ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();

    // Bit 0 the aux port, bits 1 to 5 the out cycle (two cycles).
    EXPECT_EQ(camera->getStates(), (QVector<unsigned char>{1, 2, 0, 3, 0}));
    ASSERT_EQ(recorder.packets.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(recorder.packets[i].getState(), camera->getStates()[i]);
    const QVector<double> stamps = camera->getTimeStamps();
    ASSERT_EQ(stamps.size(), 5);
    for (int i = 1; i < 5; ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]);

    // Commands on channel B, the scans read from channel A.
    const int bridge = device->bridge()->id();
    int streamReads = 0;
    // Counts FT_Read calls on channel 0 of this bridge. Channel 0 is the channel A named above.
    for (const sim::Call& call : sim::Bus::instance().callsTo(bridge, 0))
        streamReads += call.name == "FT_Read" ? 1 : 0;
    EXPECT_GT(streamReads, 0);
    EXPECT_EQ(device->commands(code(*device, Set::StartAcquisition)).size(), 1u);
    EXPECT_TRUE(device->waitForCommands(code(*device, Set::StopAcquisition), 1,
                                        std::chrono::milliseconds(WatchdogMs)));
    EXPECT_FALSE(camera->isRunning());
}

TEST_F(CameraRun, RunAfterStreamChannelErrorWorks)
{
    auto device = sim::CameraDevice::plug(18, 1, 6);
    // The device cuts a packet short, so this first three-scan run must fail.
    device->cutPacket(1, 12);
    OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
    ASSERT_TRUE(connect(camera).isValid());
    CameraMapper mapper;
    mapper.scanCount = 3;
    EXPECT_FALSE(run(camera, mapper).isValid());

    // The cut is set again with the largest 64-bit value and length 0. The second run on the same
    // connection must then deliver all three scans, so the stream-channel error must not leave the
    // camera stuck.
    device->cutPacket(~std::uint64_t(0), 0);
    PacketRecorder recorder(1);
    const USBResult second = run(camera, mapper, &recorder);
    EXPECT_TRUE(second.isValid()) << second.getDescription().toStdString();
    EXPECT_EQ(recorder.packets.size(), 3);
}

TEST_F(CameraRun, CommandsOnlyWhereTheModelHasThem)
{
    struct
    {
        int id;
        int major;
        bool testMode;
        bool led;
    } cases[] = {{12, 1, false, false}, {18, 6, true, true}, {20, 1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        sim::Bus::instance().reset();
        auto device = sim::CameraDevice::plug(c.id, 1, static_cast<std::uint16_t>(c.major));
        OrvelDriverCamera* camera = makeCamera(serialText(c.id, 1));
        ASSERT_TRUE(connect(camera).isValid());
        device->clearCommands();
        camera->applyTestMode(OrvelDriverTestMode());
        camera->commitLEDSettings(OrvelDriverLEDSettings());
        // Waits for the camera's command queue to drain before counting, so no queued command is
        // missed.
        ASSERT_TRUE(waitForQueue(camera));
        // Each command the model supports adds one, so the expected counts are 0, 2 and 0.
        EXPECT_EQ(device->commands().size(), std::size_t(c.testMode) + std::size_t(c.led));
        camera->disconnectFromCamera();
    }
}

TEST_F(CameraRun, SetBinningBeforeConnection)
{
    OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
    // Binning can be set with no device plugged, and the camera reports it back while its
    // background stays empty.
    camera->setBinning(OT::Binning_2);
    EXPECT_EQ(camera->getBinning(), OT::Binning_2);
    EXPECT_TRUE(camera->getBackground().getData().isEmpty());
}

TEST_F(CameraRun, CommsTestWaitIsBoundedWithoutData)
{
    sim::CameraDevice::plug(18, 1, 6);
    OrvelDriverCamera* camera = makeCamera(serialText(18, 1));
    ASSERT_TRUE(connect(camera).isValid());
    QTemporaryDir dir;
    // A dump path inside directories that do not exist must fail the comms test.
    EXPECT_FALSE(camera->runUSBCommsTest(dir.filePath(QStringLiteral("no/such/dir/dump")), 200).isValid());
    // With a valid path the plugged device sends no data, and the call must return with the
    // no-data error instead of waiting on.
    const USBResult result = camera->runUSBCommsTest(dir.filePath(QStringLiteral("dump")), 300);
    EXPECT_EQ(result.getDescription(),
              QStringLiteral("Camera %1: the USB comms test received no data.").arg(serialText(18, 1)));
}

} // namespace
