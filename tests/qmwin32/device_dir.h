// A private device directory for one test, and a device in it that accepts connections and
// counts what it receives but never answers: enough to open a unit and prove that a call sent
// nothing, or to keep a caller inside an exchange for as long as the test likes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qmusb_device.h"

namespace qmtest {

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/qmwin32-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Points the library at `dir` for this process and the processes it starts.
inline void useDeviceDir(const std::string& dir) {
    setenv(QMUSB_DEVICE_DIR_ENV, dir.c_str(), 1);
}

class SilentDevice {
  public:
    SilentDevice(const std::string& dir, unsigned unit) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/QMUSB-" + std::to_string(unit);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentDevice() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        for (int fd : clients_) close(fd);
    }
    // Bytes received on all connections so far.
    long received() const { return received_; }

  private:
    void serve() {
        std::vector<std::thread> readers;
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0 || stop_) {
                if (fd >= 0) close(fd);
                break;
            }
            clients_.push_back(fd);
            readers.emplace_back([this, fd] {
                char buf[4096];
                for (;;) {
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    received_ += n;
                }
            });
        }
        for (int fd : clients_) shutdown(fd, SHUT_RDWR);
        for (auto& t : readers) t.join();
    }

    int listener_ = -1;
    std::thread thread_;
    std::vector<int> clients_;
    std::atomic<long> received_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace qmtest
