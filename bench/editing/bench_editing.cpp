// The costs of the editing commands and of the span statistics on large spans, each against a
// baseline doing only the work no implementation can avoid, measured in the same run:
//
// - Copy of a 100,000-sample span (the clipboard text and the copy buffers) against formatting
//   the same 400,000 numbers with std::to_chars into one string.
// - Cut of 100,000 samples from the start of a full 5,000,000-sample record (the record edit:
//   the tail moved down in both channels) against one memmove of each channel's moved tail. The
//   whole Cut, with its clipboard text, is printed as well, for information, and so is the undo
//   step a Cut keeps (the removed samples copied) for 1,000 and 100,000 samples.
// - The Integral and Average scans of a 1,000,000-sample span against plain loops summing the
//   same floats (one channel for the integral, both for the average).
//
// Run without arguments; the ratios (CPU time) are printed after the table.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "analysis/span_statistics.h"
#include "editing/edit_history.h"
#include "editing/span_edits.h"
#include "ratio_reporter.h"

namespace {

using orvo::RecorderState;

// A full record of memorySize - 1 samples, a slow wave with detail, temperature drifting.
RecorderState fullRecord(float memory) {
    RecorderState s;
    s.memorySize = memory;
    s.createRecordArrays();
    const auto last = static_cast<int>(memory) - 1;
    for (int i = 1; i <= last; ++i) {
        s.recordCurrent[i] = 800.0f + 600.0f * std::sin(i * 0.0007f) + 150.0f * std::sin(i * 0.9f);
        s.recordTemperature[i] = 30.0f + 10.0f * std::sin(i * 0.0003f);
    }
    s.writeIndex = memory;
    s.plotEnd = memory;
    s.viewStart = 1;
    return s;
}

RecorderState& copyRecord() {
    static RecorderState s = fullRecord(200000);
    return s;
}

constexpr int kCopySamples = 100000;

void BM_Copy_100000Samples(benchmark::State& state) {
    RecorderState& s = copyRecord();
    s.markStart = 10;
    s.markEnd = 10 + kCopySamples;
    for (auto _ : state) {
        const auto span = orvo::editing::markedSamples(s);
        std::string text = orvo::editing::clipboardTable(s, *span, false);
        orvo::editing::fillCopyBuffers(s, *span);
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(s.clipCurrent.data());
    }
    state.counters["samples"] = s.clipCount;
}
BENCHMARK(BM_Copy_100000Samples)->Unit(benchmark::kMillisecond);

void BM_Baseline_ToChars_400000Numbers(benchmark::State& state) {
    RecorderState& s = copyRecord();
    for (auto _ : state) {
        std::string text;
        text.reserve(kCopySamples * 40);
        char buffer[64];
        const auto put = [&](float v, int decimals) {
            const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(v),
                                         std::chars_format::fixed, decimals);
            text.append(buffer, static_cast<std::size_t>(r.ptr - buffer));
        };
        for (int j = 0; j < kCopySamples; ++j) {
            const int i = 11 + j;
            put(static_cast<float>(i) * 0.5f, 1);
            put(s.recordCurrent[i], 1);
            put(s.recordCurrent[i] / s.conversionFactor, 1);
            put(s.recordTemperature[i], 2);
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Baseline_ToChars_400000Numbers)->Unit(benchmark::kMillisecond);

RecorderState& cutRecord() {
    static RecorderState s = fullRecord(5000000);
    return s;
}

constexpr int kCutSamples = 100000;

void markCutSpan(RecorderState& s) {
    s.writeIndex = s.memorySize;  // full again; the samples' values do not matter for the cost
    s.viewStart = 1;
    s.markStart = 0;
    s.markEnd = kCutSamples;
}

void BM_CutRemoval_100000Of5000000(benchmark::State& state) {
    RecorderState& s = cutRecord();
    for (auto _ : state) {
        markCutSpan(s);
        const auto span = orvo::editing::markedSamples(s);
        orvo::editing::removeSamples(s, *span);
        benchmark::DoNotOptimize(s.recordCurrent.data());
    }
    state.counters["removed"] = s.memorySize - s.writeIndex;
}
BENCHMARK(BM_CutRemoval_100000Of5000000)->Unit(benchmark::kMillisecond);

void BM_CutWhole_100000Of5000000(benchmark::State& state) {
    RecorderState& s = cutRecord();
    for (auto _ : state) {
        markCutSpan(s);
        const auto span = orvo::editing::markedSamples(s);
        std::string text = orvo::editing::clipboardTable(s, *span, false);
        orvo::editing::fillCopyBuffers(s, *span);
        orvo::editing::removeSamples(s, *span);
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(s.recordCurrent.data());
    }
}
BENCHMARK(BM_CutWhole_100000Of5000000)->Unit(benchmark::kMillisecond);

// What the undo history keeps of a Cut (the removed samples of both channels), taken from the
// full record before the edit runs; the span's length is the argument.
void BM_UndoStep_Of5000000(benchmark::State& state) {
    RecorderState& s = cutRecord();
    markCutSpan(s);
    s.markEnd = static_cast<float>(state.range(0));
    const auto span = orvo::editing::markedSamples(s);
    for (auto _ : state) {
        orvo::editing::EditHistory::Step step = orvo::editing::EditHistory::removal(s, *span);
        benchmark::DoNotOptimize(step.current.data());
    }
    state.counters["kept"] = static_cast<double>(span->count);
}
BENCHMARK(BM_UndoStep_Of5000000)->Arg(1000)->Arg(kCutSamples)->Unit(benchmark::kMillisecond);

void BM_Baseline_MemmoveTail(benchmark::State& state) {
    RecorderState& s = cutRecord();
    const std::size_t tail = static_cast<std::size_t>(s.memorySize) - 1 - kCutSamples;
    for (auto _ : state) {
        for (std::vector<float>* channel : {&s.recordCurrent, &s.recordTemperature})
            std::memmove(channel->data() + 1, channel->data() + 1 + kCutSamples,
                         tail * sizeof(float));
        benchmark::DoNotOptimize(s.recordCurrent.data());
        benchmark::DoNotOptimize(s.recordTemperature.data());
    }
}
BENCHMARK(BM_Baseline_MemmoveTail)->Unit(benchmark::kMillisecond);

RecorderState& scanRecord() {
    static RecorderState s = fullRecord(1100000);
    return s;
}

constexpr int kScanSamples = 1000000;

void scanStatistic(benchmark::State& state, orvo::analysis::Statistic statistic) {
    RecorderState& s = scanRecord();
    s.markStart = 0;
    s.markEnd = kScanSamples;
    for (auto _ : state) {
        orvo::analysis::computeStatistic(s, statistic, false);
        benchmark::DoNotOptimize(s.downValue);
    }
}

void BM_Scan_Integral_1000000(benchmark::State& state) {
    scanStatistic(state, orvo::analysis::Statistic::Integral);
}
BENCHMARK(BM_Scan_Integral_1000000)->Unit(benchmark::kMillisecond);

void BM_Scan_Average_1000000(benchmark::State& state) {
    scanStatistic(state, orvo::analysis::Statistic::Average);
}
BENCHMARK(BM_Scan_Average_1000000)->Unit(benchmark::kMillisecond);

void BM_Baseline_SumCurrent_1000000(benchmark::State& state) {
    RecorderState& s = scanRecord();
    for (auto _ : state) {
        float sum = 0.0f;
        const float* c = s.recordCurrent.data() + 1;
        for (int i = 0; i < kScanSamples; ++i) sum += c[i];
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_Baseline_SumCurrent_1000000)->Unit(benchmark::kMillisecond);

void BM_Baseline_SumBoth_1000000(benchmark::State& state) {
    RecorderState& s = scanRecord();
    for (auto _ : state) {
        float sum = 0.0f;
        float sumT = 0.0f;
        const float* c = s.recordCurrent.data() + 1;
        const float* t = s.recordTemperature.data() + 1;
        for (int i = 0; i < kScanSamples; ++i) {
            sum += c[i];
            sumT += t[i];
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(sumT);
    }
}
BENCHMARK(BM_Baseline_SumBoth_1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    orvo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char* what, const char* measured, const char* baseline,
                           const char* goal) {
        reporter.printRatio(reporter.cpuSeconds, what, measured, baseline, goal);
    };
    ratio("copy of 100000 samples / to_chars of 400000 numbers", "BM_Copy_100000Samples",
          "BM_Baseline_ToChars_400000Numbers", "2");
    ratio("cut of 100000 of 5000000 samples / memmove of the tail", "BM_CutRemoval_100000Of5000000",
          "BM_Baseline_MemmoveTail", "2");
    ratio("whole cut with clipboard text / memmove of the tail", "BM_CutWhole_100000Of5000000",
          "BM_Baseline_MemmoveTail", nullptr);
    ratio("undo step of a 1000-sample cut / memmove of the tail", "BM_UndoStep_Of5000000/1000",
          "BM_Baseline_MemmoveTail", nullptr);
    ratio("undo step of a 100000-sample cut / memmove of the tail", "BM_UndoStep_Of5000000/100000",
          "BM_Baseline_MemmoveTail", nullptr);
    ratio("integral scan of 1000000 samples / plain float sum", "BM_Scan_Integral_1000000",
          "BM_Baseline_SumCurrent_1000000", "2");
    ratio("average scan of 1000000 samples / plain sums of both channels",
          "BM_Scan_Average_1000000", "BM_Baseline_SumBoth_1000000", "2");
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
