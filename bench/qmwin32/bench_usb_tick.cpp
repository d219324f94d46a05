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
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"
#include "acquisition/usb_module_link.h"
#include "meter/meter_model.h"
#include "qmusb_device.h"

extern char** environ;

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

// The daemon with one emulated module on a private device directory, until the module runs our
// firmware (manufacturer string 1 in its device descriptor).
struct Daemon {
    std::string dir;
    pid_t pid = 0;
    explicit Daemon(bool freeRunning) {
        char pattern[] = "/tmp/bench-usb-tick-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("QMUSB_DEVICE_DIR", dir.c_str(), 1);
        std::vector<const char*> argv = {KXQMUSB_PATH, "--emulate", "1"};
        if (freeRunning) argv.push_back("--free-running");
        argv.push_back(nullptr);
        posix_spawn(&pid, KXQMUSB_PATH, nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    }
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
};

// True once QMUSB-1 answers with our firmware's device descriptor (manufacturer string 1).
bool firmwareRuns(const std::string& dir) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A device caught in its renumeration may never answer: ask again rather than wait for it.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    (dir + "/QMUSB-1").copy(a.sun_path, sizeof a.sun_path - 1);
    bool ours = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        QmusbRequestHead head{QMUSB_FRAME_MAGIC, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, 0, 100};
        QmusbReplyHead reply{};
        std::uint8_t data[100];
        ours = send(fd, &head, sizeof head, MSG_NOSIGNAL) == sizeof head &&
               recv(fd, &reply, sizeof reply, MSG_WAITALL) == sizeof reply &&
               reply.status == QMUSB_STATUS_SUCCESS && reply.dataLength >= 18 &&
               reply.dataLength <= sizeof data &&
               recv(fd, data, reply.dataLength, MSG_WAITALL) ==
                   static_cast<ssize_t>(reply.dataLength) &&
               data[14] == 1;
    }
    close(fd);
    return ours;
}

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
    Daemon daemon(freeRunning);
    // Before its firmware runs, the module is the boot device, which goes away at renumeration.
    bool ready = false;
    for (int attempt = 0; attempt < 600 && !ready; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready = firmwareRuns(daemon.dir);
    }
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
    benchmark::Shutdown();
    return 0;
}
