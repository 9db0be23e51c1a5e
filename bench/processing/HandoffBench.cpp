// What one item costs on its way from a device thread through the packet
// processor's hand-off and loop, next to the per-scan preprocessing chain it
// must never slow down.
//
//   B2  background subtraction, calibration, inverse FFT with resampling
//       (the per-scan chain of a camera, on one thread)
//   H1  two producer threads hand 2048-pixel scans of two cameras to the
//       processor, whose loop pairs them and runs a trivial calculation
//   H2  the same with one camera and one PD channel
//   H0  one thread puts a scan into the hand-off and takes it out again: the
//       slot's own cost, without any thread waiting for another
//
// H cases report items per second (every scan and PD value is an item); at
// the end a table gives each case's time per item relative to B2's time per
// scan at the same length. The hand-off should stay below a tenth of B2.
//   taskset -c 1-3 bench_HandoffBench (three otherwise idle cores)

#include "BenchReporting.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverMeasurementHandOff.h"
#include "OrvelDriverPacketProcessor.h"
#include "OrvelDriverThreadContext.h"
#include "ProcessingBenchSupport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace orvelbench;

// Steps per run of the hand-off cases.
const int s_stepsPerRun = 4096;
// Items one device may run ahead of the other.
const int s_triggerSkew = 16;

void B2_background_calibrate_ifft(benchmark::State& state)
{
    runPreprocessingChain(state);
}

// The calculation that costs next to nothing: a fixed one-element result.
class TrivialNode : public OrvelDriverICalculationNode
{
public:
    USBResult applyCameraInfo(const OrvelDriverIDocumentView&) override { return USBResult(); }
    USBResult updateSettings(const OrvelDriverIDocumentView&) override { return USBResult(); }
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext&) const override
    {
        return m_value;
    }
    DerivativeInfo getDerivativeInfo() const override { return UsesCameraData; }
    QSet<int> getReferencedCalculationIndices() const override { return {}; }
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView&) const override { return {1}; }

private:
    OrvelDriverCalculationResult m_value{ComplexVector{Complex(1.0, 0.0)}};
};

class BenchView : public OrvelDriverIDocumentView
{
public:
    QVector<int> cameras;
    QVector<int> pds;

    int getCameraPixelCount(int) const override { return 0; }
    OrvelDriverMeasurementPacket getCameraBackground(int) const override
    {
        return OrvelDriverMeasurementPacket();
    }
    OrvelDriverCalibration getCameraCalibration(int) const override { return OrvelDriverCalibration(); }
    OrvelTraits::Binning getCameraBinning(int) const override { return OrvelTraits::Binning_none; }
    bool isCameraReversed(int) const override { return false; }
    int getProcessSpeed() const override { return 0; }
    double getLambdaMin() const override { return s_lambdaMin; }
    double getLambdaMax() const override { return s_lambdaMax; }
    const OrvelDriverCalculation& getCalculation(int) const override { return m_none; }
    QVector<int> getCameraNumbers() const override { return cameras; }
    QVector<int> getPDNumbers() const override { return pds; }
    QSet<int> getPDEnabledChannels(int) const override { return {0}; }
    int getMinimumScanTimeout() const override { return 0; }
    void onRunCompleted() override {}

private:
    OrvelDriverCalculation m_none;
};

// Each producer thread delivers as one device would: a camera its scans,
// a PD its channel's values.
void runHandOff(benchmark::State& state, bool secondIsPD)
{
    const int n = int(state.range(0));
    BenchView view;
    view.cameras = secondIsPD ? QVector<int>{1} : QVector<int>{1, 2};
    if (secondIsPD)
        view.pds = {1};
    OrvelDriverThreadContext context;
    OrvelDriverPacketProcessor processor;
    processor.setThreadContext(&context);
    OrvelDriverCalculation calculation(std::make_shared<TrivialNode>(), QStringLiteral("trivial"));
    calculation.setValidPixelCount(1);
    processor.addCalculation(calculation);

    const OrvelDriverMeasurementPacket packet(0, syntheticScan(n), 0);
    for (auto _ : state) {
        processor.initRun(&view);
        // Devices triggered together: neither producer runs more than a few
        // items ahead of the other, however the threads are scheduled.
        std::atomic<int> delivered[2] = {{0}, {0}};
        auto produce = [&](int self, const std::function<void()>& deliverOne) {
            for (int i = 0; i < s_stepsPerRun; ++i) {
                while (delivered[1 - self].load(std::memory_order_relaxed) + s_triggerSkew < i)
                    std::this_thread::yield();
                deliverOne();
                delivered[self].store(i + 1, std::memory_order_relaxed);
            }
        };
        std::thread first(produce, 0, [&] { processor.onNewCameraDataStreamPacket(1, packet); });
        std::thread second(produce, 1, [&] {
            if (secondIsPD)
                processor.onNewPDDataStreamPacket(10, 1.0, true);
            else
                processor.onNewCameraDataStreamPacket(2, packet);
        });
        processor.runInline(s_stepsPerRun);
        first.join();
        second.join();
        if (!processor.getResult().isValid()) {
            state.SkipWithError(processor.getResult().getDescription().toStdString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * s_stepsPerRun);
}

void H0_handoff_one_thread(benchmark::State& state)
{
    OrvelDriverMeasurementHandOff handOff;
    handOff.open();
    const OrvelDriverMeasurementPacket packet(0, syntheticScan(int(state.range(0))), 0);
    OrvelDriverMeasurementHandOff::Item item;
    for (auto _ : state) {
        handOff.putCameraScan(1, packet);
        if (!handOff.take(item, 0)) {
            state.SkipWithError("nothing to take");
            break;
        }
        benchmark::DoNotOptimize(item.packet.getData().constData());
    }
    handOff.close();
    state.SetItemsProcessed(state.iterations());
}

void H1_handoff_two_cameras(benchmark::State& state)
{
    runHandOff(state, false);
}

void H2_handoff_camera_and_pd(benchmark::State& state)
{
    runHandOff(state, true);
}

// The usual console output, then every case's rate and its time per item
// relative to B2's time per scan of the same length (medians with
// --benchmark_repetitions).
class RatioReporter : public CollectingReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %6s %14s %12s\n", "case", "N", "items/s", "x B2 time");
        for (int n : firstArguments()) {
            const double b2 = median(n, "B2_background_calibrate_ifft");
            for (const std::string& name : cases(n)) {
                const double rate = median(n, name);
                std::printf("%-32s %6d %14.0f %12.3f\n", name.c_str(), n, rate, b2 > 0.0 ? b2 / rate : 0.0);
            }
        }
    }
};

} // namespace

BENCHMARK(B2_background_calibrate_ifft)->Arg(2048);
BENCHMARK(H0_handoff_one_thread)->Arg(2048);
BENCHMARK(H1_handoff_two_cameras)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(H2_handoff_camera_and_pd)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    RatioReporter reporter;
    const int status = runBenchmarks(argc, argv, reporter);
    benchmark::Shutdown();
    return status;
}
