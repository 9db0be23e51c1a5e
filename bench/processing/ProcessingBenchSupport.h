#pragma once

// Scans and the per-scan preprocessing chain that the processing benchmarks
// share.

#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverIFFTPreprocessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <random>

namespace orvelbench {

using Complex = std::complex<double>;
using ComplexVector = CT<Complex>::Vector;

const double s_lambdaMin = 500.0;
const double s_lambdaMax = 900.0;

// n pixels of 16-bit noise, the same for the same n.
inline ComplexVector syntheticScan(int n)
{
    std::mt19937 generator{static_cast<unsigned>(n)};
    std::uniform_int_distribution<int> sample(0, 65535);
    ComplexVector scan(n);
    for (Complex& z : scan)
        z = Complex(sample(generator), 0.0);
    return scan;
}

// A camera's per-scan chain: background subtraction, calibration, inverse
// FFT with resampling, set up for scans of n pixels.
class PreprocessingChain
{
public:
    explicit PreprocessingChain(int n) : m_background(0), m_calibrate(0), m_ifft(true)
    {
        ComplexVector dark(n);
        for (int i = 0; i < n; ++i)
            dark[i] = Complex(1000.0 + i % 7, 0.0);
        m_background.setBackground(dark);

        CT<float>::Vector gradients(n);
        CT<float>::Vector offsets(n);
        for (int i = 0; i < n; ++i) {
            gradients[i] = 1.0f + float(i) / float(n);
            offsets[i] = float(i % 13);
        }
        m_calibrate.setCalibration(gradients, offsets, false, n);
        m_valid = m_ifft.forceSettings(s_lambdaMin, s_lambdaMax, n).isValid();
    }

    bool isValid() const { return m_valid; }
    QVector<OrvelDriverIPreprocessor*> steps() { return {&m_background, &m_calibrate, &m_ifft}; }

private:
    OrvelDriverBackgroundSubtractPreprocessor m_background;
    OrvelDriverCalibratePreprocessor m_calibrate;
    OrvelDriverIFFTPreprocessor m_ifft;
    bool m_valid = false;
};

// A fresh scan in a buffer that the preprocessors may overwrite, without
// counting an allocation per scan: the harness's stand-in for a scan
// arriving from the camera.
inline void refill(ComplexVector& work, const ComplexVector& scan)
{
    std::copy(scan.constBegin(), scan.constEnd(), work.begin());
}

// Each iteration runs the preprocessors in order on a fresh copy of one scan
// of state.range(0) pixels.
inline void runPreprocessors(benchmark::State& state, const QVector<OrvelDriverIPreprocessor*>& chain)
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

// The chain of B2_background_calibrate_ifft.
inline void runPreprocessingChain(benchmark::State& state)
{
    PreprocessingChain chain(int(state.range(0)));
    if (!chain.isValid()) {
        state.SkipWithError("set-up failed");
        return;
    }
    runPreprocessors(state, chain.steps());
}

} // namespace orvelbench
