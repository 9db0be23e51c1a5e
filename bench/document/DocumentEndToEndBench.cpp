// Whole runs through the driver document against an emulated camera, next to
// the bare per-scan chain on one thread, in one run.
//
//   E2E   runs of an emulated (18,1) firmware-6 camera with 2048 pixels,
//         compressed stream, no pacing: transport, the camera's consumer
//         thread (decode, background subtraction, calibration, inverse FFT
//         with resampling), the hand-off, the processing loop and one
//         magnitude calculation
//   BARE  the same stream decoded, the same three preprocessors and the same
//         calculation, one scan after the other on one thread
//   MEM   the peak resident memory of a run ten times longer than a first
//         one (no scans kept), the longer one as long as a run may be (the
//         camera's record carries the scan count in 16 bits, and hosts are
//         held to 60000), paced at about what a fast bridge carries: the
//         pipeline must not grow with the scan count
//
// At the end a table gives scans per second, the ratio E2E / BARE and the
// targets: E2E at least half of BARE, and at least four times what a fast
// bridge carries (about 10,000 scans of 2048 pixels per second). The
// pipeline runs on four threads of this process plus the emulated camera's:
// give it about five otherwise idle cores, for example
//   taskset -c 2-6 bench_DocumentEndToEndBench

#include "BenchReporting.h"
#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverCameraDecompressDecoder.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverDefaultSettingsMapper.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverReferencedResultSet.h"
#include "OrvelDriverSensorConfiguration.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "SimBus.h"
#include "SimCameraDevice.h"
#include "SimEmulation.h"
#include "SimStreamEncoder.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using OT = OrvelTraits;
using P = OrvelDriverProcessSettings;

constexpr int s_pixels = 2048;
constexpr int s_cachedScans = 64;
constexpr int s_scansPerRun = 20000;
constexpr int s_shortRunScans = 6000;
constexpr int s_longRunScans = 60000;
constexpr double s_pacedTriggerHz = 9000.0;
constexpr double s_bridgeScansPerSecond = 10000.0;

std::uint16_t pixelOf(std::uint64_t scan, int pixel)
{
    // Neighbouring pixels differ by up to a few hundred counts, so the
    // compressed blocks are of mixed widths, as on a real spectrum.
    return std::uint16_t(1500 + (pixel * 37 + scan * 11) % 400 + (pixel % 16) * 20);
}

CT<OrvelDriverICalculationNode>::Ptr magnitudeOfCamera()
{
    return std::make_shared<OrvelDriverMagnitudeCalculationNode>(
        std::make_shared<OrvelDriverCameraCalculationNode>(1));
}

// Resident memory of this process in MiB.
double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One emulated camera and a connected, calibrated document with a captured
// background, built once for every case that needs it.
class EndToEnd
{
public:
    static EndToEnd& instance()
    {
        if (!s_instance)
            s_instance.reset(new EndToEnd);
        return *s_instance;
    }
    // Before the program's own statics go: the document, then the bus.
    static void release() { s_instance.reset(); }
    ~EndToEnd()
    {
        m_document.reset();
        sim::Bus::instance().reset();
        sim::Emulation::reset();
    }

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    OrvelDriverDocument& document() { return *m_document; }

    // One run of `scans` steps; false with the error noted.
    bool run(int scans)
    {
        m_document->getProcessSettings().setProperty(P::ScanCount, scans);
        OrvelDriverDefaultSettingsMapper mapper(m_document.get());
        const USBResult result = m_document->runCalculationsInline(&mapper);
        if (!result.isValid())
            m_error = result.getDescription().toStdString();
        return result.isValid();
    }

private:
    EndToEnd()
    {
        sim::Bus::instance().reset();
        sim::Bus::instance().setRecording(false);
        sim::Emulation::reset();
        sim::Emulation::setPacing(false);

        sim::CameraDevice::Config config;
        config.deviceId = 18;
        config.deviceVersion = 1;
        config.firmwareMajor = 6;
        config.sensorType = 1;
        m_device = sim::CameraDevice::plug(config);
        m_device->setPixelFunction(pixelOf);
        m_device->setScanCache(s_cachedScans);

        m_document = std::make_unique<OrvelDriverDocument>();
        auto camera = std::make_shared<OrvelDriverCamera>(true, false, OT::Binning_none);
        camera->setSerialNumber(USBSerialNumber(QString::fromStdString(m_device->serialNumber())), 1);
        camera->addPreprocessor(std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(1));
        camera->addPreprocessor(std::make_shared<OrvelDriverCalibratePreprocessor>(1));
        camera->addPreprocessor(std::make_shared<OrvelDriverIFFTPreprocessor>(true));
        m_document->addCamera(1, camera);
        m_document->addCalculation(OrvelDriverCalculation(magnitudeOfCamera(), QStringLiteral("magnitude")));
        m_document->setProperty(OrvelDriverDocument::LambdaMin, 500.0);
        m_document->setProperty(OrvelDriverDocument::LambdaMax, 900.0);

        USBResult result = m_document->connectToDevices();
        if (result.isValid())
            result = m_document->retrieveCalibrations(nullptr);
        if (result.isValid()) {
            OrvelDriverDefaultSettingsMapper mapper(m_document.get());
            result = m_document->captureBackgrounds(&mapper, nullptr);
        }
        if (!result.isValid())
            m_error = result.getDescription().toStdString();
        if (ok() && camera->getPixelCount() != s_pixels)
            m_error = "the camera does not report 2048 pixels";
    }

    static std::unique_ptr<EndToEnd> s_instance;

    std::shared_ptr<sim::CameraDevice> m_device;
    std::unique_ptr<OrvelDriverDocument> m_document;
    std::string m_error;
};

std::unique_ptr<EndToEnd> EndToEnd::s_instance;

void E2E_document_runs(benchmark::State& state)
{
    EndToEnd& setUp = EndToEnd::instance();
    if (!setUp.ok()) {
        state.SkipWithError(setUp.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (!setUp.run(s_scansPerRun)) {
            state.SkipWithError(setUp.error().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * s_scansPerRun);
    const double ratio = setUp.document().getProperty(OrvelDriverDocument::CompressionRatio).toDouble();
    state.counters["compression"] = ratio;
}

void BARE_decode_preprocess_magnitude(benchmark::State& state)
{
    EndToEnd& setUp = EndToEnd::instance();
    if (!setUp.ok()) {
        state.SkipWithError(setUp.error().c_str());
        return;
    }
    OrvelDriverDocument& document = setUp.document();
    const CT<OrvelDriverCamera>::Ptr camera = document.getCamera(1);
    const OrvelDriverCameraInfo info = camera->getCameraInfo();

    // The streams the camera sends, as the transport hands them over.
    std::vector<CT<unsigned char>::Vector> streams;
    for (int k = 0; k < s_cachedScans; ++k) {
        std::vector<std::uint16_t> pixels(s_pixels);
        for (int p = 0; p < s_pixels; ++p)
            pixels[std::size_t(p)] = pixelOf(std::uint64_t(k), p);
        sim::StreamEncoder::Header header;
        header.stateInfo = true;
        header.ticks = std::uint32_t(k);
        const std::vector<std::uint8_t> bytes = sim::StreamEncoder::compressed(header, pixels);
        streams.emplace_back(bytes.begin(), bytes.end());
    }

    // The same preprocessors, given the document's settings and the
    // camera's background and calibration.
    OrvelDriverBackgroundSubtractPreprocessor background(1);
    OrvelDriverCalibratePreprocessor calibrate(1);
    OrvelDriverIFFTPreprocessor ifft(true);
    USBResult result = ifft.applyCameraInfo(document, 1);
    for (OrvelDriverIPreprocessor* preprocessor : {static_cast<OrvelDriverIPreprocessor*>(&background),
                                                   static_cast<OrvelDriverIPreprocessor*>(&calibrate),
                                                   static_cast<OrvelDriverIPreprocessor*>(&ifft)}) {
        if (result.isValid())
            result = preprocessor->updateSettings(document);
    }
    OrvelDriverCalculation calculation(magnitudeOfCamera(), QStringLiteral("magnitude"));
    QString message;
    if (result.isValid() && !calculation.validateCalculation(document, message))
        result = USBResult(message, USBResult::Error);
    if (!result.isValid()) {
        state.SkipWithError(result.getDescription().toStdString().c_str());
        return;
    }
    QVector<OrvelDriverReferencedResultSet> sets{OrvelDriverReferencedResultSet(QSet<int>())};
    OrvelDriverCameraDecompressDecoder decoder;
    calculation.init(1);

    std::size_t next = 0;
    for (auto _ : state) {
        USBResult decoded;
        CT<std::complex<double>>::Vector scan =
            decoder.decodeDataStream(streams[next], info, OT::Binning_none, false, decoded);
        next = (next + 1) % streams.size();
        background.preprocess(scan);
        calibrate.preprocess(scan);
        ifft.preprocess(scan);
        OrvelDriverCalculationContext context;
        context.packets[1] = OrvelDriverMeasurementPacket(0, scan, 0);
        context.states[1] = 0;
        context.pReferencedResultSets = &sets;
        if (!decoded.isValid() || !calculation.processMeasurement(context, message, 0)) {
            state.SkipWithError("the chain failed");
            return;
        }
    }
    calculation.finalise(false, message);
    state.SetItemsProcessed(state.iterations());
}

// Peak resident memory while `work` runs on this thread, sampled every 20 ms.
template <typename Work>
double peakResidentMiBDuring(Work work, bool& ok)
{
    std::atomic<bool> running{true};
    double peak = residentMiB();
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak, residentMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ok = work();
    running = false;
    sampler.join();
    return std::max(peak, residentMiB());
}

// What the process holds once freed memory went back to the system.
double settledResidentMiB()
{
    malloc_trim(0);
    return residentMiB();
}

void MEM_long_run(benchmark::State& state)
{
    EndToEnd& setUp = EndToEnd::instance();
    if (!setUp.ok()) {
        state.SkipWithError(setUp.error().c_str());
        return;
    }
    // Paced by the camera's internal trigger at about the rate a fast bridge
    // carries, so that the pipeline keeps up as in a real set-up and what is
    // measured is its steady memory, not a backlog of raw streams that an
    // unpaced emulation piles up ahead of it.
    OrvelDriverProcessSettings& record = setUp.document().getProcessSettings();
    const OrvelDriverProcessSettings kept(record);
    record.setProperty(P::TriggerSource, int(OT::TriggerSource_internal));
    record.setProperty(P::TriggerFrequency, s_pacedTriggerHz);
    record.setProperty(P::IntegrationTime, 2);
    record.setProperty(P::Averaging, 0);
    sim::Emulation::setPacing(true);

    double peakShort = 0.0;
    double peakLong = 0.0;
    double afterShort = 0.0;
    double afterLong = 0.0;
    double longRate = 0.0;
    bool ok = true;
    for (auto _ : state) {
        peakShort = peakResidentMiBDuring([&] { return setUp.run(s_shortRunScans); }, ok);
        if (!ok)
            break;
        afterShort = settledResidentMiB();
        peakLong = peakResidentMiBDuring([&] { return setUp.run(s_longRunScans); }, ok);
        if (!ok)
            break;
        afterLong = settledResidentMiB();
        longRate = setUp.document().getProperty(OrvelDriverDocument::ScanRate).toDouble();
    }
    sim::Emulation::setPacing(false);
    record = kept;
    if (!ok) {
        state.SkipWithError(setUp.error().c_str());
        return;
    }
    state.counters["rss_peak_short_MiB"] = peakShort;
    state.counters["rss_peak_long_MiB"] = peakLong;
    state.counters["rss_after_short_MiB"] = afterShort;
    state.counters["rss_after_long_MiB"] = afterLong;
    state.counters["long_run_scans_per_s"] = longRate;
}

// The usual console output, then the figures side by side with the targets.
class EndToEndReporter : public orvelbench::CollectingReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double e2e = median("E2E_document_runs", "items_per_second");
        const double bare = median("BARE_decode_preprocess_magnitude", "items_per_second");
        std::printf("\n%-36s %14s\n", "case", "scans/s");
        std::printf("%-36s %14.0f\n", "E2E_document_runs", e2e);
        std::printf("%-36s %14.0f\n", "BARE_decode_preprocess_magnitude", bare);
        if (e2e > 0.0 && bare > 0.0) {
            std::printf("\nE2E / BARE             %6.2f   (target >= 0.50) %s\n", e2e / bare,
                        e2e / bare >= 0.5 ? "met" : "MISSED");
            std::printf("E2E / bridge rate      %6.2f   (target >= 4.00, bridge %.0f scans/s) %s\n",
                        e2e / s_bridgeScansPerSecond, s_bridgeScansPerSecond,
                        e2e >= 4.0 * s_bridgeScansPerSecond ? "met" : "MISSED");
        }
        const double compression = median("E2E_document_runs", "compression");
        if (compression > 0.0)
            std::printf("stream compression     %6.3f   (streamed / uncompressed bytes)\n", compression);
        const double shortPeak = median("MEM_long_run", "rss_peak_short_MiB");
        const double longPeak = median("MEM_long_run", "rss_peak_long_MiB");
        const double shortRun = median("MEM_long_run", "rss_after_short_MiB");
        const double longRun = median("MEM_long_run", "rss_after_long_MiB");
        const double longRate = median("MEM_long_run", "long_run_scans_per_s");
        if (shortPeak > 0.0) {
            std::printf("resident memory at %.0f scans/s: peak %.1f MiB in %d scans, %.1f MiB in %d scans "
                        "(growth %+.1f MiB); after the runs %.1f and %.1f MiB\n",
                        s_pacedTriggerHz, shortPeak, s_shortRunScans, longPeak, s_longRunScans,
                        longPeak - shortPeak, shortRun, longRun);
            std::printf("                       the long run processed %.0f scans/s: below the paced rate a "
                        "backlog of raw streams makes the growth\n",
                        longRate);
        }
    }

private:
    // The cases take no arguments.
    double median(const std::string& name, const std::string& counter) const
    {
        return CollectingReporter::median(0, name, counter);
    }
};

} // namespace

BENCHMARK(E2E_document_runs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BARE_decode_preprocess_magnitude)->MinTime(2.0);
BENCHMARK(MEM_long_run)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    EndToEndReporter reporter;
    const int status = orvelbench::runBenchmarks(argc, argv, reporter);
    EndToEnd::release();
    benchmark::Shutdown();
    return status;
}
