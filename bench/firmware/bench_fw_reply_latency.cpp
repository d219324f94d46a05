// Firmware reply latency in emulated machine cycles: from a command packet's arrival on
// endpoint 0x02 (the cycle the chip acknowledges it) to the cycle the firmware arms the reply on
// endpoint 0x82 (IN2BC written, IN2 busy). The figure of interest is the recorder's 32-word read
// block against one USB frame (1 ms = 6000 cycles); the one-byte user-port read is the baseline:
// the shortest path through interrupt, main loop and dispatch.
//
// Each command is measured many times, with a varying pause before it, so that the packet meets
// the main loop at different points.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "cpu/cpu8051.h"
#include "ezusb/ezusb.h"
#include "fw_host.h"

using namespace orvo::fwtest;
namespace ezreg = orvo::emu::ezreg;

namespace {

constexpr int kRuns = 200;
constexpr std::uint64_t kFrameCycles = 6000;

struct Stats {
    std::uint64_t min = 0, median = 0, max = 0;
};

Stats stats(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Cycles from the command's acceptance to its reply being armed; 0 when no reply came.
std::uint64_t measure(EmulatedModule& m, const std::vector<std::uint8_t>& command,
                      std::size_t replyLength) {
    orvo::emu::Cpu8051& cpu = m.cpu();
    orvo::emu::EzUsb& chip = m.chip();
    if (!send(m, command)) return 0;
    const std::uint64_t arrived = cpu.cycles();
    std::uint64_t armed = 0;
    // Called before each instruction: the first time IN2 is busy, the instruction before has
    // just armed it.
    cpu.setTraceHook([&](orvo::emu::Cpu8051& c, std::uint16_t) {
        if (armed == 0 && (chip.peek(ezreg::inCs(2)) & ezreg::kEpBusy)) armed = c.cycles();
    });
    m.runUntil([&] { return armed != 0; }, 10);
    cpu.setTraceHook(nullptr);
    const TransferResult reply = receive(m, replyLength);
    if (!reply.ok() || reply.data.size() != replyLength || armed == 0) return 0;
    return armed - arrived;
}

}  // namespace

int main() {
    orvo::emu::ModuleSettings settings;
    settings.eeprom50Contents = {0xB0, 0x11, 0x47, 0x15, 0x08, 0x03, 0x00, 'S', 0};
    EmulatedModule m(settings);
    bool frameReady = false;
    m.setFrameSource([&] { return frameReady; },
                     [&] {
                         frameReady = false;
                         return orvo::meter::MeterFrame{true, true, false, 0x0ABCDEF1u, 0x123456u};
                     });
    if (!startFirmware(m)) {
        std::fprintf(stderr, "the firmware did not come up on the emulated module\n");
        return 1;
    }

    std::mt19937 random(7);
    std::vector<std::uint64_t> block, usr;
    for (int i = 0; i < kRuns; ++i) {
        m.runCycles(random() % 400);
        frameReady = true;
        const std::uint64_t b = measure(m, {QM_CMD_READ_BLOCK, 0, 0, 32, 0}, 64);
        m.runCycles(random() % 400);
        const std::uint64_t u = measure(m, {QM_CMD_USR_READ}, 1);
        if (b == 0 || u == 0) {
            std::fprintf(stderr, "run %d: a reply did not come\n", i);
            return 1;
        }
        block.push_back(b);
        usr.push_back(u);
    }

    const Stats sb = stats(block), su = stats(usr);
    std::printf("firmware reply latency, machine cycles (6000 = one 1 ms USB frame), %d runs\n",
                kRuns);
    std::printf("  %-34s min %5llu  median %5llu  max %5llu\n",
                "read block, 32 words (0xC3):", (unsigned long long)sb.min,
                (unsigned long long)sb.median, (unsigned long long)sb.max);
    std::printf("  %-34s min %5llu  median %5llu  max %5llu\n",
                "baseline: user-port read (0xC9):", (unsigned long long)su.min,
                (unsigned long long)su.median, (unsigned long long)su.max);
    std::printf("  read block / USB frame: median %.3f, max %.3f (%.1f us)\n",
                double(sb.median) / kFrameCycles, double(sb.max) / kFrameCycles,
                double(sb.max) / 6.0);
    std::printf("  read block / user-port read baseline: median %.2f\n",
                double(sb.median) / double(su.median));
    return sb.max < kFrameCycles ? 0 : 2;
}
