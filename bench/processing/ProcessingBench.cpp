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

#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverUnaryCalculationNode.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <QMap>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

using Complex = std::complex<double>;
using ComplexVector = CT<Complex>::Vector;

const double s_lambdaMin = 500.0;
const double s_lambdaMax = 900.0;
const double s_defaultPhaseThreshold = 4.71238898038469;

ComplexVector syntheticScan(int n)
{
    std::mt19937 generator{static_cast<unsigned>(n)};
    std::uniform_int_distribution<int> sample(0, 65535);
    ComplexVector scan(n);
    for (Complex& z : scan)
        z = Complex(sample(generator), 0.0);
    return scan;
}

// A fresh scan in a buffer that the preprocessors may overwrite, without
// counting an allocation per scan.
void refill(ComplexVector& work, const ComplexVector& scan)
{
    std::copy(scan.constBegin(), scan.constEnd(), work.begin());
}

void F0_fftwf_execute(benchmark::State& state)
{
    const int n = int(state.range(0));
    fftwf_complex* in = fftwf_alloc_complex(size_t(n));
    fftwf_complex* out = fftwf_alloc_complex(size_t(n));
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_MEASURE);
    const ComplexVector scan = syntheticScan(n);
    for (int i = 0; i < n; ++i) {
        in[i][0] = float(scan[i].real());
        in[i][1] = 0.0f;
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out[0][0]);
    }
    state.SetItemsProcessed(state.iterations());
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void H0_refill(benchmark::State& state)
{
    const int n = int(state.range(0));
    const ComplexVector scan = syntheticScan(n);
    ComplexVector work(n);
    for (auto _ : state) {
        refill(work, scan);
        benchmark::DoNotOptimize(work.constData());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void runPreprocessors(benchmark::State& state, const QVector<OrvelDriverIPreprocessor*>& chain)
{
    const int n = int(state.range(0));
    const ComplexVector scan = syntheticScan(n);
    ComplexVector work(n);
    for (auto _ : state) {
        refill(work, scan);
        for (OrvelDriverIPreprocessor* preprocessor : chain)
            preprocessor->preprocess(work);
        benchmark::DoNotOptimize(work.constData());
    }
    state.SetItemsProcessed(state.iterations());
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
    const int n = int(state.range(0));
    OrvelDriverBackgroundSubtractPreprocessor background(0);
    ComplexVector dark(n);
    for (int i = 0; i < n; ++i)
        dark[i] = Complex(1000.0 + i % 7, 0.0);
    background.setBackground(dark);

    OrvelDriverCalibratePreprocessor calibrate(0);
    CT<float>::Vector gradients(n);
    CT<float>::Vector offsets(n);
    for (int i = 0; i < n; ++i) {
        gradients[i] = 1.0f + float(i) / float(n);
        offsets[i] = float(i % 13);
    }
    calibrate.setCalibration(gradients, offsets, false, n);

    OrvelDriverIFFTPreprocessor ifft(true);
    if (!ifft.forceSettings(s_lambdaMin, s_lambdaMax, n).isValid()) {
        state.SkipWithError("set-up failed");
        return;
    }
    runPreprocessors(state, {&background, &calibrate, &ifft});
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
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end())
                continue;
            const std::string name = run.run_name.function_name;
            const int n = std::stoi(run.run_name.args);
            m_rates[n][name].push_back(double(rate->second));
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %6s %14s %12s\n", "case", "N", "scans/s", "x F0 time");
        for (auto& [n, cases] : m_rates) {
            const double f0 = cases.count("F0_fftwf_execute") ? median(cases["F0_fftwf_execute"]) : 0.0;
            for (const std::string& name : m_order) {
                if (!cases.count(name))
                    continue;
                const double rate = median(cases[name]);
                std::printf("%-32s %6d %14.0f %12.2f\n", name.c_str(), n, rate, f0 > 0.0 ? f0 / rate : 0.0);
            }
        }
    }

private:
    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
    }

    const std::vector<std::string> m_order = {
        "F0_fftwf_execute",     "H0_refill",       "B1_ifft_plain",          "B1_ifft_interpolated",
        "B2_background_calibrate_ifft", "B3_step_average", "B3_step_magnitude_ifft", "B3_step_phase_ifft"};
    std::map<int, std::map<std::string, std::vector<double>>> m_rates;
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
