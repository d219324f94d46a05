// The recorder's USB tick end to end: the user-port status read and the 32-word block read
// through libqmwin32.so, the device socket, the daemon kxqmusb (a separate process, started here
// with one emulated module on a private device directory), the emulated module and its firmware,
// then the tick's arithmetic; beside it the same tick over the serial simulator, in the same run.
//
//   bench_usb_tick --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// After the table it prints the USB tick in microseconds, its share of the shortest (200 ms)
// tick, and its ratio to the serial simulator's tick. The module is paced to the wall clock, as
// the daemon runs it for the recorder; --free-running makes it race ahead instead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"
#include "acquisition/usb_module_link.h"
#include "daemon_process.h"
#include "meter/meter_model.h"
#include "qmusb_device.h"

namespace {

using namespace orvo::acquisition;

constexpr double kShortestTickSeconds = 0.2;

std::unique_ptr<UsbModuleLink> usbLink;

void BM_UsbTick_StatusAndBlock(benchmark::State& state) {
    orvo::RecorderState recorder;
    recorder.createRecordArrays();
    for (auto _ : state) {
        // The full tick: the status read, then the block read whatever the status said, so every
        // iteration pays for both exchanges.
        benchmark::DoNotOptimize(usbLink->frameReady());
        const AcquiredFrame frame = usbLink->readFrame();
        processFrame(recorder, &frame, usbLink->temperatureOffset(), true);
        if (recorder.writeIndex >= recorder.memorySize) recorder.writeIndex = 1;
    }
}
BENCHMARK(BM_UsbTick_StatusAndBlock)->Unit(benchmark::kMicrosecond);

void BM_SerialTick_SimulatedMeter(benchmark::State& state) {
    orvo::meter::MeterSettings settings;
    settings.meanBusyIntervalSeconds = 0;  // a frame at every tick: the full frame is clocked
    double now = 0.0;
    orvo::meter::MeterModel model(settings, [&now] { return now; });
    SerialMeterLink link(std::make_unique<SimulatedMeterLines>(model));
    std::string error;
    link.switchOn(error);
    orvo::RecorderState recorder;
    recorder.createRecordArrays();
    for (auto _ : state) {
        now += kShortestTickSeconds;
        acquisitionTick(recorder, link, true);
        if (recorder.writeIndex >= recorder.memorySize) recorder.writeIndex = 1;
    }
}
BENCHMARK(BM_SerialTick_SimulatedMeter)->Unit(benchmark::kMicrosecond);

class TimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration && run.iterations > 0) || median)
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e-6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;  // wall time per iteration (the last, or the median)
};

}  // namespace

int main(int argc, char** argv) {
    bool freeRunning = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--free-running") == 0)
            freeRunning = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    char pattern[] = "/tmp/bench-usb-tick-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    struct RemoveDir {  // last, once the daemon has ended
        std::string path;
        ~RemoveDir() { std::filesystem::remove_all(path); }
    } removeDir{dir};
    // Before its firmware runs, the module is the boot device, which goes away at renumeration:
    // the daemon counts as up once the firmware answers.
    auto daemon = std::make_unique<qmtest::DaemonProcess>(dir, 1, freeRunning);
    const bool ready = daemon->ready();
    usbLink = std::make_unique<UsbModuleLink>(1, std::vector<std::string>{QMWIN32_LIBRARY});
    std::string error;
    if (!ready || !usbLink->switchOn(error)) {
        std::fprintf(stderr, "bench_usb_tick: the emulated module did not come up %s\n",
                     error.c_str());
        return 1;
    }

    benchmark::Initialize(&n, args.data());
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double usb = reporter.seconds["BM_UsbTick_StatusAndBlock"];
    const double serial = reporter.seconds["BM_SerialTick_SimulatedMeter"];
    if (usb > 0) {
        std::printf(
            "usb tick, status read and 32-word block read end to end (%s module): %.1f us\n",
            freeRunning ? "free-running" : "wall-clock paced", usb * 1e6);
        std::printf("usb tick / 200 ms tick: %.4f (goal: at most 0.05)\n",
                    usb / kShortestTickSeconds);
    }
    if (usb > 0 && serial > 0) {
        std::printf("serial simulator tick: %.1f us\n", serial * 1e6);
        std::printf("usb tick / serial simulator tick: %.2f\n", usb / serial);
    }
    std::fflush(stdout);
    usbLink.reset();
    daemon.reset();
    benchmark::Shutdown();
    return 0;
}
