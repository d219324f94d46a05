// Costs of the data files and the recovery journal, each against a plain baseline in the same
// run (medians of several rounds, alternating so that both see the same machine):
//   - Save of a full 5,000,000-sample recording (2000 records, 44 MB) against one buffered
//     write of the same bytes, both flushed to disk (fsync) before they count as done;
//   - Open of that file against one read of the same bytes;
//   - the acquisition tick over the simulated meter with every stored sample appended to the
//     journal (whose own thread moves them to the disk twice a second) against the tick alone.
// Prints "<what>: <ratio> (goal: at most <limit>)" lines and the peak memory.
//
//   bench_files [folder for the files, default the system's temporary folder]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"
#include "files/data_file.h"
#include "files/posix_file.h"
#include "files/record_keeper.h"
#include "meter/meter_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orvo;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_files: %s failed\n", what);
        std::exit(1);
    }
}

void fileBenchmarks(const std::string& folder) {
    files::RecordSettings settings;
    settings.memorySize = 5000000;
    settings.writeIndex = 5000000;
    settings.plotEnd = 5000000;
    std::vector<float> current(5000001), temperature(5000001);
    for (std::size_t i = 0; i < current.size(); ++i) {
        current[i] = static_cast<float>(i % 4096) * 0.5f;
        temperature[i] = 20.0f + static_cast<float>(i % 100) / 100.0f;
    }
    const std::string dataPath = folder + "/bench.orv";
    const std::string plainPath = folder + "/bench.plain";
    const std::size_t bytes = 2000 * files::kRecordBytes;
    std::vector<unsigned char> plain(bytes, 0x5A);

    std::vector<double> save, saveBase, open, openBase;
    for (int round = 0; round < 5; ++round) {
        save.push_back(seconds([&] {
            files::FileError error;
            require(files::writeDataFile(dataPath, settings, current, temperature, error), "Save");
        }));
        saveBase.push_back(seconds([&] {
            const int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            require(fd >= 0 && files::writeAll(fd, plain.data(), plain.size()) && ::fsync(fd) == 0,
                    "plain write");
            ::close(fd);
        }));
        open.push_back(seconds([&] {
            files::LoadedRecording loaded;
            files::FileError error;
            require(files::readDataFile(dataPath, loaded, error), "Open");
        }));
        openBase.push_back(seconds([&] {
            std::vector<unsigned char> in(bytes);
            files::ReadOnlyFile file;
            std::string reason;
            require(file.open(plainPath, reason) && file.readAt(0, in.data(), in.size(), reason),
                    "plain read");
        }));
    }
    std::printf(
        "Save of 5,000,000 samples: %.1f ms, one plain write of the same %zu bytes: %.1f ms\n",
        median(save) * 1e3, bytes, median(saveBase) * 1e3);
    std::printf("Save against one plain buffered write: %.2f (goal: at most 1.5)\n",
                median(save) / median(saveBase));
    std::printf("Open of 5,000,000 samples: %.1f ms, one plain read of the same bytes: %.1f ms\n",
                median(open) * 1e3, median(openBase) * 1e3);
    std::printf("Open against one plain read: %.2f (goal: at most 1.5)\n",
                median(open) / median(openBase));
    std::filesystem::remove(dataPath);
    std::filesystem::remove(plainPath);
}

// A recorder recording from a simulated meter whose clock moves one tick (0.2 s) per call.
struct Recorder {
    Recorder() {
        meter::MeterSettings settings;
        settings.meanBusyIntervalSeconds = 0;  // a frame at every tick
        model = std::make_unique<meter::MeterModel>(settings, [this] { return now; });
        link = std::make_unique<acquisition::SerialMeterLink>(
            std::make_unique<acquisition::SimulatedMeterLines>(*model));
        std::string error;
        require(link->switchOn(error), "switching on the simulated meter");
        state.memorySize = 5000000;
        state.createRecordArrays();
    }
    double now = 0.0;
    std::unique_ptr<meter::MeterModel> model;
    std::unique_ptr<acquisition::SerialMeterLink> link;
    RecorderState state;
};

void tickBenchmark(const std::string& folder) {
    constexpr int kTicks = 20000;
    Recorder plainRecorder, journalRecorder;
    files::RecordKeeper keeper(journalRecorder.state, folder, [] { return true; });
    std::vector<double> plain, journal;
    for (int round = 0; round < 5; ++round) {
        plain.push_back(seconds([&] {
            for (int i = 0; i < kTicks; ++i) {
                plainRecorder.now += 0.2;
                acquisition::acquisitionTick(plainRecorder.state, *plainRecorder.link, true);
            }
        }));
        journal.push_back(seconds([&] {
            RecorderState& s = journalRecorder.state;
            for (int i = 0; i < kTicks; ++i) {
                journalRecorder.now += 0.2;
                const float before = s.writeIndex;
                acquisition::acquisitionTick(s, *journalRecorder.link, true);
                if (s.writeIndex > before) keeper.samplesStored(static_cast<int>(before));
            }
        }));
    }
    require(keeper.journal() != nullptr && keeper.lastError().empty(), "the journal");
    std::printf("Acquisition tick: %.2f us, with the journal: %.2f us (%d ticks a round)\n",
                median(plain) / kTicks * 1e6, median(journal) / kTicks * 1e6, kTicks);
    std::printf("Acquisition tick with the journal against without: %.3f (goal: at most 1.1)\n",
                median(journal) / median(plain));
    keeper.discarded();
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    folder += "/orvo-bench-files-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    fileBenchmarks(folder);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "Peak memory of Save and Open: %.0f MB (the recording's arrays 40 MB, a loaded copy "
        "40 MB, the baseline's buffer 44 MB)\n",
        usage.ru_maxrss / 1024.0);
    tickBenchmark(folder);
    std::filesystem::remove_all(folder);
    return 0;
}
