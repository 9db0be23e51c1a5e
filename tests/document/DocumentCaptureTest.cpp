// Calibration downloads and background captures of whole set-ups against
// emulated cameras.

#include "DocumentTestSupport.h"

#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "SimCalibrationImage.h"
#include "SimCameraFlash.h"

using namespace doctest;

namespace {

class CountingHook : public OrvelDriverDocument::ITimeslice
{
public:
    void onTimeslice() override { ++calls; }
    std::atomic<int> calls{0};
};

std::uint16_t firstBackground(std::uint64_t, int pixel)
{
    return std::uint16_t(1000 + pixel % 50);
}

std::uint16_t secondBackground(std::uint64_t, int pixel)
{
    return std::uint16_t(2000 + (pixel * 7) % 30);
}

} // namespace

class Capture : public EmulatedSetUp
{};

TEST_F(Capture, FollowersFirstTheMasterOnceTheirQueuesDrainedAndTheRecordStaysAsItWas)
{
    const auto followerDevice = sim::CameraDevice::plug(camera18(1));
    const auto masterDevice = sim::CameraDevice::plug(camera18(2, true));
    followerDevice->setPixelFunction(firstBackground);
    masterDevice->setPixelFunction(secondBackground);
    const auto follower = addCamera(1, *followerDevice, false);
    const auto master = addCamera(2, *masterDevice, true);
    // The follower subtracts at once; the master calibrates before it
    // subtracts, so its background lives in the calibrated domain.
    follower->addPreprocessor(std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(1));
    master->addPreprocessor(std::make_shared<OrvelDriverCalibratePreprocessor>(2));
    master->addPreprocessor(std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(2));
    ASSERT_NO_FATAL_FAILURE(connectAndCalibrate());

    document().getProcessSettings().setProperty(P::Averaging, 2);
    document().getProcessSettings().setProperty(P::ScanCount, 7);
    document().getProcessSettings().setProperty(P::TriggerSource, 1);
    const OrvelDriverProcessSettings before(document().getProcessSettings());
    followerDevice->clearCommands();
    masterDevice->clearCommands();

    const USBResult result = capture();
    ASSERT_TRUE(result.isValid()) << text(result);
    EXPECT_TRUE(document().getProcessSettings() == before);

    // Each camera captured one scan of as many raw scans as the (18,x)
    // models average (2^8; 2^10 where every camera can); the follower follows.
    const sim::ProcessRecord followerRecord = heldRecord(*followerDevice);
    const sim::ProcessRecord masterRecord = heldRecord(*masterDevice);
    EXPECT_EQ(followerRecord.value(sim::ProcessRecord::Averaging), 8u);
    EXPECT_EQ(followerRecord.value(sim::ProcessRecord::ScanCount), 1u);
    EXPECT_EQ(followerRecord.value(sim::ProcessRecord::TriggerSource), 0u);
    EXPECT_EQ(masterRecord.value(sim::ProcessRecord::Averaging), 8u);
    EXPECT_EQ(masterRecord.value(sim::ProcessRecord::TriggerSource), 1u);

    // The master took its first command only after the follower's Start.
    const auto followerStart =
        received(*followerDevice, followerDevice->commandCode(sim::CameraCommandSet::StartAcquisition));
    const auto masterSettings =
        received(*masterDevice, masterDevice->commandCode(sim::CameraCommandSet::WriteProcessSettings));
    ASSERT_EQ(followerStart.size(), 1u);
    ASSERT_EQ(masterSettings.size(), 1u);
    EXPECT_NE(followerStart.front().status, sim::CommandRecord::NoReply);
    EXPECT_LE(followerStart.front().time, masterSettings.front().time);

    // The backgrounds: the decoded scan, through the steps before the
    // subtraction.
    const OrvelDriverMeasurementPacket followerBackground = follower->getBackground();
    const OrvelDriverMeasurementPacket masterBackground = master->getBackground();
    ASSERT_EQ(followerBackground.getData().count(), 1024);
    ASSERT_EQ(masterBackground.getData().count(), 1024);
    const sim::CalibrationImage calibration = sim::CalibrationImage::factoryDefault(1024);
    for (int p = 0; p < 1024; ++p) {
        ASSERT_EQ(followerBackground.getData()[p], Complex(firstBackground(0, p), 0.0)) << p;
        // Process speed 1: the second set of the calibration.
        const double calibrated = (secondBackground(0, p) + calibration.offsetsFast[std::size_t(p)])
                                  * calibration.gradientsFast[std::size_t(p)];
        ASSERT_DOUBLE_EQ(masterBackground.getData()[p].real(), calibrated) << p;
    }
}

TEST_F(Capture, AScanThatNeverArrivesEndsWithAnErrorAndStopsTheCamera)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    const auto camera = addCamera(1, *device, true);
    ASSERT_NO_FATAL_FAILURE(connect());
    device->setIgnoreStart(true);
    const std::uint8_t start = device->commandCode(sim::CameraCommandSet::StartAcquisition);
    const std::uint8_t stop = device->commandCode(sim::CameraCommandSet::StopAcquisition);

    CountingHook hook;
    OrvelDriverDefaultSettingsMapper mapper(&document());
    const USBResult result = document().captureBackgrounds(&mapper, &hook);
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    const QString expected = QStringLiteral("Camera %1: no background scan arrived within")
                                 .arg(QString::fromStdString(device->serialNumber()));
    EXPECT_TRUE(result.getDescription().startsWith(expected)) << text(result);
    EXPECT_GT(hook.calls, 0);
    ASSERT_EQ(received(*device, start).size(), 1u);
    const auto stops = received(*device, stop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_LE(received(*device, start).front().time, stops.front().time);

    // Freed: with the camera answering again the next capture works.
    device->setIgnoreStart(false);
    const USBResult again = capture();
    EXPECT_TRUE(again.isValid()) << text(again);
}

class Calibration : public EmulatedSetUp
{};

TEST_F(Calibration, ADownloadThatRunsAwayEndsWithAnErrorWithinItsBound)
{
    // A 16-pixel sensor, whose calibration fits on a page or two, with a
    // flash whose block claims 2000 pages, on a slow line: read to its end
    // the block would take minutes.
    const auto device = sim::CameraDevice::plug(camera18(1));
    sim::SensorConfiguration sensor = device->sensorConfiguration();
    sensor.pixelCount = 16;
    device->setSensorConfiguration(sensor);
    sim::CameraFlash flash(2048);
    ASSERT_GT(flash.writeBlock(0, std::vector<std::uint8_t>(2000 * 250, 0x5A), 0), 0u);
    device->setFlash(flash);
    const auto camera = addCamera(1, *device, true);
    camera->addPreprocessor(std::make_shared<OrvelDriverCalibratePreprocessor>(1));
    ASSERT_NO_FATAL_FAILURE(connect());
    device->bridge()->serial().delayBytes(50ms);

    CountingHook hook;
    const USBResult result = document().retrieveCalibrations(&hook);
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    const QString expected = QStringLiteral("Camera %1: the calibration download did not end within")
                                 .arg(QString::fromStdString(device->serialNumber()));
    EXPECT_TRUE(result.getDescription().startsWith(expected)) << text(result);
    EXPECT_GT(hook.calls, 0);

    // The page requests still queued end with the device.
    device->bridge()->vanish();
}
