// emu51: runs an 8051 program (Intel HEX) on the emulator's core.
//
//   emu51 [--ezusb] [--max-instructions N] program.hex
//
// The serial port (SBUF, modes 1-3 with their baud clock) is connected to standard output and
// standard input. The program runs until it jumps to its own address (SJMP $ and the like) or
// the instruction limit is reached; the instruction and machine-cycle counts go to standard
// error at the end.
//
// --ezusb loads the program into the EZ-USB (AN21xx) model the way a host does (vendor request
// 0xA0 into the on-chip RAM, then CPUCS released) and runs it on the 4-clock core there;
// without it the program runs on a plain 12-clock 8051 with separate code and data memories.
//
// Exit status: 0 the program stopped itself, 2 usage or load error, 3 instruction limit
// reached, 4 the core went idle or into reset with nothing left that could wake it.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cpu8051.h"
#include "cpu/intel_hex.h"
#ifdef ORVO_EMU51_EZUSB
#include "ezusb/ezusb.h"
#endif

namespace {

using orvo::emu::Cpu8051;
using orvo::emu::CpuVariant;
using orvo::emu::StopReason;

constexpr int kExitStopped = 0;
constexpr int kExitUsage = 2;
constexpr int kExitLimit = 3;
constexpr int kExitStuck = 4;

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
// Instructions per slice: between slices the EZ-USB block catches up with its own timing.
constexpr uint64_t kSliceInstructions = 100000;
// Time allowed for the last byte to leave the serial port after the program stopped (a frame
// at 300 baud on a 12 MHz classic core is about 33,000 cycles).
constexpr uint64_t kDrainCycles = 1'000'000;

void usage(std::FILE* out) {
    std::fputs(
        "usage: emu51 [--ezusb] [--max-instructions N] program.hex\n"
        "  Runs an 8051 program; its serial port is standard input and output.\n"
        "  --ezusb                 load into the EZ-USB (AN21xx) model, 4-clock core\n"
        "  --max-instructions N    stop after N instructions (exit status 3)\n"
        "Exit status: 0 stopped itself, 2 usage or load error, 3 limit reached, 4 stuck.\n",
        out);
}

// Standard input as the serial receiver: a byte when one is ready, never blocking the core.
class StdinSource {
  public:
    int next() {
        if (closed_) return -1;
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) return -1;
        unsigned char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) return byte;
        closed_ = true;  // end of input (or an error): nothing more will come
        return -1;
    }

  private:
    bool closed_ = false;
};

struct Options {
    bool ezusb = false;
    uint64_t maxInstructions = kNoLimit;
    std::string path;
};

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(kExitStopped);
        } else if (arg == "--ezusb") {
            options.ezusb = true;
        } else if (arg == "--max-instructions" || arg.starts_with("--max-instructions=")) {
            std::string_view value;
            if (arg == "--max-instructions") {
                if (++i >= argc) {
                    std::fputs("emu51: --max-instructions needs a number\n", stderr);
                    return false;
                }
                value = argv[i];
            } else {
                value = arg.substr(std::strlen("--max-instructions="));
            }
            uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
                std::fprintf(stderr, "emu51: not a positive instruction count: %.*s\n",
                             static_cast<int>(value.size()), value.data());
                return false;
            }
            options.maxInstructions = n;
        } else if (arg.starts_with("-") && arg.size() > 1) {
            std::fprintf(stderr, "emu51: unknown option %s\n", argv[i]);
            return false;
        } else if (options.path.empty()) {
            options.path = argv[i];
        } else {
            std::fputs("emu51: only one program file\n", stderr);
            return false;
        }
    }
    if (options.path.empty()) {
        std::fputs("emu51: no program file given\n", stderr);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) {
        usage(stderr);
        return kExitUsage;
    }
    orvo::emu::HexImage image;
    std::string error;
    if (!orvo::emu::readIntelHexFile(options.path, image, error)) {
        std::fprintf(stderr, "emu51: %s\n", error.c_str());
        return kExitUsage;
    }

    Cpu8051 cpu(options.ezusb ? CpuVariant::An21xx : CpuVariant::Classic8051);
#ifdef ORVO_EMU51_EZUSB
    std::unique_ptr<orvo::emu::EzUsb> chip;
#endif
    if (options.ezusb) {
#ifdef ORVO_EMU51_EZUSB
        // The on-chip RAM (code and data in one) is all a host can load.
        constexpr uint32_t kChipRamEnd = 0x2000;
        for (const auto& segment : image.segments) {
            if (segment.address + segment.bytes.size() > kChipRamEnd) {
                std::fprintf(stderr,
                             "emu51: %s: data at 0x%04X..0x%04zX lies outside the chip's "
                             "8 KiB RAM\n",
                             options.path.c_str(), segment.address,
                             segment.address + segment.bytes.size() - 1);
                return kExitUsage;
            }
        }
        chip = std::make_unique<orvo::emu::EzUsb>(cpu, orvo::emu::EzUsb::Config{});
        chip->powerUp(0);
        // Download as a host does: vendor request 0xA0 in packets of 64 bytes, CPUCS last.
        auto download = [&](uint16_t address, const uint8_t* data, std::size_t length) {
            const std::array<uint8_t, 8> setup = {
                0x40, 0xA0, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                0x00, 0x00, static_cast<uint8_t>(length),  static_cast<uint8_t>(length >> 8)};
            bool ok = chip->setupToken(setup) == orvo::emu::Handshake::Ack;
            bool data1 = true;  // the data stage starts with DATA1 and alternates
            for (std::size_t off = 0; ok && off < length; off += 64, data1 = !data1)
                ok = chip->ep0Out(std::span<const uint8_t>(data + off,
                                                           std::min<std::size_t>(64, length - off)),
                                  data1) == orvo::emu::Handshake::Ack;
            return ok && chip->ep0Status() == orvo::emu::Handshake::Ack;
        };
        const uint8_t hold = 0x01, release = 0x00;
        bool loaded = download(0x7F92, &hold, 1);
        for (const auto& segment : image.segments)
            for (std::size_t off = 0; loaded && off < segment.bytes.size(); off += 1024)
                loaded = download(static_cast<uint16_t>(segment.address + off),
                                  segment.bytes.data() + off,
                                  std::min<std::size_t>(1024, segment.bytes.size() - off));
        if (!loaded || !download(0x7F92, &release, 1)) {
            std::fputs("emu51: the EZ-USB model refused the download\n", stderr);
            return kExitUsage;
        }
#else
        // Built without the EZ-USB block: its core alone, with the one code/data memory.
        cpu.setUnifiedMemory(true);
        for (const auto& segment : image.segments)
            cpu.loadCode(static_cast<uint16_t>(segment.address), segment.bytes);
#endif
    } else {
        for (const auto& segment : image.segments)
            cpu.loadCode(static_cast<uint16_t>(segment.address), segment.bytes);
    }

    const bool interactive = ::isatty(STDOUT_FILENO);
    cpu.setSerialSink([interactive](uint8_t byte) {
        std::fputc(byte, stdout);
        if (interactive) std::fflush(stdout);
    });
    StdinSource input;
    cpu.setSerialSource([&input] { return input.next(); });

    uint64_t remaining = options.maxInstructions;
    StopReason reason = StopReason::InstructionLimit;
    for (;;) {
        const uint64_t before = cpu.instructions();
        reason = cpu.run(std::min(remaining, kSliceInstructions));
        if (remaining != kNoLimit) remaining -= cpu.instructions() - before;
#ifdef ORVO_EMU51_EZUSB
        if (chip) {
            chip->update();
            // Asleep, but the block still has something scheduled that may wake the core.
            if (reason == StopReason::Idle && chip->nextEventCycle() != kNoLimit) {
                const uint64_t next = chip->nextEventCycle();
                cpu.runCycles(next > cpu.cycles() ? next - cpu.cycles() : 1);
                chip->update();
                continue;
            }
        }
#endif
        if (reason == StopReason::SelfJump || reason == StopReason::Idle ||
            reason == StopReason::HeldInReset)
            break;
        if (remaining == 0) {
            reason = StopReason::InstructionLimit;
            break;
        }
    }
    const uint64_t instructions = cpu.instructions();
    const uint64_t cycles = cpu.cycles();
    const uint16_t stopPc = cpu.pc();
    if (reason == StopReason::SelfJump) {
        // Let the last byte written to SBUF leave the port, as it would on the chip.
        cpu.setStopOnSelfJump(false);
        const uint64_t start = cpu.cycles();
        while (cpu.serialTransmitting() && cpu.cycles() - start < kDrainCycles) cpu.runCycles(64);
    }
    std::fflush(stdout);

    const char* how = "";
    int status = kExitStopped;
    switch (reason) {
        case StopReason::SelfJump:
            how = "program stopped itself";
            break;
        case StopReason::Idle:
            how = "core idle with nothing to wake it";
            status = kExitStuck;
            break;
        case StopReason::HeldInReset:
            how = "core held in reset";
            status = kExitStuck;
            break;
        default:
            how = "instruction limit reached";
            status = kExitLimit;
            break;
    }
    const double seconds = static_cast<double>(cycles) * cpu.secondsPerCycle();
    std::fprintf(stderr,
                 "emu51: %s at 0x%04X\n"
                 "emu51: %llu instructions, %llu machine cycles (%.6f s on the %s core)\n",
                 how, stopPc, static_cast<unsigned long long>(instructions),
                 static_cast<unsigned long long>(cycles), seconds,
                 options.ezusb ? "24 MHz AN21xx" : "12 MHz 8051");
    return status;
}
