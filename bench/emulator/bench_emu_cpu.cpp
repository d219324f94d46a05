// Speed of the emulator's 8051 core against SDCC's simulator (ucsim's s51) on the same program,
// in the same run, and against the real chip's 6 million machine cycles a second.
//
// Run with one command (from the source tree, with a configured build directory <build>):
//
//     cmake --build <build> --target bench_emu_cpu && <build>/bin/bench_emu_cpu
//
// Optional argument: another Intel HEX program for the plain 8051 that, like bench51.c, writes
// 's' to xdata 0xFFFF (s51's stop command) and then jumps to itself (our stop).
//
// Figures: s51's instruction count ("Inst=") and its own simulation time ("Host usage") from its
// `state` report; our instructions per second on the classic core (the same program, so the
// counts agree) and machine cycles per second on the 4-clock AN21xx core.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cpu/cpu8051.h"
#include "cpu/intel_hex.h"

namespace {

using orvo::emu::Cpu8051;
using orvo::emu::CpuVariant;
using orvo::emu::StopReason;
using Clock = std::chrono::steady_clock;

constexpr double kRealChipCyclesPerSecond = 6e6;  // 24 MHz / 4 clocks per cycle
constexpr double kMinimumSeconds = 1.0;           // repeat our runs at least this long

struct OurRun {
    uint64_t instructions = 0;
    uint64_t cycles = 0;
    double seconds = 0;  // per run, best of the repetitions
    std::vector<uint8_t> result;
};

OurRun runOurs(const orvo::emu::HexImage& image, CpuVariant variant) {
    OurRun best;
    best.seconds = 1e300;
    double total = 0;
    int runs = 0;
    while (total < kMinimumSeconds || runs < 3) {
        Cpu8051 cpu(variant);
        for (const auto& segment : image.segments)
            cpu.loadCode(static_cast<uint16_t>(segment.address), segment.bytes);
        const auto start = Clock::now();
        const StopReason reason = cpu.run(std::numeric_limits<uint64_t>::max());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (reason != StopReason::SelfJump) {
            std::fprintf(stderr, "bench_emu_cpu: the program did not stop itself on our core\n");
            std::exit(1);
        }
        total += seconds;
        ++runs;
        if (seconds < best.seconds) {
            best.seconds = seconds;
            best.instructions = cpu.instructions();
            best.cycles = cpu.cycles();
            best.result.assign(cpu.xdata() + 0xFFF0, cpu.xdata() + 0xFFF4);
        }
    }
    return best;
}

struct S51Run {
    bool ran = false;
    uint64_t instructions = 0;
    double hostSeconds = 0;  // s51's own simulation time
    double wallSeconds = 0;  // the whole process, start-up included
    std::vector<uint8_t> result;
    std::string output;
};

// Runs s51 without a shell (the program path goes in as one argument) and collects its output.
S51Run runS51(const std::string& hexPath) {
    S51Run run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return run;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        const char* argv[] = {"s51",
                              "-t",
                              "8051",
                              "-I",
                              "if=xram[0xffff]",
                              "-e",
                              "run",
                              "-e",
                              "state",
                              "-e",
                              "dump xram 0xfff0 0xfff3",
                              "-e",
                              "quit",
                              hexPath.c_str(),
                              nullptr};
        ::execvp("s51", const_cast<char* const*>(argv));
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return run;

    std::smatch m;
    if (std::regex_search(run.output, m, std::regex(R"(Inst= *([0-9]+))")))
        run.instructions = std::stoull(m[1]);
    if (std::regex_search(run.output, m, std::regex(R"(Host usage: *([0-9.eE+-]+) sec)")))
        run.hostSeconds = std::stod(m[1]);
    if (std::regex_search(
            run.output, m,
            std::regex(R"(0xfff0 +([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}))")))
        for (int i = 1; i <= 4; ++i)
            run.result.push_back(static_cast<uint8_t>(std::stoul(m[i], nullptr, 16)));
    run.ran = run.instructions > 0 && run.hostSeconds > 0;
    return run;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : ORVO_BENCH51_HEX;
    orvo::emu::HexImage image;
    std::string error;
    if (!orvo::emu::readIntelHexFile(path, image, error)) {
        std::fprintf(stderr, "bench_emu_cpu: %s\n", error.c_str());
        return 2;
    }
    std::printf("program: %s\n", path.c_str());

    const S51Run s51 = runS51(path);
    const OurRun classic = runOurs(image, CpuVariant::Classic8051);
    const OurRun an21xx = runOurs(image, CpuVariant::An21xx);

    const double oursIps = static_cast<double>(classic.instructions) / classic.seconds;
    std::printf(
        "ours, classic 8051 core : %12llu instructions in %.4f s = %7.1f M instructions/s\n",
        static_cast<unsigned long long>(classic.instructions), classic.seconds, oursIps / 1e6);
    if (s51.ran) {
        const double s51Ips = static_cast<double>(s51.instructions) / s51.hostSeconds;
        std::printf(
            "s51 (ucsim)             : %12llu instructions in %.4f s = %7.1f M instructions/s"
            " (its own simulation time; %.3f s wall with start-up)\n",
            static_cast<unsigned long long>(s51.instructions), s51.hostSeconds, s51Ips / 1e6,
            s51.wallSeconds);
        std::printf("ratio ours / s51        : %7.1f x   (goal: at least 10 x)\n",
                    oursIps / s51Ips);
        if (s51.instructions + 1 != classic.instructions &&
            s51.instructions != classic.instructions)
            std::printf("note: instruction counts differ (s51 %llu, ours %llu)\n",
                        static_cast<unsigned long long>(s51.instructions),
                        static_cast<unsigned long long>(classic.instructions));
        if (s51.result != classic.result)
            std::printf("WARNING: results differ: s51 %s, ours %s\n", hex(s51.result).c_str(),
                        hex(classic.result).c_str());
        else
            std::printf("results agree           : %s\n", hex(classic.result).c_str());
    } else {
        std::printf("s51 (ucsim)             : did not run (is sdcc-ucsim installed?)\n%s\n",
                    s51.output.c_str());
    }
    const double cyclesPerSecond = static_cast<double>(an21xx.cycles) / an21xx.seconds;
    std::printf(
        "ours, AN21xx core       : %12llu machine cycles in %.4f s = %7.1f M cycles/s"
        " = %.1f x the real chip's 6 M cycles/s (goal: at least 20 x)\n",
        static_cast<unsigned long long>(an21xx.cycles), an21xx.seconds, cyclesPerSecond / 1e6,
        cyclesPerSecond / kRealChipCyclesPerSecond);
    return 0;
}
