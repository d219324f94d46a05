// The console table as usual, plus each benchmark's time per iteration kept by name, so that a
// program can print its ratios against its baselines after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace orvo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal: the console reporter's own default colours always, which left
    // escape codes in front of the ratio lines in logs and in bench.sh's list of goals.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
                cpuSeconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
                repetitions[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of the first benchmark whose name starts with `prefix` (names carry their
    // arguments and options after the function's name); 0 when none ran.
    static double find(const std::map<std::string, double>& times, const std::string& prefix) {
        for (const auto& [name, value] : times)
            if (name.rfind(prefix, 0) == 0) return value;
        return 0.0;
    }

    // Prints "<what>: <ratio>" of the first benchmarks named `measured` and `baseline` in
    // `times`, with " (goal: at most <goal>)" when a goal is given; nothing when either did not
    // run. The ratio, or 0.
    static double printRatio(const std::map<std::string, double>& times, const std::string& what,
                             const std::string& measured, const std::string& baseline,
                             const char* goal = nullptr) {
        const double a = find(times, measured), b = find(times, baseline);
        if (!(a > 0 && b > 0)) return 0.0;
        if (goal)
            std::printf("%s: %.2f (goal: at most %s)\n", what.c_str(), a / b, goal);
        else
            std::printf("%s: %.2f\n", what.c_str(), a / b);
        return a / b;
    }

    std::map<std::string, double> seconds;
    std::map<std::string, double> cpuSeconds;  // steadier than wall time on a shared machine
    // The real time of every repetition (--benchmark_repetitions), by name.
    std::map<std::string, std::vector<double>> repetitions;

    // The median real time over the repetitions of the first benchmark whose name starts with
    // `prefix`; 0 when none ran.
    double medianSeconds(const std::string& prefix) const {
        for (const auto& [name, values] : repetitions) {
            if (name.rfind(prefix, 0) != 0 || values.empty()) continue;
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        }
        return 0.0;
    }
};

}  // namespace orvo::bench
