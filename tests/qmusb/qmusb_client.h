// A minimal client of the device sockets for tests and benchmarks: connect, one request frame,
// one reply frame, exactly as qmusb_device.h lays them out.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qmusb_device.h"

namespace orvo::qmusbtest {

struct Reply {
    bool ok = false;  // a whole reply frame came back
    std::uint32_t status = 0;
    std::uint32_t information = 0;
    std::vector<std::uint8_t> data;
};

class Client {
  public:
    Client() = default;
    explicit Client(const std::string& path) { connect(path); }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(const std::string& path) {
        close();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return false;
        }
        return true;
    }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends raw bytes (for malformed frames).
    bool sendRaw(const void* bytes, std::size_t size) {
        auto* p = static_cast<const char*>(bytes);
        while (size) {
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool sendRequest(std::uint32_t code, const std::vector<std::uint8_t>& input,
                     std::uint32_t outLength, const std::vector<std::uint8_t>& outData = {}) {
        QmusbRequestHead h{QMUSB_FRAME_MAGIC, code, static_cast<std::uint32_t>(input.size()),
                           outLength};
        std::vector<std::uint8_t> frame(sizeof h);
        std::memcpy(frame.data(), &h, sizeof h);
        frame.insert(frame.end(), input.begin(), input.end());
        if (code == QMUSB_IOCTL_BULK_READ || code == QMUSB_IOCTL_BULK_WRITE) {
            std::vector<std::uint8_t> out = outData;
            out.resize(outLength);
            frame.insert(frame.end(), out.begin(), out.end());
        }
        return sendRaw(frame.data(), frame.size());
    }

    // Waits for one reply; timeoutMs < 0 waits for ever.
    Reply readReply(int timeoutMs = -1) {
        Reply r;
        QmusbReplyHead h;
        if (!readExact(&h, sizeof h, timeoutMs) || h.magic != QMUSB_FRAME_MAGIC) return r;
        r.data.resize(h.dataLength);
        if (h.dataLength && !readExact(r.data.data(), h.dataLength, timeoutMs)) return r;
        r.ok = true;
        r.status = h.status;
        r.information = h.information;
        return r;
    }

    Reply call(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outLength,
               const std::vector<std::uint8_t>& outData = {}) {
        if (!sendRequest(code, input, outLength, outData)) return {};
        return readReply();
    }

    // True when the daemon has closed the connection (within timeoutMs).
    bool closedByPeer(int timeoutMs) {
        char c;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
    }

  private:
    bool readExact(void* buffer, std::size_t size, int timeoutMs) {
        auto* p = static_cast<char*>(buffer);
        while (size) {
            if (timeoutMs >= 0) {
                pollfd pf{fd_, POLLIN, 0};
                if (::poll(&pf, 1, timeoutMs) <= 0) return false;
            }
            ssize_t n = ::recv(fd_, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
};

// True when the socket at `path` belongs to a module running our firmware: its device descriptor
// names manufacturer string 1. Before that the socket may be the boot device's, which goes away
// at renumeration and may never answer, so the reply is awaited for 2 s only.
inline bool firmwareRuns(const std::string& path) {
    Client c;
    if (!c.connect(path) || !c.sendRequest(QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18)) return false;
    const Reply d = c.readReply(2000);
    return d.ok && d.information == 18 && d.data.size() >= 18 && d.data[14] == 1;
}

// Asks every `interval` until the firmware runs behind `path`; false when `limit` passes first.
inline bool waitForFirmware(const std::string& path, std::chrono::milliseconds limit,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (firmwareRuns(path)) return true;
        std::this_thread::sleep_for(interval);
    }
    return false;
}

// One command exchange as the library makes it: the packet out on pipe 1, the reply in on pipe 0.
inline Reply exchange(Client& c, std::vector<std::uint8_t> packet, std::uint32_t replyLength) {
    Reply w =
        c.call(QMUSB_IOCTL_BULK_WRITE, {1}, static_cast<std::uint32_t>(packet.size()), packet);
    if (!w.ok || w.status != QMUSB_STATUS_SUCCESS) return w;
    return c.call(QMUSB_IOCTL_BULK_READ, {0}, replyLength);
}

}  // namespace orvo::qmusbtest
