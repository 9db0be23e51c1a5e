// Throughput of the per-scan processing path on synthetic 16-bit scans,
// measured against a bare single-precision FFTW execution of the same length.
//
//   F0  fftwf_execute on a measured plan
//   H0  the harness alone: the fresh copy of the scan that every B1 and B2
//       case starts from, standing in for a scan arriving from the camera
//   B1  inverse-FFT preprocessor, with and without wavelength resampling
//   B2  background subtraction, calibration, inverse FFT with resampling
//   B3  one calculation step: camera average, magnitude of a measurement with
//       a local inverse FFT, unwrapped phase of the same (default threshold)
//
// Every case reports scans per second; at the end a table gives each case's
// throughput relative to F0 of the same length. Run on one core, for example
//   taskset -c 2 bench_ProcessingBench

#include "BareTransform.h"
#include "BenchReporting.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "ProcessingBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace orvelbench;

const double s_defaultPhaseThreshold = 4.71238898038469;

void F0_fftwf_execute(benchmark::State& state)
{
    std::vector<float> values;
    for (const Complex& z : syntheticScan(int(state.range(0))))
        values.push_back(float(z.real()));
    runBareInverseFft(state, values);
}

void H0_refill(benchmark::State& state)
{
    runPreprocessors(state, {});
}

void B1_ifft(benchmark::State& state, bool interpolate)
{
    OrvelDriverIFFTPreprocessor ifft(interpolate);
    if (!ifft.forceSettings(s_lambdaMin, s_lambdaMax, int(state.range(0))).isValid()) {
        state.SkipWithError("set-up failed");
        return;
    }
    runPreprocessors(state, {&ifft});
}

void B1_ifft_interpolated(benchmark::State& state)
{
    B1_ifft(state, true);
}

void B1_ifft_plain(benchmark::State& state)
{
    B1_ifft(state, false);
}

void B2_background_calibrate_ifft(benchmark::State& state)
{
    runPreprocessingChain(state);
}

enum class Expression { Average, MagnitudeOfIfft, PhaseOfIfft };

void runCalculationStep(benchmark::State& state, Expression expression)
{
    const int n = int(state.range(0));
    auto ifft = std::make_shared<OrvelDriverIFFTPreprocessor>(true);
    if (!ifft->forceSettings(s_lambdaMin, s_lambdaMax, n).isValid()) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto camera = std::make_shared<OrvelDriverCameraCalculationNode>(1);
    if (expression != Expression::Average)
        camera->addLocalPreprocessor(ifft);
    CT<OrvelDriverICalculationNode>::Ptr root = camera;
    if (expression == Expression::MagnitudeOfIfft)
        root = std::make_shared<OrvelDriverMagnitudeCalculationNode>(root);
    else if (expression == Expression::PhaseOfIfft)
        root = std::make_shared<OrvelDriverPhaseCalculationNode>(root, s_defaultPhaseThreshold);

    OrvelDriverCalculation calculation(root, QStringLiteral("bench"));
    calculation.setValidPixelCount(n);
    QVector<OrvelDriverReferencedResultSet> sets{OrvelDriverReferencedResultSet(QSet<int>())};
    calculation.init(1);

    const ComplexVector scan = syntheticScan(n);
    QString message;
    for (auto _ : state) {
        // Built per step, as the packet processor does.
        OrvelDriverCalculationContext context;
        context.packets[1] = OrvelDriverMeasurementPacket(0, scan, 0);
        context.states[1] = 0;
        context.pReferencedResultSets = &sets;
        if (!calculation.processMeasurement(context, message, 0)) {
            state.SkipWithError("evaluation failed");
            break;
        }
    }
    calculation.finalise(false, message);
    state.SetItemsProcessed(state.iterations());
}

void B3_step_average(benchmark::State& state)
{
    runCalculationStep(state, Expression::Average);
}

void B3_step_magnitude_ifft(benchmark::State& state)
{
    runCalculationStep(state, Expression::MagnitudeOfIfft);
}

void B3_step_phase_ifft(benchmark::State& state)
{
    runCalculationStep(state, Expression::PhaseOfIfft);
}

// Prints the usual console output and, at the end, every case's scans per
// second and its time per scan relative to F0 of the same length. With
// --benchmark_repetitions the table uses the median of the repetitions.
class RatioReporter : public CollectingReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %6s %14s %12s\n", "case", "N", "scans/s", "x F0 time");
        for (int n : firstArguments()) {
            const double f0 = median(n, "F0_fftwf_execute");
            for (const std::string& name : m_order) {
                const double rate = median(n, name);
                if (rate > 0.0)
                    std::printf("%-32s %6d %14.0f %12.2f\n", name.c_str(), n, rate, f0 > 0.0 ? f0 / rate : 0.0);
            }
        }
    }

private:
    const std::vector<std::string> m_order = {
        "F0_fftwf_execute",     "H0_refill",       "B1_ifft_plain",          "B1_ifft_interpolated",
        "B2_background_calibrate_ifft", "B3_step_average", "B3_step_magnitude_ifft", "B3_step_phase_ifft"};
};

} // namespace

#define ORVEL_SIZES ->Arg(1024)->Arg(2048)->Arg(4096)
BENCHMARK(F0_fftwf_execute) ORVEL_SIZES;
BENCHMARK(H0_refill) ORVEL_SIZES;
BENCHMARK(B1_ifft_plain) ORVEL_SIZES;
BENCHMARK(B1_ifft_interpolated) ORVEL_SIZES;
BENCHMARK(B2_background_calibrate_ifft) ORVEL_SIZES;
BENCHMARK(B3_step_average) ORVEL_SIZES;
BENCHMARK(B3_step_magnitude_ifft) ORVEL_SIZES;
BENCHMARK(B3_step_phase_ifft) ORVEL_SIZES;

int main(int argc, char** argv)
{
    RatioReporter reporter;
    const int status = runBenchmarks(argc, argv, reporter);
    benchmark::Shutdown();
    return status;
}
