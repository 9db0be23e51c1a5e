// A small command-line host of OrvelLibObj that measures with emulated
// devices on the simulated bus:
//
//   orvel_example [script.xml] [--scans N] [--csv FILE] [--png PREFIX]
//
// It plugs emulated devices matching the script (without one, an (18,1)
// camera for the built-in single-device set-up), initialises, captures a
// background, runs a measurement of N scans (default 100) and prints a short
// summary of each calculation's averaged result. --csv writes every
// calculation's result, one row per pixel; --png draws each calculation's
// magnitude against pixel into PREFIX<index>.png. A calculation that no scan
// reached (every scan failed its gate) is reported as such and has no
// picture; the others are still written. Failures of the library are
// reported with the exception's code and text (exit status 2).
//
// The library calls are the ones a host with real devices makes; only the
// plugging of emulated devices (OrvelExampleDevices) is the emulation's.

#include "OrvelLibDocument.h"

#include "OrvelExampleDevices.h"
#include "OrvelExamplePlot.h"

#include "SimBus.h"
#include "SimEmulation.h"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {

struct Options
{
    std::string script;
    int scans = 100;
    std::string csv;
    std::string png;
};

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [script.xml] [--scans N] [--csv FILE] [--png PREFIX]\n", program);
    return 1;
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--scans" && hasValue) {
            char* end = nullptr;
            const long scans = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || scans < 1 || scans > 60000)
                return false;
            options.scans = int(scans);
        } else if (argument == "--csv" && hasValue) {
            options.csv = argv[++i];
        } else if (argument == "--png" && hasValue) {
            options.png = argv[++i];
        } else if (!argument.empty() && argument[0] != '-' && options.script.empty()) {
            options.script = argument;
        } else {
            return false;
        }
    }
    return true;
}

// One calculation's averaged result, or why it has none.
struct CalculationResult
{
    std::vector<std::complex<double>> values;
    std::string missing; // empty when the calculation has values
};

// Every calculation's averaged result, in script order: the getters are asked
// until the index is out of range. A calculation that no scan reached has no
// result of the right size; it is reported and the others are still read.
std::vector<CalculationResult> allResults(const OrvelLibDocument& document, const std::vector<bool>& gated)
{
    std::vector<CalculationResult> results;
    for (int index = 0;; ++index) {
        CalculationResult result;
        try {
            result.values = document.getComplexResult(index);
        } catch (const OrvelLibException& e) {
            if (e.getErrorCode() == OrvelLibException::IndexOutOfRange)
                break;
            if (e.getErrorCode() != OrvelLibException::InvalidDataPointCount)
                throw;
            const bool isGated = std::size_t(index) < gated.size() && gated[std::size_t(index)];
            result.missing = isGated ? "no scan passed its gate" : "no values (" + e.getDescription() + ")";
        }
        results.push_back(std::move(result));
    }
    return results;
}

std::vector<double> magnitudes(const std::vector<std::complex<double>>& values)
{
    std::vector<double> result(values.size());
    std::transform(values.begin(), values.end(), result.begin(), [](const auto& v) { return std::abs(v); });
    return result;
}

void printSummary(const std::vector<CalculationResult>& results)
{
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].missing.empty()) {
            std::printf("calculation %zu: %s\n", i, results[i].missing.c_str());
            continue;
        }
        const std::vector<double> m = magnitudes(results[i].values);
        if (m.empty()) {
            std::printf("calculation %zu: no values\n", i);
            continue;
        }
        const auto peak = std::max_element(m.begin(), m.end());
        const double mean = std::accumulate(m.begin(), m.end(), 0.0) / double(m.size());
        std::printf("calculation %zu: %zu pixels, magnitude mean %.2f, min %.2f, max %.2f at pixel %zu\n", i,
                    m.size(), mean, *std::min_element(m.begin(), m.end()), *peak,
                    std::size_t(peak - m.begin()));
    }
}

// One row per pixel, two columns (real, imaginary) per calculation; a
// calculation without values keeps its columns, empty.
bool writeCsv(const std::string& path, const std::vector<CalculationResult>& results)
{
    std::ofstream out(path);
    out << "pixel";
    std::size_t rows = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        out << ",calc" << i << "_real,calc" << i << "_imag";
        rows = std::max(rows, results[i].values.size());
    }
    out << '\n';
    out.precision(10);
    for (std::size_t p = 0; p < rows; ++p) {
        out << p;
        for (const auto& result : results) {
            if (p < result.values.size())
                out << ',' << result.values[p].real() << ',' << result.values[p].imag();
            else
                out << ",,";
        }
        out << '\n';
    }
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    // Progress and errors stay in order when both streams go to one pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!parse(argc, argv, options))
        return usage(argv[0]);

    // Pictures are drawn off screen: no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);

    // The emulated devices: real time, but they deliver as fast as the host
    // reads, so a run takes what the library's own work takes.
    sim::Emulation::setPacing(false);
    // The bus's record of every call is for tests.
    sim::Bus::instance().setRecording(false);
    OrvelExampleDevices devices;
    if (options.script.empty()) {
        devices.plugSingleCamera(18, 1);
    } else {
        QString message;
        if (!devices.plugForScript(QString::fromStdString(options.script), message)) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
            return 1;
        }
    }
    std::printf("%s\n", qPrintable(devices.describe()));

    int major = 0;
    int minor = 0;
    OrvelLibDocument::getVersion(&major, &minor);
    try {
        OrvelLibDocument document;
        if (options.script.empty()) {
            std::printf("OrvelLibObj %d.%d: initialising the single-device set-up of an (18,1) camera\n",
                        major, minor);
            document.initialiseSingleDevice(OrvelLibDocument::SingleDevice_18_1, false);
        } else {
            std::printf("OrvelLibObj %d.%d: initialising %s\n", major, minor, options.script.c_str());
            document.initialiseScript(options.script);
        }
        std::printf("capturing the background\n");
        document.captureBackground();
        std::printf("measuring %d scans\n", options.scans);
        document.setScanCount(options.scans);
        document.runMeasurement();

        const auto results = allResults(document, devices.gatedCalculations());
        printSummary(results);
        if (!options.csv.empty()) {
            if (!writeCsv(options.csv, results)) {
                std::fprintf(stderr, "cannot write %s\n", options.csv.c_str());
                return 1;
            }
            std::printf("results written to %s\n", options.csv.c_str());
        }
        for (std::size_t i = 0; i < results.size() && !options.png.empty(); ++i) {
            if (!results[i].missing.empty())
                continue;
            const QString path = QStringLiteral("%1%2.png").arg(QString::fromStdString(options.png)).arg(i);
            const QString title =
                QStringLiteral("Calculation %1: average of %2 scans").arg(i).arg(options.scans);
            if (!OrvelExamplePlot::writePng(path, title, magnitudes(results[i].values))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            std::printf("picture written to %s\n", qPrintable(path));
        }
    } catch (const OrvelLibException& e) {
        std::fprintf(stderr, "OrvelLibObj error %d: %s\n", int(e.getErrorCode()), e.getDescription().c_str());
        return 2;
    }
    return 0;
}
