// The PD driver against emulated PD modules: connecting, the commands of a
// run, the averaging windows, what reaches the processing loop, and modules
// that stream when they should not.

#include "PDTestSupport.h"

#include "SimBootloaderResponder.h"
#include "SimUserSignature.h"

#include <QThread>

#include <atomic>
#include <cmath>

using sim::PdDevice;
using Fault = sim::PdDevice::PacketFault;
using Bytes = std::vector<std::uint8_t>;

namespace {

const PDChannels kBoth = {OrvelDriverPD::PD1, OrvelDriverPD::PD2};
const PDChannels kPD1 = {OrvelDriverPD::PD1};
const PDChannels kPD2 = {OrvelDriverPD::PD2};

// PD1 repeats 100, 102, 98, 100 (mean 100); PD2 counts up from 1000.
std::uint16_t rampSample(std::uint64_t n, int channel)
{
    static const std::uint16_t pd1[] = {100, 102, 98, 100};
    return channel == 0 ? pd1[n % 4] : std::uint16_t(1000 + n);
}

Bytes commandCodes(const PdDevice& pd)
{
    Bytes codes;
    for (const sim::CommandRecord& record : pd.commands()) {
        if (!record.bootloader)
            codes.push_back(record.code);
    }
    return codes;
}

} // namespace

// ---- Connecting -------------------------------------------------------------------

TEST_F(PDTest, ConnectFindsItsModuleOrSaysWhyNot)
{
    struct Case
    {
        const char* name;
        std::function<void()> plug;
        const char* wanted; // null: the script gave none
        QString expected;   // empty: connected
        int startedInstance = 0;
    };
    std::vector<std::shared_ptr<PdDevice>> modules;
    const auto plug = [&](int instance) {
        modules.push_back(PdDevice::plug(instance));
        return modules.back();
    };
    const Case cases[] = {
        {"found after another module",
         [&] {
             plug(2);
             plug(1);
         },
         "KVBP006010001", "", 1},
        {"wildcard", [&] { plug(3); }, "KVBP00601XXXX", "", 3},
        {"not found", [&] { plug(2); }, "KVBP006010001",
         "PD KVBP006010001 was not found or is already in use."},
        {"already in use",
         [&] {
             plug(1);
             OrvelDriverPD& first = makePD(kPD1);
             ASSERT_TRUE(first.connectToPD().isValid());
         },
         "KVBP006010001", "PD KVBP006010001 was not found or is already in use."},
        {"no serial number in the script", [&] { plug(1); }, nullptr,
         "Invalid serial number specified for PD in script file."},
        {"another version of the module",
         [&] {
             PdDevice::Config config;
             config.serialNumber = "KVBP006020001";
             modules.push_back(PdDevice::plug(config));
         },
         "KVBP00602XXXX", "PD KVBP00602XXXX was not found or is already in use."},
        {"downloaded serial number invalid",
         [&] { plug(1)->bootloader().setUserSignature(sim::UserSignature::forDevice("KV0815", 1, 0)); },
         "KVBP006010001", "PD KVBP006010001: Invalid serial number \"KV0815\" downloaded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_pds.clear();
        modules.clear();
        sim::Bus::instance().reset();
        c.plug();
        auto pd = std::make_unique<OrvelDriverPD>(kPD1, PDChannels());
        pd->setThreadContext(&m_context);
        if (c.wanted)
            pd->setSerialNumber(serial(c.wanted), 1);
        const USBResult result = pd->connectToPD();
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(result.getDescription(), c.expected);
            EXPECT_EQ(result.getValidity(), USBResult::Error);
            EXPECT_FALSE(pd->isConnected());
            continue;
        }
        ASSERT_TRUE(result.isValid()) << result.getDescription().toStdString();
        // The module that was kept open is the one that is started.
        ASSERT_TRUE(pd->runCalculation(pdRange(2), cameraAveraging(0), nullptr).isValid());
        ASSERT_TRUE(queueDrained(*pd));
        for (const auto& module : modules)
            EXPECT_EQ(module->started(), module->config().instance == c.startedInstance)
                << module->serialNumber();
    }
}

TEST_F(PDTest, AModuleWhoseSignatureCannotBeReadEndsTheSearch)
{
    // Even when it is not the wanted one, and the wanted one comes later.
    auto broken = PdDevice::plug(2);
    broken->bootloader().forceStatus(sim::BootloaderResponder::ReadUserSignature, 1);
    auto wanted = PdDevice::plug(1);
    OrvelDriverPD& pd = makePD(kPD1);
    const USBResult result = pd.connectToPD();
    EXPECT_FALSE(result.isValid());
    EXPECT_TRUE(result.getDescription().startsWith("PD KVBP006010001: "))
        << result.getDescription().toStdString();
    EXPECT_GT(result.getDescription().size(), QString("PD KVBP006010001: ").size());
    EXPECT_FALSE(pd.isConnected());
}

// ---- The commands of a run ------------------------------------------------------------

TEST_F(PDTest, RunSendsLevelsAndSettingsBeforeStartAndStopsAtTheEnd)
{
    struct Case
    {
        const char* name;
        PDChannels enabled;
        PDChannels highGain;
        bool explicitLevel;
        Bytes codes;
        Bytes settings;
    };
    const Case cases[] = {
        {"PD1, no trigger level",
         kPD1,
         {},
         false,
         {0x20, 0x24, 0x25},
         {0x01, 0x0A, 0x00, 0x02, 0x00, 0x01, 0x00, 0x40, 0x42, 0x0F, 0x00}},
        {"both, PD2 high gain, explicit level",
         kBoth,
         kPD2,
         true,
         {0x22, 0x20, 0x24, 0x25},
         {0x01, 0x0A, 0x00, 0x02, 0x02, 0x03, 0x00, 0x40, 0x42, 0x0F, 0x00}},
    };
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = PdDevice::plug(++instance);
        OrvelDriverPD& pd = makePD(c.enabled, c.highGain, instance);
        if (c.explicitLevel)
            pd.setExplicitTriggerLevel(2500.0);
        ASSERT_TRUE(pd.connectToPD().isValid());
        // The document's record with options set: the run clears them and
        // keeps the range.
        OrvelPDDriverProcessSettings document;
        document.setProperty(OrvelPDDriverProcessSettings::Option1, true);
        document.setProperty(OrvelPDDriverProcessSettings::Count, 7);
        ASSERT_TRUE(pd.runCalculation(document, cameraAveraging(0), nullptr).isValid());
        ASSERT_TRUE(queueDrained(pd));
        EXPECT_TRUE(module->started());
        ASSERT_TRUE(pd.calculationsCompleted().isValid());
        ASSERT_TRUE(queueDrained(pd));
        EXPECT_FALSE(module->started());

        EXPECT_EQ(commandCodes(*module), c.codes);
        EXPECT_EQ(module->settingsRecord(), c.settings);
        if (c.explicitLevel) {
            EXPECT_EQ(module->triggerLevelRecord(), (Bytes{0xF4, 0x01, 0xF4, 0x01, 0x00}));
        }
        EXPECT_TRUE(m_context.getErrors().isEmpty()) << errorTexts(m_context).join('\n').toStdString();
    }
}

TEST_F(PDTest, ARunThatCannotReachItsModuleIsAnErrorOfTheRun)
{
    OrvelDriverPD& pd = makePD(kBoth);
    // Before any run there is nothing, and references are 0.0.
    EXPECT_EQ(pd.getReference(OrvelDriverPD::PD1), 0.0);
    EXPECT_EQ(pd.getReference(OrvelDriverPD::PD2), 0.0);
    EXPECT_TRUE(pd.getValues(OrvelDriverPD::PD1).isEmpty());
    EXPECT_TRUE(pd.getTimeStamps().isEmpty());

    const USBResult run = pd.runCalculation(pdRange(2), cameraAveraging(0), nullptr);
    EXPECT_EQ(run.getDescription(), "PD KVBP006010001: No device is open");
    const USBResult stop = pd.calculationsCompleted();
    EXPECT_EQ(stop.getDescription(), "PD KVBP006010001: No device is open");
    EXPECT_EQ(errorTexts(m_context), QStringList({run.getDescription(), stop.getDescription()}));
    EXPECT_TRUE(pd.isRequestQueueEmpty());
}

TEST_F(PDTest, AveragingFromTheCameraRecordIsBoundedNotAsserted)
{
    // A camera record decoded from device bytes can carry any exponent.
    struct Case
    {
        int exponent;
        bool accepted;
    };
    const Case cases[] = {{0, true}, {15, true}, {16, false}, {255, false}, {-1, false}};
    auto module = PdDevice::plug(1);
    OrvelDriverPD& pd = connectedPD(kPD1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exponent);
        m_context.clear();
        module->clearCommands();
        const USBResult result = pd.runCalculation(pdRange(2), cameraAveraging(c.exponent), nullptr);
        ASSERT_TRUE(queueDrained(pd));
        EXPECT_EQ(result.isValid(), c.accepted) << result.getDescription().toStdString();
        EXPECT_EQ(m_context.hasErrors(), !c.accepted);
        // A refused run sends nothing.
        EXPECT_EQ(module->commands(PdDevice::Start).size(), c.accepted ? 1u : 0u);
        if (!c.accepted) {
            EXPECT_EQ(result.getDescription(),
                      QString("PD KVBP006010001: averaging exponent %1 is out of range (0 to 15).")
                          .arg(c.exponent));
        }
        pd.calculationsCompleted();
        ASSERT_TRUE(queueDrained(pd));
    }
}

TEST_F(PDTest, CommandAndLinkFailuresEndTheRun)
{
    struct Case
    {
        const char* name;
        std::function<void(PdDevice&)> fault;
        QString expected;   // empty: any error
        bool moduleStreams; // the module sends packets nonetheless
        bool nothingCounts; // no packet may be averaged
    };
    const Case cases[] = {
        // The module keeps its power-on settings, which do not enable it.
        {"settings refused",
         [](PdDevice& m) { m.setReplyFault(PdDevice::WriteSettings, sim::ReplyFault::withStatus(1)); },
         "Instruction was not recognised by target device", false, true},
        // Nothing counts before an acknowledged Start.
        {"start refused",
         [](PdDevice& m) {
             m.setStreamBeforeStart(true);
             m.setReplyFault(PdDevice::Start, sim::ReplyFault::withStatus(2));
         },
         "Target device is busy", true, true},
        // What it sent before it vanished may or may not have been read.
        {"module vanishes", [](PdDevice& m) { m.vanishAfterPackets(5); }, "", true, false},
    };
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_context.clear();
        auto module = PdDevice::plug(++instance);
        c.fault(*module);
        OrvelDriverPD& pd = connectedPD(kBoth, instance);
        ASSERT_TRUE(pd.runCalculation(pdRange(2), cameraAveraging(0), nullptr).isValid());
        ASSERT_TRUE(waitUntil([&] { return m_context.hasErrors(); }));
        if (!c.expected.isEmpty()) {
            EXPECT_TRUE(errorTexts(m_context).contains(c.expected))
                << errorTexts(m_context).join('\n').toStdString();
        }
        if (c.moduleStreams) {
            ASSERT_TRUE(module->waitForPackets(5, s_soon));
        }
        ASSERT_TRUE(queueDrained(pd));
        if (c.nothingCounts) {
            EXPECT_TRUE(pd.getValues(OrvelDriverPD::PD1).isEmpty());
        }
        pd.calculationsCompleted();
        ASSERT_TRUE(queueDrained(pd));
    }
}

// ---- Windows ------------------------------------------------------------------------------

TEST_F(PDTest, WindowsAverageTheirPacketsPerChannel)
{
    struct Case
    {
        const char* name;
        PDChannels enabled;
        int exponent;
        int rangeSelect;
        Fault fault;
        int faultFirst;
        int faultCount;
        QVector<double> pd1; // the first windows; empty when PD1 is off
        QVector<double> pd2;
        double pd1Reference;
        double pd2Reference;
    };
    const Case cases[] = {
        // Mean x scale factor (2.0 for range 2).
        {"both channels, 4 packets",
         kBoth,
         2,
         2,
         Fault::None,
         0,
         0,
         {200, 200, 200},
         {2003, 2011, 2019},
         200,
         2003},
        {"PD2 only, every packet a window, range 1",
         kPD2,
         0,
         1,
         Fault::None,
         0,
         0,
         {},
         {4000, 4004, 4008},
         0.0,
         4000},
        {"PD1 only, range 3", kPD1, 1, 3, Fault::None, 0, 0, {101, 99, 101}, {}, 101, 0.0},
        // Packet 5 lacks PD1: its window is 0.0, PD2 is unaffected.
        {"one packet out of sync",
         kBoth,
         2,
         2,
         Fault::OutOfSync1,
         5,
         1,
         {200, 0, 200},
         {2003, 2011, 2019},
         200,
         2003},
        // The reference is the first synchronised window, not the first one.
        {"first windows out of sync",
         kBoth,
         1,
         2,
         Fault::OutOfSync1,
         0,
         3,
         {0, 0, 202},
         {2001, 2005, 2009},
         202,
         2001},
        // Packet 2 is not counted: the first window is packets 0, 1, 3 and 4.
        {"ignored packet", kBoth, 2, 2, Fault::Ignored, 2, 1, {201, 200, 200}, {2004, 2013, 2021}, 201, 2004},
    };
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = PdDevice::plug(++instance);
        module->setSampleFunction(&rampSample);
        module->setPacketFault(c.fault, c.faultFirst, c.faultCount);
        OrvelDriverPD& pd = connectedPD(c.enabled, instance);
        startRun(pd, c.exponent, c.rangeSelect);
        const OrvelDriverPD::Channel counted = c.pd1.isEmpty() ? OrvelDriverPD::PD2 : OrvelDriverPD::PD1;
        ASSERT_TRUE(waitForWindows(pd, counted, 3));
        ASSERT_TRUE(pd.calculationsCompleted().isValid());
        ASSERT_TRUE(queueDrained(pd));

        EXPECT_EQ(pd.getValues(OrvelDriverPD::PD1).mid(0, 3), c.pd1);
        EXPECT_EQ(pd.getValues(OrvelDriverPD::PD2).mid(0, 3), c.pd2);
        EXPECT_EQ(pd.getReference(OrvelDriverPD::PD1), c.pd1Reference);
        EXPECT_EQ(pd.getReference(OrvelDriverPD::PD2), c.pd2Reference);
        // One time stamp per window, the last packet's ticks x 0.25: a
        // free-running module sends a packet every 4000 ticks. With an
        // ignored packet in the first window, only the last packet's ticks
        // give the second window the same distance as every other.
        const QVector<double> stamps = pd.getTimeStamps();
        ASSERT_EQ(stamps.size(), pd.getValues(counted).size());
        for (int i = 1; i < stamps.size(); ++i)
            EXPECT_EQ(stamps[i] - stamps[i - 1], 1000.0 * (1 << c.exponent)) << i;
        EXPECT_TRUE(m_context.getErrors().isEmpty()) << errorTexts(m_context).join('\n').toStdString();
    }
}

TEST_F(PDTest, PacketsOfTheWrongLengthAreDroppedAndReported)
{
    struct Case
    {
        Fault fault;
        QString expected;
    };
    const Case cases[] = {
        {Fault::Empty, "PD KVBP00601%1: an empty stream packet was dropped."},
        {Fault::Short, "PD KVBP00601%1: a stream packet of 8 bytes was dropped (9 expected)."},
        {Fault::Long, "PD KVBP00601%1: a stream packet of 10 bytes was dropped (9 expected)."},
    };
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        m_context.clear();
        auto module = PdDevice::plug(++instance);
        module->setSampleFunction(&rampSample);
        // Packet 3 is wrong and not averaged; the run goes on counting.
        module->setPacketFault(c.fault, 3, 1);
        OrvelDriverPD& pd = connectedPD(kBoth, instance);
        startRun(pd, 0);
        ASSERT_TRUE(waitForWindows(pd, OrvelDriverPD::PD2, 5));
        ASSERT_TRUE(pd.calculationsCompleted().isValid());
        ASSERT_TRUE(queueDrained(pd));

        EXPECT_EQ(pd.getValues(OrvelDriverPD::PD2).mid(0, 5),
                  (QVector<double>{2000, 2002, 2004, 2008, 2010}));
        EXPECT_EQ(pd.getMalformedPacketCount(), 1);
        EXPECT_EQ(errorTexts(m_context), QStringList(c.expected.arg(instance, 4, 10, QChar('0'))));
    }
}

// ---- Modules that stream out of turn ------------------------------------------------------

TEST_F(PDTest, StreamingAtConnectOrBeforeStartIsIgnored)
{
    struct Case
    {
        const char* name;
        std::function<void(PdDevice&)> fault;
        bool streamsAtConnect;
    };
    const Case cases[] = {
        {"left running by a crashed host",
         [](PdDevice& m) {
             m.setStreamAtConnect(true);
             m.bridge()->reenumerate();
             ASSERT_TRUE(m.waitForPackets(50, s_soon));
         },
         true},
        // With a refused Start, the failure table shows that none of these
        // packets counts either.
        {"streams from its settings on", [](PdDevice& m) { m.setStreamBeforeStart(true); }, false},
    };
    int instance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_context.clear();
        auto module = PdDevice::plug(++instance);
        module->setSampleFunction(&rampSample);
        c.fault(*module);
        OrvelDriverPD& pd = connectedPD(kBoth, instance);
        // More of them wait unread until the run's first reply is awaited.
        if (c.streamsAtConnect) {
            ASSERT_TRUE(module->waitForPackets(module->packetsSent() + 20, s_soon));
        }
        EXPECT_TRUE(pd.getValues(OrvelDriverPD::PD2).isEmpty());
        startRun(pd, 0);
        // Counting starts with the module's first packet after Start.
        ASSERT_TRUE(waitForWindows(pd, OrvelDriverPD::PD2, 3));
        EXPECT_EQ(pd.getValues(OrvelDriverPD::PD2).mid(0, 3), (QVector<double>{2000, 2002, 2004}));
        ASSERT_TRUE(pd.calculationsCompleted().isValid());
        ASSERT_TRUE(queueDrained(pd));
        EXPECT_TRUE(m_context.getErrors().isEmpty()) << errorTexts(m_context).join('\n').toStdString();
    }
}

TEST_F(PDTest, PacketsAfterStopTouchNothingAndTheNextRunStartsAfresh)
{
    auto module = PdDevice::plug(1);
    module->setSampleFunction(&rampSample);
    module->setStreamAfterStop(true);
    OrvelDriverPD& pd = connectedPD(kBoth);
    startRun(pd, 0);
    ASSERT_TRUE(waitForWindows(pd, OrvelDriverPD::PD2, 3));
    ASSERT_TRUE(pd.calculationsCompleted().isValid());
    ASSERT_TRUE(queueDrained(pd));
    EXPECT_EQ(commandCodes(*module), (Bytes{0x20, 0x24, 0x25}));

    const QVector<double> values = pd.getValues(OrvelDriverPD::PD2);
    const QVector<double> stamps = pd.getTimeStamps();
    ASSERT_TRUE(module->waitForPackets(module->packetsSent() + 30, s_soon));
    // Every packet sent before the reply to a second Stop has been read.
    ASSERT_TRUE(pd.calculationsCompleted().isValid());
    ASSERT_TRUE(queueDrained(pd));
    EXPECT_EQ(pd.getValues(OrvelDriverPD::PD2), values);
    EXPECT_EQ(pd.getTimeStamps(), stamps);

    // The stream never stopped; the new run counts from its own Start.
    startRun(pd, 0);
    ASSERT_TRUE(waitForWindows(pd, OrvelDriverPD::PD2, 2));
    EXPECT_EQ(pd.getValues(OrvelDriverPD::PD2).mid(0, 2), (QVector<double>{2000, 2002}));
    pd.calculationsCompleted();
    ASSERT_TRUE(queueDrained(pd));
    EXPECT_TRUE(m_context.getErrors().isEmpty()) << errorTexts(m_context).join('\n').toStdString();
}

// ---- With the processing loop ----------------------------------------------------------------

namespace {

// A run in the document's order, with PD modules only:
// open the hand-off, arm every PD, wait for the PDs' queues, run the loop on
// this thread (its end tells the PDs), wait for the queues again.
struct DocumentRun
{
    OrvelDriverThreadContext* context = nullptr;
    QMap<int, OrvelDriverPD*> pds; // by PD number
    OrvelDriverPacketProcessor processor;
    PDOnlyDocumentView view;
    std::shared_ptr<StepRecorder> recorder = std::make_shared<StepRecorder>();
    // Between arming the PDs and running the loop, so that their workers
    // find the slot full.
    std::chrono::milliseconds holdBack{0};

    DocumentRun(OrvelDriverThreadContext* threadContext, const QMap<int, OrvelDriverPD*>& modules)
        : context(threadContext)
        , pds(modules)
    {
        processor.setThreadContext(context);
        processor.addCustomCalculation(recorder);
        for (auto pd = pds.cbegin(); pd != pds.cend(); ++pd) {
            for (OrvelDriverPD::Channel channel : pd.value()->getChannels())
                view.pdChannels[pd.key()].insert(int(channel));
        }
        view.runCompleted = [this] {
            for (OrvelDriverPD* pd : qAsConst(pds))
                pd->calculationsCompleted();
        };
    }

    static bool queuesDrained(const QMap<int, OrvelDriverPD*>& pds)
    {
        return waitUntil([&] {
            for (OrvelDriverPD* pd : pds) {
                if (!pd->isRequestQueueEmpty())
                    return false;
            }
            return true;
        });
    }

    USBResult run(int scanCount, int averagingExponent = 0)
    {
        processor.initRun(&view);
        for (OrvelDriverPD* pd : qAsConst(pds))
            pd->runCalculation(pdRange(2), cameraAveraging(averagingExponent), &processor);
        EXPECT_TRUE(queuesDrained(pds)) << "the PDs' queues after arming";
        std::this_thread::sleep_for(holdBack);
        processor.runInline(scanCount);
        EXPECT_TRUE(queuesDrained(pds)) << "the PDs' queues after the run";
        return processor.getResult();
    }
};

} // namespace

TEST_F(PDTest, EachWindowReachesTheLoopAsItsFlagWithValueOne)
{
    auto module = PdDevice::plug(1);
    module->setPacketFault(Fault::OutOfSync1, 2, 1);
    OrvelDriverPD& pd = connectedPD(kBoth, 1, 4);
    DocumentRun document(&m_context, {{4, &pd}});

    TestThread work([&] {
        const USBResult result = document.run(5);
        EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
    });
    ASSERT_TRUE(work.finishedWithin(s_soon));

    const QVector<StepRecorder::Step> steps = document.recorder->steps();
    ASSERT_EQ(steps.size(), 5);
    for (int i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Keys PD number x 10 + channel - 1; the value is always 1.0.
        EXPECT_EQ(steps[i].values, (QMap<int, double>{{40, 1.0}, {41, 1.0}}));
        EXPECT_EQ(steps[i].flags, (QMap<int, bool>{{40, i != 2}, {41, true}}));
    }
    // The window's own value stays with the PD.
    EXPECT_EQ(pd.getValues(OrvelDriverPD::PD1).value(2), 0.0);
    EXPECT_NE(pd.getValues(OrvelDriverPD::PD2).value(2), 0.0);
}

TEST_F(PDTest, ModulesThatNeverStopStreamingNeverBlockAQueueWait)
{
    // Two modules stream from power-on, from their settings on and after
    // Stop, every packet a window; the loop is held back after the PDs were
    // armed, so their workers wait on a full slot. Each run must still end,
    // every queue drain, and no request time out.
    std::vector<std::shared_ptr<PdDevice>> modules;
    QMap<int, OrvelDriverPD*> pds;
    for (int instance : {1, 2}) {
        auto module = PdDevice::plug(instance);
        module->setStreamAtConnect(true);
        module->setStreamBeforeStart(true);
        module->setStreamAfterStop(true);
        module->bridge()->reenumerate();
        ASSERT_TRUE(module->waitForPackets(10, s_soon));
        modules.push_back(module);
        pds.insert(instance, &connectedPD(kBoth, instance, instance));
    }
    DocumentRun document(&m_context, pds);
    document.holdBack = std::chrono::milliseconds(50);

    TestThread work([&] {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            const USBResult result = document.run(40);
            EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
            EXPECT_EQ(document.recorder->steps().size(), 40);
        }
    });
    ASSERT_TRUE(work.finishedWithin(s_soon));
    for (const auto& module : modules)
        EXPECT_FALSE(module->started());
}

TEST_F(PDTest, ARunWhosePDCannotStartStillClosesAndDrains)
{
    // One PD streams on and fills the slot; the other was never connected,
    // so the run fails before the loop, which ends at its first turn and
    // closes the hand-off: the streaming PD's worker is let go.
    auto module = PdDevice::plug(1);
    module->setStreamBeforeStart(true);
    OrvelDriverPD& streaming = connectedPD(kBoth, 1, 1);
    OrvelDriverPD& absent = makePD(kPD1, {}, 2, 2);
    DocumentRun document(&m_context, {{1, &streaming}, {2, &absent}});
    document.holdBack = std::chrono::milliseconds(50);

    TestThread work([&] {
        const USBResult result = document.run(10);
        EXPECT_FALSE(result.isValid());
        EXPECT_TRUE(result.getDescription().contains("PD KVBP006010002: No device is open"))
            << result.getDescription().toStdString();
        EXPECT_TRUE(document.recorder->steps().isEmpty());
    });
    ASSERT_TRUE(work.finishedWithin(s_soon));
    EXPECT_FALSE(module->started());
}

TEST_F(PDTest, EndingARunWhoseHandOffIsStillOpenIsBounded)
{
    // Against the run order: the loop never ran, so the worker waits on a
    // full slot when the run is ended. Ending it must not hang; the run
    // learns why, and the loop's closing lets the worker go.
    auto module = PdDevice::plug(1);
    OrvelDriverPD& pd = connectedPD(kBoth);
    DocumentRun document(&m_context, {{1, &pd}});
    document.view.runCompleted = nullptr;
    document.processor.initRun(&document.view);
    ASSERT_TRUE(pd.runCalculation(pdRange(2), cameraAveraging(0), &document.processor).isValid());
    // The first window's second channel waits on the slot; the worker reads
    // nothing more meanwhile.
    ASSERT_TRUE(module->waitForPackets(200, s_soon));
    ASSERT_EQ(pd.getValues(OrvelDriverPD::PD1).size(), 1);

    TestThread work([&] { pd.calculationsCompleted(); });
    ASSERT_TRUE(work.finishedWithin(s_soon));
    EXPECT_EQ(errorTexts(m_context),
              QStringList("PD KVBP006010001 is still handing data to a run whose processing has not ended."));
    document.processor.runInline(1);
    EXPECT_TRUE(queueDrained(pd));
    EXPECT_FALSE(module->started());
}
