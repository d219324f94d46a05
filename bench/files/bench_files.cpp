// Costs of the data files and of the recovery journal, each against a plain baseline measured
// in the same run (repetitions interleaved at random, medians compared):
//
// - Save of a full 5,000,000-sample recording (2000 records, 44 MB) through the data file writer
//   against one buffered write of the same number of bytes to a new file. Both are on the disk
//   (fsync) before they count as done, since a Save that has not reached the disk is not a save.
// - Open of that file through the data file reader (checks and arrays included) against one
//   buffered read of the same bytes into new memory (an Open's arrays are new memory, since the
//   recording in memory stays until the file has proved valid). Both read from the page cache,
//   so the figure is the reader's own cost, not the disk's.
// - The acquisition tick over the simulated meter with every stored sample handed to the
//   recovery journal (through the record keeper, as the window and orvo-record do) against the
//   tick alone, on the recorder's schedule at 5 samples a second (a tick every 200 ms, the
//   journal's writer thread moving the samples to the disk and flushing it every 500 ms)
//   replayed 10 times faster than real time. So the ticks are averaged over the flushes in the
//   proportion they have while recording, and a tick that had to wait for the disk would show.
//   Each tick is timed on its own; the pauses between ticks are not counted, nor are the rare
//   ticks during which the scheduler ran another process (counted as left_out). The journal is
//   created by the recording's first sample, before the timed ticks.
//
// For information: Open against the same read into a buffer whose pages are already in place
// (the difference is mostly the first touch of the new arrays' pages), and the ticks replayed
// 100 times faster (the writer thread's flushes then fall 100 times more often on a tick, since
// a flush takes no less time).
//
// Peak memory: how far one Save and one Open raise the peak resident memory of a fresh process
// (the recording's own arrays not counted for Save; the loaded recording counted for Open).
//
//   bench_files [Google Benchmark flags]
// Files go to $TMPDIR (default /tmp). Without flags it runs 7 repetitions interleaved at random
// (about two minutes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"
#include "files/data_file.h"
#include "files/record_keeper.h"
#include "meter/meter_model.h"
#include "ratio_reporter.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

constexpr float kFullMemory = 5000000.0f;
constexpr std::size_t kFileBytes = 2000 * files::kRecordBytes;

std::string& folder() {
    static std::string path;
    return path;
}

void require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_files: %s\n", what.c_str());
        std::exit(1);
    }
}

// A full recording of 5,000,000 samples, a slow wave with detail and a drifting temperature.
struct FullRecording {
    FullRecording() : current(5000001), temperature(5000001) {
        for (std::size_t i = 1; i < current.size(); ++i) {
            const auto x = static_cast<float>(i);
            current[i] = 800.0f + 600.0f * std::sin(x * 0.0007f) + 150.0f * std::sin(x * 0.9f);
            temperature[i] = 30.0f + 10.0f * std::sin(x * 0.0003f);
        }
        settings.memorySize = kFullMemory;
        settings.writeIndex = kFullMemory;
        settings.plotEnd = kFullMemory;
        settings.notesBytes = files::notesToBytes("bench\nfull recording");
    }
    files::RecordSettings settings;
    std::vector<float> current, temperature;
};

const FullRecording& fullRecording() {
    static const FullRecording recording;
    return recording;
}

std::string savePath() {
    return folder() + "/save.orv";
}
std::string openPath() {
    return folder() + "/open.orv";
}
std::string plainPath() {
    return folder() + "/plain.bin";
}

void BM_Save_5000000Samples(benchmark::State& state) {
    const FullRecording& r = fullRecording();
    for (auto _ : state) {
        files::FileError error;
        require(files::writeDataFile(savePath(), r.settings, r.current, r.temperature, error),
                "Save failed: " + error.reason);
    }
}
BENCHMARK(BM_Save_5000000Samples)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Baseline_OneBufferedWrite(benchmark::State& state) {
    const std::vector<unsigned char> bytes(kFileBytes, 0x5A);
    for (auto _ : state) {
        // A new file, as Save writes one (removing the old one is not counted).
        state.PauseTiming();
        std::filesystem::remove(plainPath());
        state.ResumeTiming();
        std::FILE* f = std::fopen(plainPath().c_str(), "wb");
        require(f != nullptr, "cannot write " + plainPath());
        require(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
                    std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0,
                "cannot write " + plainPath());
        std::fclose(f);
    }
}
BENCHMARK(BM_Baseline_OneBufferedWrite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_Open_5000000Samples(benchmark::State& state) {
    std::optional<files::LoadedRecording> loaded;
    for (auto _ : state) {
        state.PauseTiming();
        loaded.reset();  // the previous round's arrays go outside the timed part
        state.ResumeTiming();
        loaded.emplace();
        files::FileError error;
        require(files::readDataFile(openPath(), *loaded, error), "Open failed: " + error.reason);
    }
    require(loaded->current == fullRecording().current, "Open read other samples than saved");
}
BENCHMARK(BM_Open_5000000Samples)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Open has to put the file's samples into memory that did not hold a recording before (the one in
// memory stays as it was until the file has proved valid), and so does this read: its buffer is
// new each time. Freeing the previous one is not counted.
void BM_Baseline_OneBufferedReadIntoNewMemory(benchmark::State& state) {
    std::optional<std::vector<unsigned char>> into;
    for (auto _ : state) {
        state.PauseTiming();
        into.reset();
        state.ResumeTiming();
        into.emplace(kFileBytes);
        std::FILE* f = std::fopen(plainPath().c_str(), "rb");
        require(f != nullptr, "cannot read " + plainPath());
        require(std::fread(into->data(), 1, into->size(), f) == into->size(),
                "cannot read " + plainPath());
        std::fclose(f);
        benchmark::DoNotOptimize(into->data());
    }
}
BENCHMARK(BM_Baseline_OneBufferedReadIntoNewMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// For information: the same read into a buffer whose pages are already in place, which shows
// how much of both figures is the first touch of fresh memory.
void BM_Baseline_OneBufferedReadIntoReusedMemory(benchmark::State& state) {
    std::vector<unsigned char> into(kFileBytes, 0);
    for (auto _ : state) {
        std::FILE* f = std::fopen(plainPath().c_str(), "rb");
        require(f != nullptr, "cannot read " + plainPath());
        require(std::fread(into.data(), 1, into.size(), f) == into.size(),
                "cannot read " + plainPath());
        std::fclose(f);
        benchmark::DoNotOptimize(into.data());
    }
}
BENCHMARK(BM_Baseline_OneBufferedReadIntoReusedMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The recorder's schedule at 5 samples a second: a tick every 200 ms, the journal flushed every
// 500 ms; replayed `speedUp` times faster than real time.
constexpr double kMeterSecondsPerTick = 0.2;
static_assert(files::JournalWriter::kFlushIntervalMs == 500,
              "the replayed schedule keeps the journal's flushes per tick");

// A recorder recording from a simulated meter whose clock moves one tick per call, with the
// record keeper of the window and orvo-record when `journal` is set.
struct Recorder {
    Recorder(bool journal, int journalFlushMs) {
        meter::MeterSettings settings;
        settings.meanBusyIntervalSeconds = 0;  // a frame at every tick: a sample at every tick
        model = std::make_unique<meter::MeterModel>(settings, [this] { return now; });
        link = std::make_unique<acquisition::SerialMeterLink>(
            std::make_unique<acquisition::SimulatedMeterLines>(*model));
        std::string error;
        require(link->switchOn(error), "cannot switch on the simulated meter: " + error);
        state.memorySize = kFullMemory;
        state.createRecordArrays();
        if (journal)
            keeper.emplace(
                state, folder(), [] { return true; }, journalFlushMs);
    }
    ~Recorder() {
        if (keeper) keeper->discarded();
    }
    // One tick of the acquisition timer as orvo-record runs it.
    void tick() {
        now += kMeterSecondsPerTick;
        const int from = static_cast<int>(state.writeIndex);
        acquisition::acquisitionTick(state, *link, true);
        if (keeper && static_cast<int>(state.writeIndex) > from) keeper->samplesStored(from);
    }

    double now = 0.0;
    std::unique_ptr<meter::MeterModel> model;
    std::unique_ptr<acquisition::SerialMeterLink> link;
    RecorderState state;
    std::optional<files::RecordKeeper> keeper;
};

long involuntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// One repetition: range(1) ticks on the schedule, their mean time as the iteration's time. A tick
// during which the scheduler gave this thread's processor to another (on a shared machine a
// single one of those outweighs a hundred ticks) is left out, in both variants alike, and
// counted. A tick that waits for the journal (its lock, the disk) gives the processor up of its
// own accord and is kept.
void pacedTicks(benchmark::State& state, bool journal) {
    const auto speedUp = static_cast<int>(state.range(0));
    const auto ticks = static_cast<int>(state.range(1));
    const auto tickInterval = std::chrono::microseconds(200000 / speedUp);
    for (auto _ : state) {
        Recorder recorder(journal, files::JournalWriter::kFlushIntervalMs / speedUp);
        recorder.tick();  // the recording's first sample creates the journal
        if (journal) require(recorder.keeper->journal() != nullptr, "no journal was created");
        double total = 0.0;
        int counted = 0;
        auto next = Clock::now();
        for (int i = 0; i < ticks; ++i) {
            next += tickInterval;
            std::this_thread::sleep_until(next);
            const long switches = involuntarySwitches();
            const auto start = Clock::now();
            recorder.tick();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (involuntarySwitches() != switches) continue;
            total += seconds;
            ++counted;
        }
        require(counted > ticks / 2, "most ticks were interrupted by other processes");
        state.SetIterationTime(total / counted);
        state.counters["left_out"] = ticks - counted;
        if (journal) {
            require(recorder.keeper->lastError().empty(), recorder.keeper->lastError());
            require(recorder.keeper->journal()->endIndex() ==
                        static_cast<int>(recorder.state.writeIndex),
                    "the journal missed samples");
        }
    }
}

// 10 times faster than real time for the goal: 250 ticks (5 s) a repetition. 100 times faster,
// for information: the writer thread's flushes then fall 100 times more often on a tick than
// they do while recording, since a flush does not get shorter when the schedule is replayed.
void BM_PacedTick(benchmark::State& state) {
    pacedTicks(state, false);
}
BENCHMARK(BM_PacedTick)
    ->ArgNames({"speedup", "ticks"})
    ->Args({10, 250})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_PacedTick)
    ->ArgNames({"speedup", "ticks"})
    ->Args({100, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_PacedTickWithJournal(benchmark::State& state) {
    pacedTicks(state, true);
}
BENCHMARK(BM_PacedTickWithJournal)
    ->ArgNames({"speedup", "ticks"})
    ->Args({10, 250})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_PacedTickWithJournal)
    ->ArgNames({"speedup", "ticks"})
    ->Args({100, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->UseManualTime();

// The peak resident memory of this process image in MB so far (VmHWM: unlike the rusage
// figure, it starts afresh at exec rather than carrying the parent's peak over).
double peakResidentMegabytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    require(f != nullptr, "cannot read /proc/self/status");
    char line[256];
    long kilobytes = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kilobytes) == 1) break;
    std::fclose(f);
    require(kilobytes >= 0, "no VmHWM in /proc/self/status");
    return static_cast<double>(kilobytes) / 1024.0;
}

// Run in a fresh process of this program (see main), so that nothing the benchmarks held
// counts: how far one Save or one Open raises the peak resident memory.
int measurePeakMemory(const std::string& what) {
    if (what == "save") {
        const FullRecording& r = fullRecording();
        const double before = peakResidentMegabytes();
        files::FileError error;
        require(files::writeDataFile(savePath(), r.settings, r.current, r.temperature, error),
                "Save failed: " + error.reason);
        std::printf(
            "Peak memory of Save of 5000000 samples: %.1f MB besides the recording's own "
            "%.1f MB\n",
            peakResidentMegabytes() - before, 2 * 5000001 * sizeof(float) / 1048576.0);
        return 0;
    }
    if (what == "open") {
        const double before = peakResidentMegabytes();
        files::LoadedRecording loaded;
        files::FileError error;
        require(files::readDataFile(openPath(), loaded, error), "Open failed: " + error.reason);
        std::printf(
            "Peak memory of Open of 5000000 samples: %.1f MB, the loaded recording's "
            "%.1f MB included\n",
            peakResidentMegabytes() - before, 2 * 5000001 * sizeof(float) / 1048576.0);
        return 0;
    }
    return 2;
}

void reportPeakMemory(const char* self) {
    std::fflush(stdout);
    for (const char* what : {"save", "open"}) {
        std::string program = self, flag = "--peak-memory-of", arg = what, where = folder();
        char* args[] = {program.data(), flag.data(), arg.data(), where.data(), nullptr};
        pid_t child = 0;
        int status = 0;
        require(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) == 0 &&
                    ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0,
                std::string("measuring the peak memory of ") + what + " failed");
    }
    std::printf("Peak memory of the benchmark process: %.0f MB\n", peakResidentMegabytes());
}

}  // namespace

int main(int argc, char** argv) {
    // Every large buffer is new memory, in Open and in its baseline alike: otherwise the C
    // library starts to serve them from pages a freed one left behind once it has seen one
    // freed, and which of the two gets fresh pages would depend on the order they ran in.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (argc == 4 && std::string(argv[1]) == "--peak-memory-of") {
        folder() = argv[3];
        return measurePeakMemory(argv[2]);
    }
    const char* tmp = std::getenv("TMPDIR");
    folder() =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/orvo-bench-files-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder());

    // Both files the reading benchmarks read, and the baseline's file of the same size.
    {
        const FullRecording& r = fullRecording();
        files::FileError error;
        require(files::writeDataFile(openPath(), r.settings, r.current, r.temperature, error),
                "Save failed: " + error.reason);
        require(std::filesystem::file_size(openPath()) == kFileBytes, "unexpected file size");
        std::FILE* f = std::fopen(plainPath().c_str(), "wb");
        const std::vector<unsigned char> bytes(kFileBytes, 0x5A);
        require(f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
                    std::fclose(f) == 0,
                "cannot write " + plainPath());
    }

    // Defaults first, so that flags given on the command line override them.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=7";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    orvo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char* what, const char* measured, const char* baseline,
                           const char* goal) {
        const double a = reporter.medianSeconds(measured);
        const double b = reporter.medianSeconds(baseline);
        if (a > 0 && b > 0) std::printf("%s: %.2f (goal: at most %s)\n", what, a / b, goal);
    };
    const auto info = [&](const char* what, const char* measured, const char* baseline) {
        const double a = reporter.medianSeconds(measured);
        const double b = reporter.medianSeconds(baseline);
        if (a > 0 && b > 0) std::printf("%s: %.2f\n", what, a / b);
    };
    std::printf("Medians of the repetitions:\n");
    ratio("Save of 5000000 samples / one buffered write of the same 44128000 bytes",
          "BM_Save_5000000Samples", "BM_Baseline_OneBufferedWrite", "1.5");
    ratio("Open of 5000000 samples / one buffered read of the same 44128000 bytes into new memory",
          "BM_Open_5000000Samples", "BM_Baseline_OneBufferedReadIntoNewMemory", "1.5");
    info("  (for information) Open / the same read into memory already in place",
         "BM_Open_5000000Samples", "BM_Baseline_OneBufferedReadIntoReusedMemory");
    ratio(
        "acquisition tick with the journal / without, averaged over ticks at 5/sec with the "
        "journal's flushes, replayed 10x faster than real time",
        "BM_PacedTickWithJournal/speedup:10/", "BM_PacedTick/speedup:10/", "1.1");
    info("  (for information) the same replayed 100x faster, flushes 100x denser on the ticks",
         "BM_PacedTickWithJournal/speedup:100/", "BM_PacedTick/speedup:100/");
    reportPeakMemory(argv[0]);
    std::fflush(stdout);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder());
    return 0;
}
