// The real driver daemon kxqmusb as a separate process with emulated modules on a private device
// directory, stopped with SIGTERM at the end. It is ready once every module runs our firmware
// (its device descriptor names manufacturer string 1), which takes the download and the
// renumeration.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qmusb_device.h"

extern char** environ;

namespace qmtest {

// The device descriptor of QMUSB-unit in dir, straight from the socket; empty when there is none.
inline std::vector<std::uint8_t> deviceDescriptor(const std::string& dir, int unit) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A device caught in its renumeration may never answer: ask again rather than wait for it.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    (dir + "/QMUSB-" + std::to_string(unit)).copy(a.sun_path, sizeof a.sun_path - 1);
    std::vector<std::uint8_t> data;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        QmusbRequestHead head{QMUSB_FRAME_MAGIC, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, 0, 100};
        QmusbReplyHead reply{};
        if (send(fd, &head, sizeof head, MSG_NOSIGNAL) == sizeof head &&
            recv(fd, &reply, sizeof reply, MSG_WAITALL) == sizeof reply &&
            reply.status == QMUSB_STATUS_SUCCESS && reply.dataLength <= 100) {
            data.resize(reply.dataLength);
            if (recv(fd, data.data(), data.size(), MSG_WAITALL) !=
                static_cast<ssize_t>(data.size()))
                data.clear();
        }
    }
    close(fd);
    return data;
}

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
            for (int unit = 1; unit <= modules; ++unit) {
                const auto d = deviceDescriptor(dir_, unit);
                if (d.size() >= 18 && d[14] == 1) ++running;
            }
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
