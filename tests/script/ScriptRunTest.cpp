// Scripts that load into a document and run against emulated cameras and a
// PD module on the simulated bus: what the script declares is what the
// devices receive and what the calculations compute.

#include "OrvelDriverScript.h"
#include "document/DocumentTestSupport.h"

#include <cmath>
#include <functional>

using namespace doctest;

namespace {

// Keeps only the real part of each value, in order, so that a result can be compared with a plain
// vector of doubles by EXPECT_EQ; any imaginary part is dropped.
std::vector<double> realParts(const OrvelDriverCalculationResult& result)
{
    std::vector<double> values;
    for (const Complex& value : result.getData())
        values.push_back(value.real());
    return values;
}

// Builds an expected scan of count entries where entry p is value(p); for example pixels(3, [](int
// p) { return p % 3; }) gives {0, 1, 2}.
std::vector<double> pixels(int count, const std::function<double(int)>& value)
{
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int p = 0; p < count; ++p)
        values[std::size_t(p)] = value(p);
    return values;
}

} // namespace

// A failed ASSERT in load only returns from load, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// end the test with the loader's message.
class ScriptRun : public EmulatedSetUp
{
protected:
    void load(const QString& script)
    {
        QString message;
        ASSERT_TRUE(OrvelDriverScript::loadScriptText(script, document(), message)) << message.toStdString();
    }
};

TEST_F(ScriptRun, ADeclaredSetUpConnectsCapturesAndComputesWhatItsExpressionsSay)
{
    // The scan length every expected vector below is built with; it must match the pixel count of
    // the emulated cameras.
    const int n = 1024;
    // The devices are plugged before the script is written because their serial numbers are placed
    // into it.
    const auto followerDevice = sim::CameraDevice::plug(camera18(1));
    const auto masterDevice = sim::CameraDevice::plug(camera18(2, true));
    const auto pdDevice = sim::PdDevice::plug(1);

    // Editors write the XML declaration; camera 1's background is taken off
    // by its preprocessor; PD 1 streams channel 1 only.
    const QString script =
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE OrvelScript>\n"
            "<config>\n"
            "  <!-- follower, master and one PD module -->\n"
            "  <camera serial=\"%1\" number=\"1\"/>\n"
            "  <camera serial=\"%2\" number=\"2\" master=\"true\"/>\n"
            "  <pd serial=\"%3\" number=\"1\" ch1=\"1\" highgain2=\"1\" triglevel=\"1000\" window=\"25\"/>\n"
            "  <preprocessor camera=\"1\" type=\"subtract_background\"/>\n"
            "  <calculation name=\"difference\" keepscans=\"1\">\n"
            "    <subtract><measurement camera=\"1\"/><measurement camera=\"2\"/></subtract>\n"
            "  </calculation>\n"
            "  <calculation name=\"offset\">\n"
            "    <subtract><reference calculation=\"difference\"/><scalar value=\"20\"/></subtract>\n"
            "  </calculation>\n"
            "  <calculation name=\"half\" pdgate=\"1:1\" gatestate=\"true\">\n"
            "    <multiply><scalar value=\"0.5\"/><measurement camera=\"1\"/></multiply>\n"
            "  </calculation>\n"
            "  <calculation name=\"never\" pdgate=\"1:1\" gatestate=\"false\"><measurement "
            "camera=\"1\"/></calculation>\n"
            "  <calculation name=\"normalised\"><measurement camera=\"2\" pdnorm=\"1:1\"/></calculation>\n"
            "</config>\n")
            .arg(QString::fromStdString(followerDevice->serialNumber()),
                 QString::fromStdString(masterDevice->serialNumber()),
                 QString::fromStdString(pdDevice->serialNumber()));
    ASSERT_NO_FATAL_FAILURE(load(script));
    ASSERT_EQ(document().getCameraNumbers(), QVector<int>({1, 2}));
    EXPECT_TRUE(document().getCamera(2)->isMaster());
    ASSERT_EQ(document().getCalculations().count(), 5);
    // Connecting and calibrating come after loading, so the devices are set up from what the
    // script declared.
    ASSERT_NO_FATAL_FAILURE(connectAndCalibrate());
    QString validation;
    EXPECT_TRUE(document().validateSettings(validation)) << validation.toStdString();

    // The follower's first pattern is captured before the run and serves as the background that
    // camera 1's preprocessor takes off.
    followerDevice->setPixelFunction([](std::uint64_t, int p) { return std::uint16_t(40 + p % 7); });
    const USBResult captured = capture();
    ASSERT_TRUE(captured.isValid()) << text(captured);
    // During the run the follower gives 140 + p % 7; less the captured 40 + p % 7 this is a flat
    // 100, so the difference at p = 4 is 100 - (50 + 1) = 49.
    followerDevice->setPixelFunction([](std::uint64_t, int p) { return std::uint16_t(140 + p % 7); });
    masterDevice->setPixelFunction([](std::uint64_t, int p) { return std::uint16_t(50 + p % 3); });
    const int scans = 6;
    const USBResult result = run(scans);
    ASSERT_TRUE(result.isValid()) << text(result);

    // The PD module got the script's trigger level (1000 mV in 5 mV units,
    // both levels) and settings: window 25, high gain on 2, channel 1 only.
    EXPECT_EQ(pdDevice->triggerLevelRecord(), std::vector<std::uint8_t>({0xC8, 0x00, 0xC8, 0x00, 0x00}));
    const std::vector<std::uint8_t> settings = pdDevice->settingsRecord();
    ASSERT_EQ(settings.size(), 11u);
    EXPECT_EQ(settings[1], 25);
    EXPECT_EQ(settings[2], 0);
    EXPECT_EQ(settings[4], 0x02);
    EXPECT_EQ(settings[5], 0x01);

    const auto& calculations = document().getCalculations();
    const auto difference = pixels(n, [](int p) { return 100.0 - (50 + p % 3); });
    // keepscans="1" keeps each scan, so there is one stored result per scan of the run.
    ASSERT_EQ(calculations[0].getScans().count(), scans);
    for (const OrvelDriverCalculationResult& scan : calculations[0].getScans())
        EXPECT_EQ(realParts(scan), difference);
    // The offset calculation reads difference and takes off the scalar 20: 100 - (50 + p % 3) - 20
    // gives 30 - p % 3.
    EXPECT_EQ(realParts(calculations[1].getResult()), pixels(n, [](int p) { return 30.0 - p % 3; }));
    EXPECT_EQ(calculations[2].getProcessedScanCount(), scans);
    // Half of the flat, background-free 100 from camera 1 is 50 at every pixel, and every scan
    // passed the gate.
    EXPECT_EQ(realParts(calculations[2].getResult()), pixels(n, [](int) { return 50.0; }));
    // The same gate with gatestate="false" let no scan through.
    EXPECT_EQ(calculations[3].getProcessedScanCount(), 0);

    // Each step carries channel 1's synchronisation with the value 1.0 in
    // place of the channel's value: the normalised scan is camera 2's, and
    // the run did not fail for a missing channel.
    EXPECT_EQ(document().getPD(1)->getValues(OrvelDriverPD::PD1).count(), scans);
    EXPECT_EQ(calculations[4].getProcessedScanCount(), scans);
    // Dividing by 1.0 leaves camera 2's pattern 50 + p % 3 as it was.
    EXPECT_EQ(realParts(calculations[4].getResult()), pixels(n, [](int p) { return 50.0 + p % 3; }));
}

TEST_F(ScriptRun, AMeasurementWithIfftTransformsItsOwnCopyDuringARun)
{
    // The same scan length as in the test above; the single camera is the master here.
    const int n = 1024;
    const auto device = sim::CameraDevice::plug(camera18(1, true));
    ASSERT_NO_FATAL_FAILURE(
        load(QStringLiteral("<config><camera serial=\"%1\" number=\"1\" master=\"1\"/>"
                            "<calculation><measurement camera=\"1\"/></calculation>"
                            "<calculation><magnitude><measurement camera=\"1\" ifft=\"1\" "
                            "interpolate=\"0\"/></magnitude></calculation></config>")
                 .arg(QString::fromStdString(device->serialNumber()))));
    // Only connect is called, so no background is captured and the scan arrives as the device
    // sends it.
    ASSERT_NO_FATAL_FAILURE(connect());
    device->setPixelFunction([](std::uint64_t, int) { return std::uint16_t(300); });
    const USBResult result = run(2);
    ASSERT_TRUE(result.isValid()) << text(result);

    // The plain measurement sees the scan as delivered; the transformed one
    // holds it all in bin 0.
    EXPECT_EQ(realParts(document().getCalculation(0).getResult()), pixels(n, [](int) { return 300.0; }));
    const std::vector<double> spectrum = realParts(document().getCalculation(1).getResult());
    ASSERT_EQ(spectrum.size(), std::size_t(n));
    // All pixels are 300, so the whole scan lands in bin 0, and bin 0 is 300 rather than the sum
    // 1024 × 300; the transform is therefore scaled by 1/n.
    EXPECT_NEAR(spectrum[0], 300.0, 1e-3);
    // ASSERT_NEAR stops at the first bin that differs instead of reporting up to 1023 failures.
    for (int m = 1; m < n; ++m)
        ASSERT_NEAR(spectrum[std::size_t(m)], 0.0, 1e-3) << "bin " << m;
}
