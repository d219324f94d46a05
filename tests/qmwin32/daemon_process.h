// The real driver daemon kxqmusb as a separate process with emulated modules on a private device
// directory, stopped with SIGTERM at the end. It is ready once every module runs our firmware
// (its device descriptor names manufacturer string 1), which takes the download and the
// renumeration.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qmusb_client.h"
#include "qmusb_device.h"

extern char** environ;

namespace qmtest {

class DaemonProcess {
  public:
    // `freeRunning`: emulated time races ahead (tests); otherwise it keeps the wall clock.
    DaemonProcess(const std::string& dir, int modules, bool freeRunning = true) : dir_(dir) {
        setenv(QMUSB_DEVICE_DIR_ENV, dir.c_str(), 1);
        const std::string n = std::to_string(modules);
        std::vector<const char*> argv = {KXQMUSB_PATH, "--emulate", n.c_str()};
        if (freeRunning) argv.push_back("--free-running");
        argv.push_back(nullptr);
        posix_spawn(&pid_, KXQMUSB_PATH, nullptr, nullptr, const_cast<char**>(argv.data()),
                    environ);
        ready_ = waitReady(modules);
    }
    ~DaemonProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

  private:
    bool waitReady(int modules) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int running = 0;
            for (int unit = 1; unit <= modules; ++unit)
                if (orvo::qmusbtest::firmwareRuns(dir_ + "/QMUSB-" + std::to_string(unit)))
                    ++running;
            if (running == modules) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_;
    pid_t pid_ = 0;
    bool ready_ = false;
};

}  // namespace qmtest
