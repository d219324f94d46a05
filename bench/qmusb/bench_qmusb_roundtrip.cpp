// One command exchange of the recorder's acquisition tick: the 0xC3 read-block packet for 32
// words, then its 64-byte reply. Measured (1) through the daemon: a client in this process, the
// socket, kxqmusb --emulate 1 in its own process, the driver and the emulated module; and (2) in
// process on an emulated module alone, with the same firmware and the same free-running
// emulation. The difference is what the daemon and the socket cost. The goal: the whole round
// trip under 0.5 ms, well inside the 1 ms USB frame a real module answers in.
//
// Run without arguments; prints microseconds per exchange and the ratio to the goal.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fw_host.h"
#include "qm_protocol.h"
#include "qmusb_client.h"
#include "qmusb_device.h"

using namespace std::chrono;
using orvo::qmusbtest::Client;
using orvo::qmusbtest::Reply;
using orvo::qmusbtest::waitForFirmware;

namespace {

constexpr int kWarmup = 200;
constexpr int kRounds = 5;
constexpr int kExchanges = 2000;
const std::vector<std::uint8_t> kReadBlock{QM_CMD_READ_BLOCK, 0, 0, 32, 0};

// Median over rounds of the mean time per exchange, in microseconds.
template <class Exchange>
double measure(Exchange exchange) {
    for (int i = 0; i < kWarmup; ++i)
        if (!exchange()) return -1;
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        auto start = steady_clock::now();
        for (int i = 0; i < kExchanges; ++i)
            if (!exchange()) return -1;
        rounds.push_back(duration<double, std::micro>(steady_clock::now() - start).count() /
                         kExchanges);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

double inProcess() {
    orvo::emu::EmulatedModule m;
    if (!orvo::fwtest::startFirmware(m)) return -1;
    return measure([&] {
        if (!m.bulkOut(QM_EP_COMMAND_OUT, kReadBlock).ok()) return false;
        return m.bulkIn(QM_EP_REPLY_IN, 64).length == 64;
    });
}

double throughDaemon() {
    char pattern[] = "/tmp/qmusb-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return -1;
    const std::string tmp = pattern, dir = tmp + "/dev";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(QMUSB_DEVICE_DIR_ENV, dir.c_str(), 1);
        ::freopen("/dev/null", "w", stderr);
        ::execl(KXQMUSB_PATH, KXQMUSB_PATH, "--emulate", "1", "--free-running", nullptr);
        ::_exit(127);
    }
    double result = -1;
    Client c;
    if (waitForFirmware(dir + "/QMUSB-1", seconds(30)) && c.connect(dir + "/QMUSB-1")) {
        result = measure([&] {
            Reply w = c.call(QMUSB_IOCTL_BULK_WRITE, {1}, 5, kReadBlock);
            if (!w.ok || w.information != 5) return false;
            Reply r = c.call(QMUSB_IOCTL_BULK_READ, {0}, 64);
            return r.ok && r.information == 64;
        });
    }
    c.close();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(tmp);
    return result;
}

}  // namespace

int main() {
    const double local = inProcess();
    const double daemon = throughDaemon();
    if (local < 0 || daemon < 0) {
        std::fprintf(stderr,
                     "bench_qmusb_roundtrip: an exchange failed (in process %s, daemon %s)\n",
                     local < 0 ? "failed" : "ok", daemon < 0 ? "failed" : "ok");
        return 1;
    }
    std::printf("in-process exchange on the emulated module (0xC3 + 64-byte reply): %.1f us\n",
                local);
    std::printf("round trip through the daemon's socket (the same exchange): %.1f us\n", daemon);
    std::printf("cost of the daemon and the socket: %.1f us per exchange\n", daemon - local);
    std::printf("daemon round trip / 500 us: %.3f (goal: at most 1)\n", daemon / 500.0);
    return 0;
}
