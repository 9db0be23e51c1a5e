// What the packet processor does first when several things call for it: its
// set-up passes reach every calculation before they report a failure, and a
// device error ends a run before an item that arrived with it is used.

#include "OrvelDriverICustomCalculation.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverThreadContext.h"
#include "ProcessingFakes.h"
#include "TestThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class CountingCustomCalculation : public OrvelDriverICustomCalculation
{
public:
    void update(const OrvelDriverIDocumentView&) override { ++updates; }
    void init(int) override {}
    bool processMeasurement(OrvelDriverCalculationContext&, QString&, int) override { return true; }
    void finalise(bool) override {}

    int updates = 0;
};

const QString s_advice = QStringLiteral("\nCheck the camera settings and connections.\nTry resetting the "
                                        "devices, when the measurement fails repeatedly.");

} // namespace

TEST(PacketProcessorOrderTest, SetUpPassesReachEveryCalculationThenReportTheFirstFailure)
{
    FakeDocumentView view;
    OrvelDriverThreadContext context;
    OrvelDriverPacketProcessor processor;
    processor.setThreadContext(&context);

    const auto leaf = [](const USBResult& setUp) {
        return std::make_shared<FakeConstantLeaf>(OrvelDriverCalculationResult(), 1, setUp);
    };
    const std::shared_ptr<FakeConstantLeaf> leaves[] = {
        leaf(USBResult()),
        leaf(USBResult(QStringLiteral("First failure."), USBResult::Error)),
        leaf(USBResult(QStringLiteral("Second failure."), USBResult::Error)),
        leaf(USBResult()),
    };
    for (const auto& node : leaves)
        processor.addCalculation(OrvelDriverCalculation(node, QStringLiteral("calc")));
    const auto custom = std::make_shared<CountingCustomCalculation>();
    processor.addCustomCalculation(custom);

    const std::pair<const char*, std::function<USBResult()>> passes[] = {
        {"applyCameraInfo", [&] { return processor.applyCameraInfo(view); }},
        {"updateSettings", [&] { return processor.updateSettings(view); }},
    };
    int pass = 0;
    for (const auto& [name, run] : passes) {
        SCOPED_TRACE(name);
        ++pass;
        const USBResult result = run();
        EXPECT_EQ(result.getValidity(), USBResult::Error);
        EXPECT_EQ(result.getDescription(), QStringLiteral("First failure."));
        for (const auto& node : leaves)
            EXPECT_EQ(node->setupCalls, pass);
        EXPECT_EQ(custom->updates, pass);
    }
}

TEST(PacketProcessorOrderTest, ADeviceErrorThatCameWithAnItemEndsTheRunBeforeTheItemIsUsed)
{
    FakeDocumentView view;
    view.cameras.insert(1, FakeCamera());
    OrvelDriverThreadContext context;
    OrvelDriverPacketProcessor processor;
    processor.setThreadContext(&context);
    const auto leaf = std::make_shared<FakeCameraLeaf>(1, 1);
    processor.addCalculation(OrvelDriverCalculation(leaf, QStringLiteral("camera")));
    // Without a time-out the run could only end on the error or on the step.
    processor.setTimeout(-1);

    processor.initRun(&view);
    // The camera's thread reports its error, then hands its scan on: both
    // are there when the loop takes its first turn, and the scan would
    // complete the run's only step.
    context.addError(USBResult(QStringLiteral("Camera 1 failed."), USBResult::Error));
    processor.onNewCameraDataStreamPacket(1, OrvelDriverMeasurementPacket(1, QVector<double>{1.0}, 0));
    {
        TestThread run([&] { processor.runInline(1); });
        ASSERT_TRUE(run.finishedWithin(s_soon));
    }
    EXPECT_EQ(leaf->evaluations(), 0);
    EXPECT_EQ(processor.getProcessedStepCount(), 0);
    EXPECT_EQ(processor.getResult().getDescription(), "Camera 1 failed." + s_advice);
    EXPECT_EQ(view.runsCompleted, 1);
}
