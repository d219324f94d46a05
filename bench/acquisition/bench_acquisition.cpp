// One acquisition tick over the serial link against the simulated meter, which must stay far
// below the shortest tick interval of 200 ms. Each benchmark reports, besides its time, the
// counter headroom_vs_200ms: 200 ms divided by its wall-clock time per iteration.
//
//   bench_acquisition --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
//
// gives the median over the repetitions (the *_median rows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "acquisition/acquisition_tick.h"
#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"
#include "meter/meter_model.h"

namespace {

using namespace orvo::acquisition;

constexpr double kShortestTickSeconds = 0.2;

// Times the loop of `state` on the wall clock and reports 200 ms over the time per iteration.
class HeadroomTimer {
  public:
    explicit HeadroomTimer(benchmark::State& state)
        : state_(state), start_(std::chrono::steady_clock::now()) {}
    ~HeadroomTimer() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        const auto iterations = static_cast<double>(state_.iterations());
        if (iterations > 0 && elapsed.count() > 0)
            state_.counters["headroom_vs_200ms"] =
                kShortestTickSeconds / (elapsed.count() / iterations);
    }

  private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

// A recorder switched on to a simulated meter whose clock moves one tick per call.
struct Bench {
    explicit Bench(orvo::meter::MeterSettings settings) {
        model = std::make_unique<orvo::meter::MeterModel>(settings, [this] { return now; });
        link = std::make_unique<SerialMeterLink>(std::make_unique<SimulatedMeterLines>(*model));
        std::string error;
        link->switchOn(error);
        recorder.createRecordArrays();
    }
    double now = 0.0;
    std::unique_ptr<orvo::meter::MeterModel> model;
    std::unique_ptr<SerialMeterLink> link;
    orvo::RecorderState recorder;
};

void BM_SerialTick(benchmark::State& state) {
    orvo::meter::MeterSettings settings;
    settings.meanBusyIntervalSeconds = 0;  // a frame at every tick: the full 64-write frame
    Bench bench(settings);
    HeadroomTimer timer(state);
    for (auto _ : state) {
        bench.now += kShortestTickSeconds;
        acquisitionTick(bench.recorder, *bench.link, true);
        if (bench.recorder.writeIndex >= bench.recorder.memorySize) bench.recorder.writeIndex = 1;
    }
    benchmark::DoNotOptimize(bench.recorder.liveCurrent);
}
BENCHMARK(BM_SerialTick)->Unit(benchmark::kMicrosecond);

void BM_SerialTickMeterNotReady(benchmark::State& state) {
    orvo::meter::MeterSettings settings;
    settings.meanBusyIntervalSeconds = 1e-6;  // busy for good: readiness only
    settings.busyDurationSeconds = 1e12;
    Bench bench(settings);
    HeadroomTimer timer(state);
    for (auto _ : state) {
        bench.now += kShortestTickSeconds;
        acquisitionTick(bench.recorder, *bench.link, true);
        if (bench.recorder.writeIndex >= bench.recorder.memorySize) bench.recorder.writeIndex = 1;
    }
}
BENCHMARK(BM_SerialTickMeterNotReady)->Unit(benchmark::kMicrosecond);

// The tick's arithmetic alone, without a link.
void BM_TickArithmetic(benchmark::State& state) {
    orvo::RecorderState recorder;
    recorder.createRecordArrays();
    AcquiredFrame frame;
    frame.currentValid = frame.temperatureValid = true;
    frame.currentBits = 0x0ABCDEF1;
    frame.temperatureBits = 16'000'000;
    HeadroomTimer timer(state);
    for (auto _ : state) {
        processFrame(recorder, &frame, SerialMeterLink::kSerialTemperatureOffsetC, true);
        if (recorder.writeIndex >= recorder.memorySize) recorder.writeIndex = 1;
        frame.currentBits ^= 0x155;
    }
    benchmark::DoNotOptimize(recorder.liveCurrent);
}
BENCHMARK(BM_TickArithmetic);

// The switch-on pause (10000 passes copying a one-character text), for scale.
void BM_SwitchOnPause(benchmark::State& state) {
    HeadroomTimer timer(state);
    for (auto _ : state) switchOnPause();
}
BENCHMARK(BM_SwitchOnPause)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
