// A tap on the device sockets: it stands between the clients and the real daemon, passes every
// frame through unchanged and keeps a log of the requests in the order the daemon receives them,
// so a test can say exactly what reached the module. A test may also hold a request back (to
// keep its client inside an exchange) or cut a reply short (a device that answers less than it
// was asked for).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qmusb_device.h"

namespace qmtest {

struct TapRequest {
    int connection;  // numbered from 1 in order of connection
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength;
    std::vector<std::uint8_t> sent;  // the data of a bulk write
    bool isCommandWrite() const { return code == QMUSB_IOCTL_BULK_WRITE; }
};

class FrameTap {
  public:
    // Serves `units` of `upstreamDir` in `tapDir`.
    FrameTap(const std::string& tapDir, const std::string& upstreamDir, int units)
        : upstream_(upstreamDir) {
        for (int unit = 1; unit <= units; ++unit) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = address(tapDir, unit);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            listen(fd, 32);
            listeners_.push_back(fd);
            acceptors_.emplace_back([this, fd, unit] { accept(fd, unit); });
        }
    }
    ~FrameTap() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            holding_ = false;
        }
        changed_.notify_all();
        for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
        for (auto& t : acceptors_) t.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : pumps_) t.join();
        for (int fd : open_) close(fd);
        for (int fd : listeners_) close(fd);
    }

    std::vector<TapRequest> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }
    int connections() const { return connections_; }

    // Requests that match are logged but held back until release(); the rest pass.
    void holdWhen(std::function<bool(const TapRequest&)> match) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdMatch_ = std::move(match);
        holding_ = true;
        held_ = 0;
    }
    // Waits until a request is being held.
    // False when nothing was held within the time: the test then fails instead of hanging.
    [[nodiscard]] bool waitHeld(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ > 0 || stopping_; }) && held_ > 0;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
            holdMatch_ = nullptr;
        }
        changed_.notify_all();
    }
    // Changes replies on their way back: gets the request and the reply's data (its length is
    // what the client will see as received).
    void editReplies(std::function<void(const TapRequest&, std::vector<std::uint8_t>&)> edit) {
        std::lock_guard<std::mutex> lock(mutex_);
        edit_ = std::move(edit);
    }

  private:
    static sockaddr_un address(const std::string& dir, int unit) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        (dir + "/QMUSB-" + std::to_string(unit)).copy(a.sun_path, sizeof a.sun_path - 1);
        return a;
    }
    static bool readAll(int fd, void* p, std::size_t n) {
        auto* b = static_cast<char*>(p);
        while (n > 0) {
            const ssize_t got = recv(fd, b, n, 0);
            if (got <= 0) return false;
            b += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    static bool writeAll(int fd, const void* p, std::size_t n) {
        auto* b = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t put = send(fd, b, n, MSG_NOSIGNAL);
            if (put <= 0) return false;
            b += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    }

    void accept(int listener, int unit) {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int device = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = address(upstream_, unit);
            if (connect(device, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                close(device);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                close(client);
                close(device);
                return;
            }
            open_.push_back(client);
            open_.push_back(device);
            const int id = ++connections_;
            pumps_.emplace_back([this, client, device, id] { pump(client, device, id); });
        }
    }

    void pump(int client, int device, int id) {
        for (;;) {
            QmusbRequestHead head{};
            if (!readAll(client, &head, sizeof head)) break;
            if (head.inputLength > QMUSB_MAX_INPUT_LENGTH ||
                head.outputLength > QMUSB_MAX_OUTPUT_LENGTH)
                break;
            TapRequest r{id,
                         head.ioControlCode,
                         std::vector<std::uint8_t>(head.inputLength),
                         head.outputLength,
                         {}};
            if (!readAll(client, r.input.data(), r.input.size())) break;
            std::vector<std::uint8_t> out;
            const bool bulk = head.ioControlCode == QMUSB_IOCTL_BULK_READ ||
                              head.ioControlCode == QMUSB_IOCTL_BULK_WRITE;
            if (bulk) {
                out.resize(head.outputLength);
                if (!readAll(client, out.data(), out.size())) break;
                if (head.ioControlCode == QMUSB_IOCTL_BULK_WRITE) r.sent = out;
            }
            std::function<void(const TapRequest&, std::vector<std::uint8_t>&)> edit;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                log_.push_back(r);
                if (holding_ && holdMatch_ && holdMatch_(r)) {
                    ++held_;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return !holding_ || stopping_; });
                }
                if (stopping_) break;
                edit = edit_;
            }
            if (!writeAll(device, &head, sizeof head) ||
                !writeAll(device, r.input.data(), r.input.size()) ||
                (bulk && !writeAll(device, out.data(), out.size())))
                break;
            QmusbReplyHead reply{};
            if (!readAll(device, &reply, sizeof reply)) break;
            std::vector<std::uint8_t> data(reply.dataLength);
            if (!readAll(device, data.data(), data.size())) break;
            if (edit) {
                edit(r, data);
                if (reply.information > data.size() && r.code != QMUSB_IOCTL_BULK_WRITE)
                    reply.information = static_cast<std::uint32_t>(data.size());
                reply.dataLength = static_cast<std::uint32_t>(data.size());
            }
            if (!writeAll(client, &reply, sizeof reply) ||
                !writeAll(client, data.data(), data.size()))
                break;
        }
        shutdown(client, SHUT_RDWR);
        shutdown(device, SHUT_RDWR);
    }

    std::string upstream_;
    std::vector<int> listeners_;
    std::vector<std::thread> acceptors_;
    std::vector<std::thread> pumps_;
    std::vector<int> open_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TapRequest> log_;
    std::function<bool(const TapRequest&)> holdMatch_;
    std::function<void(const TapRequest&, std::vector<std::uint8_t>&)> edit_;
    bool holding_ = false;
    bool stopping_ = false;
    int held_ = 0;
    std::atomic<int> connections_{0};
};

}  // namespace qmtest
