#pragma once

// What the benchmark programs share around Google Benchmark: the usual
// console output, every counter of every measured run kept so that a program
// can close with a table of medians, and the main function's steps.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace orvelbench {

// The median of the values; 0 when there are none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Console output as usual, and each counter of each run (not of the
// aggregates, not of failed runs) by case and first argument, so that
// Finalize can print medians over --benchmark_repetitions.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const std::string& args = run.run_name.args;
            const int first = args.empty() ? 0 : std::stoi(args.substr(0, args.find('/')));
            for (const auto& [counter, value] : run.counters)
                m_values[first][run.run_name.function_name][counter].push_back(double(value));
        }
    }

protected:
    // The median of a counter of the case with this first argument (0 for a
    // case without arguments); 0 if it did not run.
    double median(int first, const std::string& name, const std::string& counter = "items_per_second") const
    {
        const auto byArgument = m_values.find(first);
        if (byArgument == m_values.end())
            return 0.0;
        const auto byName = byArgument->second.find(name);
        if (byName == byArgument->second.end())
            return 0.0;
        const auto values = byName->second.find(counter);
        return values == byName->second.end() ? 0.0 : orvelbench::median(values->second);
    }

    // The first arguments that ran, in increasing order.
    std::vector<int> firstArguments() const
    {
        std::vector<int> result;
        for (const auto& entry : m_values)
            result.push_back(entry.first);
        return result;
    }

    // The cases that ran with this first argument, by name.
    std::vector<std::string> cases(int first) const
    {
        std::vector<std::string> result;
        const auto byArgument = m_values.find(first);
        if (byArgument != m_values.end()) {
            for (const auto& entry : byArgument->second)
                result.push_back(entry.first);
        }
        return result;
    }

private:
    std::map<int, std::map<std::string, std::map<std::string, std::vector<double>>>> m_values;
};

// Initialises Google Benchmark from the command line and runs the selected
// cases through the reporter; 1 for an unknown argument.
inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}

} // namespace orvelbench
