// Throughput of the camera stream decoders on 2048-pixel scans, next to a
// bare single-precision FFTW execution of the same length in the same run.
//
//   F0  fftwf_execute on a measured plan, N = 2048, complex
//   D1  plain stream (4-byte header), binning none
//   D2  compressed stream of an OCT-like spectrum, binning none
//   D3  compressed stream of uniform noise (every block nine bytes)
//   D4  compressed OCT-like stream, binning by four, reversed
//   R0  a zero-filled vector of 2048 complex values built the ordinary
//       way, for comparison (the decoders write theirs only once)
//
// Every case reports scans per second; the table at the end gives each
// case's time per scan relative to F0. Run on one core, for example
//   taskset -c 2 bench_DecoderBench

#include "BareTransform.h"
#include "BenchReporting.h"
#include "OrvelDriverCameraDecompressDecoder.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverCameraStraightDecoder.h"
#include "OrvelDriverSensorConfiguration.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int s_pixels = 2048;
using Pixels = std::vector<int>;

// A spectrometer line as an OCT camera sees it: the source's Gaussian
// envelope over a dark level, modulated by the fringes of two reflectors,
// with shot-like noise.
Pixels octLikeScan(unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    Pixels scan(s_pixels);
    for (int i = 0; i < s_pixels; ++i) {
        const double x = (i - s_pixels / 2.0) / (s_pixels / 5.0);
        const double envelope = 30000.0 * std::exp(-x * x);
        const double fringes = 1.0 + 0.3 * std::cos(0.44 * i) + 0.1 * std::cos(1.3 * i + 0.5);
        const double signal = 1500.0 + envelope * fringes;
        scan[size_t(i)] =
            std::clamp(int(std::lround(signal + std::sqrt(signal) * unit(generator))), 0, 65535);
    }
    return scan;
}

Pixels noiseScan(unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sample(0, 65535);
    Pixels scan(s_pixels);
    for (int& pixel : scan)
        pixel = sample(generator);
    return scan;
}

void appendHeader(CT<unsigned char>::Vector& stream, int headerSize)
{
    for (int i = 0; i < headerSize; ++i)
        stream.append(static_cast<unsigned char>(0x10 + i));
}

CT<unsigned char>::Vector plainStream(const Pixels& scan)
{
    CT<unsigned char>::Vector stream;
    appendHeader(stream, 4);
    for (int pixel : scan) {
        stream.append(static_cast<unsigned char>(pixel & 0xFF));
        stream.append(static_cast<unsigned char>(pixel >> 8));
    }
    return stream;
}

// Bench input only: the camera's compression, taking for every group of four
// pixels the shortest block whose deltas (modulo 65536) fit.
CT<unsigned char>::Vector compressedStream(const Pixels& scan)
{
    CT<unsigned char>::Vector stream;
    appendHeader(stream, 8);
    for (int i = 0; i < 4; ++i) {
        stream.append(static_cast<unsigned char>(scan[size_t(i)] & 0xFF));
        stream.append(static_cast<unsigned char>(scan[size_t(i)] >> 8));
    }
    for (size_t group = 4; group < scan.size(); group += 4) {
        int deltas[4];
        int selector = 7;
        for (int k = 0; k < 4; ++k) {
            deltas[k] = int(int16_t(uint16_t(scan[group + k] - scan[group + k - 1])));
            while (deltas[k] < -(1 << (2 * selector - 12)) || deltas[k] >= (1 << (2 * selector - 12)))
                ++selector;
        }
        const int width = 2 * selector - 11;
        unsigned __int128 bits = unsigned(selector);
        for (int k = 0; k < 4; ++k)
            bits |= (unsigned __int128)(unsigned(deltas[k]) & ((1u << width) - 1)) << (4 + k * width);
        for (int byte = 0; byte < selector - 5; ++byte)
            stream.append(static_cast<unsigned char>(bits >> (8 * byte)));
    }
    return stream;
}

OrvelDriverCameraInfo cameraInfo(int deviceID, int firmwareMajor)
{
    OrvelDriverSensorConfiguration sensor;
    sensor.setProperty(OrvelDriverSensorConfiguration::PixelCount, s_pixels);
    return OrvelDriverCameraInfo(
        USBSerialNumber(USBSerialNumber::ModeP, USBSerialNumber::RtsCtsFlowControl, deviceID, 1, 1),
        USBFirmwareVersion(firmwareMajor, 0), sensor);
}

void F0_fftwf_execute(benchmark::State& state)
{
    const Pixels scan = octLikeScan(1);
    orvelbench::runBareInverseFft(state, std::vector<float>(scan.begin(), scan.end()));
}

void runDecoder(benchmark::State& state, OrvelDriverCameraIDecoder& decoder,
                const CT<unsigned char>::Vector& stream, const OrvelDriverCameraInfo& info,
                OrvelTraits::Binning binning, bool reversed)
{
    USBResult result;
    for (auto _ : state) {
        const CT<std::complex<double>>::Vector scan =
            decoder.decodeDataStream(stream, info, binning, reversed, result);
        benchmark::DoNotOptimize(scan.constData());
    }
    if (!result.isValid())
        state.SkipWithError(result.getDescription().toStdString().c_str());
    state.SetItemsProcessed(state.iterations());
    state.counters["stream_bytes"] = double(stream.size());
}

void R0_output_vector(benchmark::State& state)
{
    for (auto _ : state) {
        const CT<std::complex<double>>::Vector scan(s_pixels, std::complex<double>());
        benchmark::DoNotOptimize(scan.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

void D1_plain(benchmark::State& state)
{
    OrvelDriverCameraStraightDecoder decoder;
    runDecoder(state, decoder, plainStream(octLikeScan(1)), cameraInfo(11, 3), OrvelTraits::Binning_none,
               false);
}

void D2_compressed_oct(benchmark::State& state)
{
    OrvelDriverCameraDecompressDecoder decoder;
    runDecoder(state, decoder, compressedStream(octLikeScan(1)), cameraInfo(18, 5), OrvelTraits::Binning_none,
               false);
}

void D3_compressed_noise(benchmark::State& state)
{
    OrvelDriverCameraDecompressDecoder decoder;
    runDecoder(state, decoder, compressedStream(noiseScan(1)), cameraInfo(18, 5), OrvelTraits::Binning_none,
               false);
}

void D4_compressed_oct_by4_reversed(benchmark::State& state)
{
    OrvelDriverCameraDecompressDecoder decoder;
    runDecoder(state, decoder, compressedStream(octLikeScan(1)), cameraInfo(18, 5), OrvelTraits::Binning_4,
               true);
}

// The usual console output, then every case's scans per second and its time
// per scan relative to F0. With --benchmark_repetitions the table uses the
// median of the repetitions.
class RatioReporter : public orvelbench::CollectingReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double f0 = median(0, "F0_fftwf_execute");
        std::printf("\n%-34s %6s %14s %12s\n", "case", "N", "scans/s", "x F0 time");
        for (const std::string& name : cases(0)) {
            const double rate = median(0, name);
            std::printf("%-34s %6d %14.0f %12.2f\n", name.c_str(), s_pixels, rate,
                        f0 > 0.0 ? f0 / rate : 0.0);
        }
        std::printf("targets: D1 <= 0.30, D2 <= 1.00\n");
    }
};

} // namespace

BENCHMARK(F0_fftwf_execute);
BENCHMARK(D1_plain);
BENCHMARK(D2_compressed_oct);
BENCHMARK(D3_compressed_noise);
BENCHMARK(D4_compressed_oct_by4_reversed);
BENCHMARK(R0_output_vector);

int main(int argc, char** argv)
{
    RatioReporter reporter;
    const int status = orvelbench::runBenchmarks(argc, argv, reporter);
    benchmark::Shutdown();
    return status;
}
