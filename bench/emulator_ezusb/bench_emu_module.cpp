// Emulated milliseconds per wall-clock second of the module running the echo test program.
// Baseline: the same program on the bare core with the register block, run in one piece
// (BM_BareCoreAndBlock). The module's face slices time to watch the bus and to deliver frame
// starts; BM_ModuleIdle shows what that costs, BM_ModuleBulkEcho what a 64-byte round trip
// through the face costs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/cpu8051.h"
#include "cpu/intel_hex.h"
#include "ezusb/ezusb.h"
#include "module/emulated_module.h"

namespace {

using namespace orvo::emu;

constexpr uint64_t kCyclesPerMs = 6000;

std::string echoHex() {
    std::ifstream in(ORVO_ECHO_PROGRAM);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_BareCoreAndBlock(benchmark::State& state) {
    Cpu8051 cpu(CpuVariant::An21xx);
    cpu.setStopOnSelfJump(false);
    EzUsb chip(cpu, {});
    chip.powerUp(1);
    HexImage image;
    std::string error;
    if (!parseIntelHex(echoHex(), image, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (const auto& s : image.segments) cpu.loadCode(static_cast<uint16_t>(s.address), s.bytes);
    chip.poke(ezreg::CPUCS, 0);
    cpu.runCycles(10 * kCyclesPerMs);  // past the renumeration delay, into the main loop
    uint64_t instructions = cpu.instructions();
    for (auto _ : state) cpu.runCycles(kCyclesPerMs);
    state.SetItemsProcessed(state.iterations());  // items = emulated milliseconds
    state.counters["instructions_per_ms"] = static_cast<double>(cpu.instructions() - instructions) /
                                            static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareCoreAndBlock);

void startEcho(EmulatedModule& m, benchmark::State& state) {
    std::string error;
    if (!m.writeRam(0x7F92, {1}) || !m.loadIntelHex(echoHex(), &error) ||
        !m.writeRam(0x7F92, {0}) || !m.runUntil([&] { return m.attachCount() == 2; }, 100))
        state.SkipWithError(("echo program did not start: " + error).c_str());
}

void BM_ModuleIdle(benchmark::State& state) {
    EmulatedModule m;
    startEcho(m, state);
    uint64_t instructions = m.cpu().instructions();
    for (auto _ : state) m.runFor(1);
    state.SetItemsProcessed(state.iterations());
    state.counters["instructions_per_ms"] =
        static_cast<double>(m.cpu().instructions() - instructions) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_ModuleIdle);

void BM_ModuleBulkEcho(benchmark::State& state) {
    EmulatedModule m;
    startEcho(m, state);
    std::vector<uint8_t> packet(64, 0x5A);
    double startMs = m.emulatedMs();
    for (auto _ : state) {
        if (!m.bulkOut(0x02, packet).ok() || m.bulkIn(0x82, 64).data.size() != 64) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.counters["emulated_us_per_round_trip"] =
        (m.emulatedMs() - startMs) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ModuleBulkEcho);

}  // namespace

BENCHMARK_MAIN();
