// What a lab's misbehaving clients cost the others, against the real daemon process with one
// emulated module keeping wall-clock time:
//   - the time from a client going away in the middle of an exchange (its reply unread, or its
//     reply read cut off) to the next client's first good exchange, worst of the trials, against
//     1 s;
//   - the daemon's resident memory with 200 connections announcing the largest writes allowed
//     (and 1 MiB ones, refused) against its idle value.
// Run without arguments; it prints one line per figure.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qm_protocol.h"
#include "qmusb_client.h"
#include "qmusb_device.h"

namespace {

using namespace orvo::qmusbtest;
using Clock = std::chrono::steady_clock;

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A fresh client's read of word 100: true when its reply is the 2 bytes of that word.
bool goodExchange(const std::string& path) {
    Client c(path);
    if (!c.connected() || !c.sendRequest(QMUSB_IOCTL_BULK_WRITE, {1}, 2, {QM_CMD_READ_WORD, 100}) ||
        !c.readReply(20000).ok || !c.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 64))
        return false;
    const Reply r = c.readReply(20000);
    return r.ok && r.status == QMUSB_STATUS_SUCCESS && r.information == 2;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/qmusb-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string tmp = pattern, dir = tmp + "/dev", unit = dir + "/QMUSB-1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(QMUSB_DEVICE_DIR_ENV, dir.c_str(), 1);
        ::freopen("/dev/null", "w", stderr);
        ::execl(KXQMUSB_PATH, KXQMUSB_PATH, "--emulate", "1", nullptr);
        ::_exit(127);
    }
    int status = 1;
    if (waitForFirmware(unit, std::chrono::seconds(30))) {
        // Each trial leaves the module with an unread calibration record, or with a 2048-word
        // block reply whose read was cut off by the client's end.
        double worst = 0, total = 0;
        int trials = 0, failed = 0;
        for (int i = 0; i < 20; ++i) {
            Clock::time_point gone;
            {
                Client leaver(unit);
                if (i % 2 == 0) {
                    leaver.call(QMUSB_IOCTL_BULK_WRITE, {1}, 2,
                                {QM_CMD_READ_RECORD, QM_RECORD_CALIBRATION});
                } else {
                    leaver.call(QMUSB_IOCTL_BULK_WRITE, {1}, 5, {QM_CMD_READ_BLOCK, 64, 0, 0, 8});
                    leaver.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 4096);
                }
                gone = Clock::now();
            }
            const bool good = goodExchange(unit);
            const double took = std::chrono::duration<double>(Clock::now() - gone).count();
            if (!good) ++failed;
            worst = std::max(worst, took);
            total += took;
            ++trials;
        }
        std::printf(
            "next client's good exchange after one went away mid-exchange: mean %.3f s, "
            "%d of %d failed\n",
            total / trials, failed, trials);
        std::printf(
            "next client after a client died mid-exchange, worst of %d, seconds: %.3f "
            "(goal: at most 1)\n",
            trials, worst);

        const long idle = rssKb(pid);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<Client>(unit));
            const std::uint32_t announced = i % 2 ? (1u << 20) : QMUSB_MAX_OUTPUT_LENGTH;
            const QmusbRequestHead h{QMUSB_FRAME_MAGIC, QMUSB_IOCTL_BULK_WRITE, 1, announced};
            const std::uint8_t pipe = 1;
            clients.back()->sendRaw(&h, sizeof h);
            clients.back()->sendRaw(&pipe, 1);
        }
        ::usleep(300000);
        const long busy = rssKb(pid);
        std::printf(
            "daemon memory at 200 connections announcing writes against idle (%ld kB / "
            "%ld kB): %.2f (goal: at most 2)\n",
            busy, idle, double(busy) / double(idle));
        status = failed ? 1 : 0;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(tmp);
    return status;
}
