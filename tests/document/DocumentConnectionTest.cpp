// Connecting whole set-ups of emulated cameras and PD modules, the settings
// validation and the capabilities the document aggregates over its cameras.

#include "DocumentTestSupport.h"

#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverRunTiming.h"

#include <QRegExp>
#include <QSettings>
#include <QTemporaryDir>

using namespace doctest;

namespace {

// Turns a set of enum values or other int-convertible values into plain ints, so that expected
// sets can be written as integer literals; an empty set gives an empty set.
template <typename T>
QSet<int> ints(const QSet<T>& set)
{
    QSet<int> values;
    for (const T value : set)
        values.insert(int(value));
    return values;
}

// Builds an enabled gating record of the AUX kind that names the given camera number; the tests
// use it to gate a calculation on a camera's aux port.
OrvelDriverCalculation::GatingInfo auxGate(int cameraNumber)
{
    OrvelDriverCalculation::GatingInfo gating;
    gating.type = OrvelDriverCalculation::GatingInfo::AUXGating;
    gating.state = true;
    gating.number = cameraNumber;
    return gating;
}

} // namespace

class Connection : public EmulatedSetUp
{};

TEST_F(Connection, CamerasThenPDsInNumberOrderAndTheFirstFailureDisconnectsAll)
{
    // Cameras 1 and 3 are on the bus; camera 2 is left unplugged until the second half of the
    // test.
    sim::CameraDevice::plug(camera18(1));
    sim::CameraDevice::plug(camera18(3));
    const auto pdDevice = sim::PdDevice::plug(1);
    // Added out of order: the numbers decide.
    const auto third = addCamera(3, sim::CameraDevice::serialFor(18, 1, 3), false);
    const auto first = addCamera(1, sim::CameraDevice::serialFor(18, 1, 1), true);
    const auto second = addCamera(2, sim::CameraDevice::serialFor(18, 1, 2), false);
    const auto pd = addPD(1, *pdDevice);

    // Camera 2 is not on the bus: camera 3 and the PD module are never
    // asked, camera 1 is closed again.
    const USBResult failed = document().connectToDevices();
    EXPECT_EQ(failed.getValidity(), USBResult::Error);
    EXPECT_NE(failed.getDescription().indexOf(QStringLiteral("was not found")), -1) << text(failed);
    // The search log stops at camera 2: the connection gives up at the first device it cannot find
    // and asks no one after it.
    EXPECT_EQ(searchOrder(), (std::vector<std::string>{"camera 1", "camera 2"}));
    // Camera 1 had been found before the failure and is closed again; cameras 3 and the PD module
    // were never opened.
    EXPECT_FALSE(first->isConnected());
    EXPECT_FALSE(third->isConnected());
    EXPECT_FALSE(pd->isConnected());

    // Nothing stays held: with camera 2 plugged the same document connects.
    sim::CameraDevice::plug(camera18(2));
    const USBResult connected = document().connectToDevices();
    ASSERT_TRUE(connected.isValid()) << text(connected);
    // The log keeps both attempts: the failed one's two searches, then cameras 1, 2 and 3 in
    // number order, then the PD module last.
    EXPECT_EQ(searchOrder(),
              (std::vector<std::string>{"camera 1", "camera 2", "camera 1", "camera 2", "camera 3", "pd 1"}));
    EXPECT_TRUE(first->isConnected() && second->isConnected() && third->isConnected() && pd->isConnected());
    // The default camera18 sensor reports 1024 pixels.
    EXPECT_EQ(first->getPixelCount(), 1024);

    // One call closes all four devices.
    document().disconnectFromDevices();
    EXPECT_FALSE(first->isConnected() || second->isConnected() || third->isConnected() || pd->isConnected());
}

// Each case breaks the follower's sensor configuration reply in a different way: a pixel count of
// zero, a reply of the wrong length and a reply with status 1. Each one must fail the whole
// connection.
TEST_F(Connection, AFailingSensorConfigurationFailsTheConnection)
{
    struct Case
    {
        const char* what;
        std::function<void(sim::CameraDevice&)> fault;
    };
    const Case cases[] = {
        {"no pixels",
         [](sim::CameraDevice& c) {
             sim::SensorConfiguration record = c.sensorConfiguration();
             record.pixelCount = 0;
             c.setSensorConfiguration(record);
         }},
        {"short reply",
         [](sim::CameraDevice& c) {
             c.setReplyFault(c.commandCode(sim::CameraCommandSet::ReadSensorConfiguration),
                             sim::ReplyFault::wrongLength(-1));
         }},
        {"refused",
         [](sim::CameraDevice& c) {
             c.setReplyFault(c.commandCode(sim::CameraCommandSet::ReadSensorConfiguration),
                             sim::ReplyFault::withStatus(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new document and an empty bus for each case, so that devices and cameras of the
        // previous case cannot take part.
        newDocument();
        sim::Bus::instance().reset();
        sim::CameraDevice::plug(camera18(1, true));
        const auto faulty = sim::CameraDevice::plug(camera18(2));
        c.fault(*faulty);
        const auto good = addCamera(1, sim::CameraDevice::serialFor(18, 1, 1), true);
        const auto bad = addCamera(2, *faulty, false);

        const USBResult result = document().connectToDevices();
        EXPECT_EQ(result.getValidity(), USBResult::Error);
        // The error names the faulty camera by its serial number.
        EXPECT_NE(result.getDescription().indexOf(QString::fromStdString(faulty->serialNumber())), -1)
            << text(result);
        // The master camera, which connected without trouble, is closed again along with the
        // faulty one.
        EXPECT_FALSE(good->isConnected());
        EXPECT_FALSE(bad->isConnected());
    }
}

TEST_F(Connection, ACalculationThatFailsValidationDisconnectsEveryDevice)
{
    // One expression over a 1024-pixel and a 2048-pixel camera.
    sim::CameraDevice::plug(camera18(1, true));
    auto wide = camera18(2);
    wide.sensorType = 1;
    sim::CameraDevice::plug(wide);
    const auto first = addCamera(1, sim::CameraDevice::serialFor(18, 1, 1), true);
    const auto second = addCamera(2, sim::CameraDevice::serialFor(18, 1, 2), false);
    // Adding a 1024-value vector to a 2048-value one is what fails the validation at connect time.
    document().addCalculation(OrvelDriverCalculation(
        std::make_shared<OrvelDriverVectorAddCalculationNode>(cameraNode(1), cameraNode(2)), "sum"));

    const USBResult result = document().connectToDevices();
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    // Only that some message is given is checked; its wording is not fixed here.
    EXPECT_FALSE(result.getDescription().isEmpty());
    EXPECT_FALSE(first->isConnected());
    EXPECT_FALSE(second->isConnected());
}

// The script only names cameras it declares; a host building the set-up in
// code may not, and the connection then fails on the calculation instead of
// running it on no data.
TEST_F(Connection, ACalculationReadingACameraTheSetUpLacksFailsTheConnection)
{
    sim::CameraDevice::plug(camera18(1, true));
    const auto camera = addCamera(1, sim::CameraDevice::serialFor(18, 1, 1), true);
    // Camera node 2 refers to a camera number that was never added.
    document().addCalculation(OrvelDriverCalculation(cameraNode(2), "ghost"));

    const USBResult result = document().connectToDevices();
    EXPECT_EQ(result.getValidity(), USBResult::Error);
    EXPECT_EQ(result.getDescription(),
              QStringLiteral("Calculation \"ghost\" reads a camera that the set-up does not define."));
    EXPECT_FALSE(camera->isConnected());
}

TEST_F(Connection, SettingsValidationMessages)
{
    struct Case
    {
        const char* what;
        std::vector<sim::CameraDevice::Config> cameras;
        std::vector<bool> masters;
        bool withPD;
        double lambdaMin;
        double lambdaMax;
        // An empty message marks a set-up that must pass validation.
        const char* message; // empty: valid
    };
    const auto kron = camera18(1);
    auto kron2 = camera18(2);
    // The (13,2) model stands for a camera without mode 1, which triggers the Kronlink rule once
    // it is combined with other cameras or with a PD module.
    const auto plain = cameraModel(13, 2, 3);
    const char* kronlink =
        "Combining multiple cameras or using Orvel-PDs in a script, requires Kronlink support.";
    // The last four cases fix the order of the checks. The Kronlink rule comes first, then
    // LambdaMin > 0, then LambdaMax > 0, then LambdaMin < LambdaMax, and the master count comes
    // last.
    const Case cases[] = {
        {"no camera", {}, {}, false, 1.0, 2.0, "No master camera was defined."},
        {"no master", {kron}, {false}, false, 1.0, 2.0, "No master camera was defined."},
        {"two masters",
         {kron, kron2},
         {true, true},
         false,
         1.0,
         2.0,
         "More than one master camera was defined."},
        {"two cameras, one without mode 1", {kron, plain}, {true, false}, false, 1.0, 2.0, kronlink},
        {"a PD beside a camera without mode 1", {plain}, {true}, true, 1.0, 2.0, kronlink},
        {"one camera without mode 1", {plain}, {true}, false, 1.0, 2.0, ""},
        {"two cameras with mode 1", {kron, kron2}, {false, true}, true, 1.0, 2.0, ""},
        {"lambda min", {kron}, {true}, false, 0.0, 2.0, "Invalid wavelengths: LambdaMin 0 <= 0"},
        {"lambda max", {kron}, {true}, false, 1.0, -1.5, "Invalid wavelengths: LambdaMax -1.5 <= 0"},
        {"lambda order",
         {kron},
         {true},
         false,
         2.5,
         2.0,
         "Invalid wavelengths: LambdaMin 2.5 >= LambdaMax 2"},
        {"lambda equal", {kron}, {true}, false, 2.0, 2.0, "Invalid wavelengths: LambdaMin 2 >= LambdaMax 2"},
        // A set-up breaking two rules gets the message of the first.
        {"kronlink first", {kron, plain}, {true, false}, false, 0.0, 2.0, kronlink},
        {"lambda min before lambda max", {kron}, {true}, false, 0.0, -1.0, "Invalid wavelengths: LambdaMin 0 <= 0"},
        {"lambda max before the order", {kron}, {true}, false, 3.0, -1.0, "Invalid wavelengths: LambdaMax -1 <= 0"},
        {"wavelengths before the master", {kron}, {false}, false, 2.0, 2.0,
         "Invalid wavelengths: LambdaMin 2 >= LambdaMax 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newDocument();
        sim::Bus::instance().reset();
        for (std::size_t i = 0; i < c.cameras.size(); ++i) {
            const auto device = sim::CameraDevice::plug(c.cameras[i]);
            addCamera(int(i) + 1, *device, c.masters[i]);
        }
        if (c.withPD)
            addPD(1, *sim::PdDevice::plug(1));
        // The wavelengths are set only after connecting, so validateSettings reads the values of
        // the case.
        ASSERT_NO_FATAL_FAILURE(connect());
        document().setProperty(OrvelDriverDocument::LambdaMin, c.lambdaMin);
        document().setProperty(OrvelDriverDocument::LambdaMax, c.lambdaMax);

        // The sentinel shows that a passing validation leaves the message alone.
        QString message = QStringLiteral("untouched");
        const bool valid = document().validateSettings(message);
        // Dereferencing the C string tests whether it is non-empty.
        if (*c.message) {
            EXPECT_FALSE(valid);
            EXPECT_EQ(message.toStdString(), c.message);
        } else {
            EXPECT_TRUE(valid);
            EXPECT_EQ(message, QStringLiteral("untouched"));
        }
    }
}

class Aggregation : public EmulatedSetUp
{};

TEST_F(Aggregation, CapabilitiesOfCameraSets)
{
    struct Expected
    {
        Range<int> integration;
        Range<double> frequency;
        int maximumAveraging;
        QSet<int> averaging;
        QSet<int> triggerSources;
        QSet<int> integrationModes;
        QSet<int> syncOut;
        QSet<int> auxOut;
        QSet<int> auxOutGated;
        QSet<int> resolutions;
        bool clockSpeed;
        bool portInversion;
        bool cycleOut;
        bool triggerFrequency;
    };
    struct Case
    {
        const char* what;
        std::vector<sim::CameraDevice::Config> cameras; // the first is the master
        Expected expected;
    };
    auto kron = camera18(1);
    auto kron2 = camera18(2);
    // The hardware averaging exponents 0 to 8, the set that the (18,1) model supports.
    const QSet<int> upTo8 = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Two cameras of one model offer what one of them offers.
    const Expected kronOffers = {Range<int>(2, 400000),
                                 Range<double>(2.4, 9000),
                                 8,
                                 upTo8,
                                 {0, 1, 2},
                                 {0, 1},
                                 {0, 1, 2, 3, 4},
                                 {0, 1, 2, 3, 4, 5},
                                 {5},
                                 {0, 1, 2, 3},
                                 false,
                                 true,
                                 true,
                                 true};
    // Mixing models narrows the ranges to their overlap: (2, 400000) with the (20,1) gives (40,
    // 250000), and the frequency drops to at most 50 Hz. Averaging and mode sets shrink to what
    // every camera offers, while resolutions are united. A master without a trigger frequency
    // leaves a frequency range whose minimum exceeds its maximum.
    const Case cases[] = {
        {"(18,1) f6 with the 1024-pixel sensor", {kron}, kronOffers},
        {"two (18,1)", {kron, kron2}, kronOffers},
        {"(18,1) and (20,1): ranges narrowed, resolutions united",
         {kron, cameraModel(20, 1, 2)},
         {Range<int>(40, 250000),
          Range<double>(2.4, 50),
          0,
          {0},
          {0, 1},
          {0},
          {0, 2},
          {},
          {},
          {0, 1, 2, 3},
          false,
          true,
          false,
          true}},
        {"(5,1) master without a trigger frequency and (13,1): the range inverts",
         {cameraModel(5, 2, 1), cameraModel(13, 2, 2)},
         {Range<int>(2, 5000),
          Range<double>(2.4, 0.0),
          8,
          upTo8,
          {0, 1},
          {},
          {2},
          {},
          {},
          {},
          true,
          false,
          false,
          false}},
        {"(11,1) f1",
         {cameraModel(11, 1, 1)},
         {Range<int>(2, 5000),
          Range<double>(0.0, 0.0),
          8,
          upTo8,
          {0, 1},
          {0},
          {2},
          {},
          {},
          {},
          true,
          false,
          false,
          false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newDocument();
        sim::Bus::instance().reset();
        for (std::size_t i = 0; i < c.cameras.size(); ++i) {
            const auto device = sim::CameraDevice::plug(c.cameras[i]);
            addCamera(int(i) + 1, *device, i == 0);
        }
        ASSERT_NO_FATAL_FAILURE(connect());
        const OrvelDriverDocument& d = document();
        const Expected& e = c.expected;
        // The range is expected to report itself valid even where it is inverted, as in the (5,1)
        // case.
        EXPECT_TRUE(d.getIntegrationTimeRange().isValid());
        EXPECT_EQ(d.getIntegrationTimeRange().getMin(), e.integration.getMin());
        EXPECT_EQ(d.getIntegrationTimeRange().getMax(), e.integration.getMax());
        EXPECT_TRUE(d.getTriggerFrequencyRange().isValid());
        EXPECT_DOUBLE_EQ(d.getTriggerFrequencyRange().getMin(), e.frequency.getMin());
        EXPECT_DOUBLE_EQ(d.getTriggerFrequencyRange().getMax(), e.frequency.getMax());
        EXPECT_EQ(d.getMaximumHWAveraging(), e.maximumAveraging);
        EXPECT_EQ(ints(d.getSupportedHWAveraging()), e.averaging);
        EXPECT_EQ(ints(d.getSupportedTriggerSources()), e.triggerSources);
        EXPECT_EQ(ints(d.getSupportedIntegrationModes()), e.integrationModes);
        EXPECT_EQ(ints(d.getSupportedSyncOutModes()), e.syncOut);
        EXPECT_EQ(ints(d.getSupportedAuxOutModes()), e.auxOut);
        EXPECT_EQ(ints(d.getSupportedResolutions()), e.resolutions);
        EXPECT_EQ(d.supportsClockSpeed(), e.clockSpeed);
        EXPECT_EQ(d.supportsPortInversion(), e.portInversion);
        EXPECT_EQ(d.supportsCycleOutModes(), e.cycleOut);
        EXPECT_EQ(d.supportsTriggerFrequency(), e.triggerFrequency);

        // A calculation gated by a camera's aux port needs mode 5 everywhere.
        document().addCalculation(
            OrvelDriverCalculation(magnitude(cameraNode(1)), "gated", auxGate(1), false));
        // Once a calculation is gated by camera 1's aux port, only the aux modes that include 5
        // remain. The (18,1) offers shrink to {5}; sets that lack 5 become empty.
        EXPECT_EQ(ints(d.getSupportedAuxOutModes()), e.auxOutGated);
    }
}

TEST_F(Aggregation, WithoutCamerasTheDefaults)
{
    // With no camera at all, the integration range is 2 to 5000 us and the frequency range 5 to 50
    // Hz. Every capability set is empty and every feature flag false.
    OrvelDriverDocument& d = document();
    d.addCalculation(OrvelDriverCalculation(magnitude(cameraNode(1)), "gated", auxGate(1), false));
    EXPECT_EQ(d.getIntegrationTimeRange().getMin(), 2);
    EXPECT_EQ(d.getIntegrationTimeRange().getMax(), 5000);
    EXPECT_DOUBLE_EQ(d.getTriggerFrequencyRange().getMin(), 5.0);
    EXPECT_DOUBLE_EQ(d.getTriggerFrequencyRange().getMax(), 50.0);
    EXPECT_EQ(d.getMaximumHWAveraging(), 0);
    EXPECT_TRUE(d.getSupportedHWAveraging().isEmpty());
    EXPECT_TRUE(d.getSupportedTriggerSources().isEmpty());
    EXPECT_TRUE(d.getSupportedIntegrationModes().isEmpty());
    EXPECT_TRUE(d.getSupportedSyncOutModes().isEmpty());
    // The gating rule applies only to cameras.
    EXPECT_TRUE(d.getSupportedAuxOutModes().isEmpty());
    EXPECT_TRUE(d.getSupportedResolutions().isEmpty());
    EXPECT_FALSE(d.supportsTriggerFrequency() || d.supportsClockSpeed() || d.supportsPortInversion()
                 || d.supportsCycleOutModes());
    // A fresh document reports no measurement run.
    EXPECT_FALSE(d.wasMeasurementRun());
}

class Registry : public EmulatedSetUp
{};

TEST_F(Registry, NumbersSerialsAndCalculations)
{
    addCamera(1, sim::CameraDevice::serialFor(18, 1, 7), true);
    // Adding a second camera under number 1 replaces the first, so the list still holds each
    // number once, in ascending order.
    const auto replacement = addCamera(1, sim::CameraDevice::serialFor(18, 1, 8), true);
    addCamera(4, "KVBP01301XXXX", false);
    EXPECT_EQ(document().getCameraNumbers(), (QVector<int>{1, 4}));
    EXPECT_EQ(document().getCamera(1), replacement);
    EXPECT_FALSE(document().hasCamera(2));

    // A wildcard instance on either side matches any instance.
    EXPECT_TRUE(document().hasCamera(QStringLiteral("KVBP018010008")));
    EXPECT_TRUE(document().hasCamera(QStringLiteral("KVBP01801XXXX")));
    // The serial of the replaced camera no longer matches anything in the document.
    EXPECT_FALSE(document().hasCamera(QStringLiteral("KVBP018010007")));
    EXPECT_TRUE(document().hasCamera(QStringLiteral("KVBP013010123")));
    // No PD module is registered, so no PD serial matches.
    EXPECT_FALSE(document().hasPD(QStringLiteral("KVBP006010001")));

    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "a"));
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "b"));
    // A duplicate name is accepted as a third calculation. The index lookup returns the first "b",
    // at 1, while index 2 holds the duplicate; names are case-sensitive.
    document().addCalculation(OrvelDriverCalculation(cameraNode(1), "b"));
    EXPECT_TRUE(document().hasCalculation(QStringLiteral("b")));
    EXPECT_FALSE(document().hasCalculation(QStringLiteral("B")));
    EXPECT_EQ(document().getCalculationIndex(QStringLiteral("b")), 1);
    EXPECT_EQ(document().getCalculation(2).getName(), QStringLiteral("b"));
}

class HostMembers : public EmulatedSetUp
{};

// matchSettings brings each property into what the set-up supports. Averaging 12 falls to 0, an
// integration time of 500000 us is cut to the 400000 us maximum and 1 Hz is raised to the 2.4 Hz
// minimum. Sync and integration mode are forced because a PD module is present.
TEST_F(HostMembers, MatchSettingsMovesTheRecordOntoTheSetUp)
{
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    addPD(1, *sim::PdDevice::plug(1));
    ASSERT_NO_FATAL_FAILURE(connect());
    OrvelDriverProcessSettings& record = document().getProcessSettings();
    record.setProperty(P::Averaging, 12);
    record.setProperty(P::IntegrationTime, 500000);
    record.setProperty(P::TriggerFrequency, 1.0);
    record.setProperty(P::SyncActiveLow, false);

    document().matchSettings();
    EXPECT_EQ(record.getProperty(P::Averaging).toInt(), 0);
    EXPECT_EQ(record.getProperty(P::IntegrationTime).toInt(), 400000);
    EXPECT_DOUBLE_EQ(record.getProperty(P::TriggerFrequency).toDouble(), 2.4);
    // A camera beside a PD module runs synchronised.
    EXPECT_EQ(record.getProperty(P::SyncOutMode).toInt(), 2);
    EXPECT_TRUE(record.getProperty(P::SyncActiveLow).toBool());
    EXPECT_EQ(record.getProperty(P::IntegrationMode).toInt(), 1);
}

TEST_F(HostMembers, MinimumScanTimeoutIsTwiceOneOutputScanAndTheDeliveryAllowance)
{
    struct Case
    {
        int averaging;
        int integrationUs;
        double frequency;
        int triggerSource;
        int delayUs;
        int expectedMs;
    };
    // The expected value is twice one output scan: 2^averaging raw scans, each lasting the longer
    // of the integration time and the trigger period, plus the trigger delay. External trigger
    // (source 2) counts only the integration time, and the result is rounded up to whole ms. For
    // example, 16 x (1 / 2.4 Hz) = 6666.7 ms, doubled 13333.3, rounded up 13334. Likewise, 4 x 0.5
    // ms + 1 ms = 3 ms, doubled 6.
    const Case cases[] = {
        {0, 10, 1000.0, 0, 0, 2},        // the trigger may pace it: 1 ms
        {8, 20000, 1000.0, 0, 0, 10240}, // 256 raw scans of 20 ms
        {8, 20000, 1000.0, 1, 0, 10240}, // internal trigger: the longer integration time
        {0, 10, 1000.0, 1, 0, 2},        // internal trigger: 1 ms
        {4, 10, 2.4, 1, 0, 13334},       // 16 trigger periods of 1 / 2.4 Hz
        {0, 10, 1000.0, 2, 0, 1},        // external trigger: 10 us, rounded up
        {2, 500, 4000.0, 0, 1000, 6},    // 4 x 500 us + 1 ms delay
    };
    const auto device = sim::CameraDevice::plug(camera18(1));
    addCamera(1, *device, true);
    ASSERT_NO_FATAL_FAILURE(connect());
    for (const Case& c : cases) {
        // The expected milliseconds tell the cases apart in a failure trace.
        SCOPED_TRACE(c.expectedMs);
        OrvelDriverProcessSettings& record = document().getProcessSettings();
        record.setProperty(P::Averaging, c.averaging);
        record.setProperty(P::IntegrationTime, c.integrationUs);
        record.setProperty(P::TriggerFrequency, c.frequency);
        record.setProperty(P::TriggerSource, c.triggerSource);
        // The delay is set on every pass, so no case inherits the previous one's delay.
        document().getDelaySettings().setProperty(OrvelDriverDelaySettings::TriggerDelay, c.delayUs);
        EXPECT_EQ(document().getMinimumScanTimeout(), c.expectedMs + OrvelDriverRunTiming::deliveryAllowanceMs());
    }
}

TEST_F(HostMembers, SettingsRoundTripAndSingleCameraMembers)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        document().setProperty(OrvelDriverDocument::LambdaMin, 3.5);
        document().setProperty(OrvelDriverDocument::LambdaMax, 7.25);
        document().getProcessSettings().setProperty(P::IntegrationTime, 77);
        document().getDelaySettings().setProperty(OrvelDriverDelaySettings::TriggerDelay, 5);
        document().saveToGlobalSettings(settings);
    }
    QSettings settings(path, QSettings::IniFormat);
    OrvelDriverDocument& loaded = newDocument();
    loaded.loadFromGlobalSettings(settings);
    EXPECT_DOUBLE_EQ(loaded.getLambdaMin(), 3.5);
    EXPECT_DOUBLE_EQ(loaded.getLambdaMax(), 7.25);
    EXPECT_EQ(loaded.getProcessSettings().getProperty(P::IntegrationTime).toInt(), 77);
    EXPECT_EQ(loaded.getDelaySettings().getProperty(OrvelDriverDelaySettings::TriggerDelay).toInt(), 5);

    // Without stored wavelengths the defaults.
    QSettings empty(directory.filePath(QStringLiteral("empty.ini")), QSettings::IniFormat);
    OrvelDriverDocument& fresh = newDocument();
    // The value set before loading is overwritten: a file without wavelengths restores 1.0 and 2.0
    // instead of keeping 9.0.
    fresh.setProperty(OrvelDriverDocument::LambdaMin, 9.0);
    fresh.loadFromGlobalSettings(empty);
    EXPECT_DOUBLE_EQ(fresh.getLambdaMin(), 1.0);
    EXPECT_DOUBLE_EQ(fresh.getLambdaMax(), 2.0);

    // A document without devices refuses the comms test with this exact message.
    EXPECT_EQ(fresh.runUSBCommsTest(directory.filePath(QStringLiteral("dump"))).getDescription(),
              QStringLiteral("USB comms test is only supported for single devices."));
    // Trimming drops the trailing newline, so the report splits into exactly its two result lines.
    const QStringList lines = fresh.testIFFTPerformance().trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(QRegExp(QStringLiteral("interpolated IFFT \\(1024\\) : \\d+ IFFTs/s")).exactMatch(lines[0]));
    EXPECT_TRUE(
        QRegExp(QStringLiteral("non-interpolated IFFT \\(1024\\) : \\d+ IFFTs/s")).exactMatch(lines[1]));
}
