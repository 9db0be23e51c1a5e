#pragma once

// The yardstick of the processing benchmarks: one single-precision inverse
// FFT on a measured plan, its input already in place, as bare as FFTW runs.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

namespace orvelbench {

// Each iteration is one fftwf_execute of the transform of these real values.
inline void runBareInverseFft(benchmark::State& state, const std::vector<float>& values)
{
    const int n = int(values.size());
    fftwf_complex* in = fftwf_alloc_complex(size_t(n));
    fftwf_complex* out = fftwf_alloc_complex(size_t(n));
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_MEASURE);
    for (int i = 0; i < n; ++i) {
        in[i][0] = values[size_t(i)];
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

} // namespace orvelbench
