#include "device_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "qmusb_device.h"

namespace qmwin32 {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out or error, and
// when a signal that the program catches arrives meanwhile: a program stopping on SIGINT or
// SIGTERM must not sit out the rest of the bound inside a call, so the request is given up (and
// its connection replaced) as if its time had run out.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n > 0) return true;
        if (n < 0) return false;
    }
}

enum class Io { Done, Failed, TimedOut };

// Sends every byte of the vector; a peer that went away gives Failed, not SIGPIPE.
Io sendAll(int fd, iovec* iov, int count, Clock::time_point deadline) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
            if (!waitReady(fd, POLLOUT, deadline)) return Io::TimedOut;
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return Io::Done;
}

Io receiveAll(int fd, void* buffer, std::size_t length, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = recv(fd, p, length, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLIN, deadline)) return Io::TimedOut;
            continue;
        }
        if (got <= 0) return Io::Failed;
        p += got;
        length -= static_cast<std::size_t>(got);
    }
    return Io::Done;
}

bool isBulk(std::uint32_t code) {
    return code == QMUSB_IOCTL_BULK_READ || code == QMUSB_IOCTL_BULK_WRITE;
}

// Connects without ever waiting long: a daemon whose queue of new connections is full (it is
// stopped, or swamped) makes connect fail with EAGAIN at once, and it is tried again until the
// request bound has passed.
int connectTo(const sockaddr_un& address) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || Clock::now() >= deadline) break;
        const timespec pause{0, 10 * 1000000L};
        if (nanosleep(&pause, nullptr) != 0) break;  // a caught signal: give up, as above
    }
    const int cause = errno;  // callers tell a refused permission from a missing device
    close(fd);
    errno = cause;
    return -1;
}

bool broken(int fd) {
    shutdown(fd, SHUT_RDWR);
    return false;
}

// A request whose reply did not come in time: its reply may still come, and would be taken as
// the answer to the next request. The connection is replaced by a new one to the same device
// under the same descriptor, so the unit stays open and its next call starts clean; closing the
// old one tells the daemon that the exchange was given up, and the daemon brings the module back
// in step before it serves anyone else.
bool givenUp(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || address.sun_path[0] == 0)
        return broken(fd);
    const int fresh = connectTo(address);
    if (fresh < 0) return broken(fd);
    const bool replaced = dup3(fresh, fd, O_CLOEXEC) == fd;
    close(fresh);
    return replaced ? false : broken(fd);
}

}  // namespace

int openDevice(unsigned unit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (qmusb_device_path(unit, address.sun_path, sizeof address.sun_path) != 0) return -1;
    return connectTo(address);
}

void closeDevice(int fd) {
    if (fd < 0) return;
    // Shut down first: a request another thread still waits in then ends at once instead of
    // waiting out its bound (close alone does not wake a poll on the descriptor).
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

bool deviceIoControl(int fd, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outLength, std::uint32_t* bytesReturned) {
    *bytesReturned = 0;
    if (inLength > QMUSB_MAX_INPUT_LENGTH || outLength > QMUSB_MAX_OUTPUT_LENGTH) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    QmusbRequestHead head{QMUSB_FRAME_MAGIC, code, inLength, outLength};
    iovec iov[3];
    int parts = 0;
    iov[parts++] = {&head, sizeof head};
    if (inLength > 0) iov[parts++] = {const_cast<void*>(in), inLength};
    if (isBulk(code) && outLength > 0) iov[parts++] = {out, outLength};
    Io io = sendAll(fd, iov, parts, deadline);
    if (io == Io::TimedOut) return givenUp(fd);
    if (io == Io::Failed) return broken(fd);

    QmusbReplyHead reply{};
    io = receiveAll(fd, &reply, sizeof reply, deadline);
    if (io == Io::TimedOut) return givenUp(fd);
    if (io == Io::Failed) return broken(fd);
    if (reply.magic != QMUSB_FRAME_MAGIC || reply.dataLength > outLength) return broken(fd);
    if (reply.dataLength > 0) {
        io = receiveAll(fd, out, reply.dataLength, deadline);
        if (io == Io::TimedOut) return givenUp(fd);
        if (io == Io::Failed) return broken(fd);
    }
    if (reply.status != QMUSB_STATUS_SUCCESS) return false;
    // What was written counts as transferred; what was read is at most what came back.
    std::uint32_t count = std::min(reply.information, outLength);
    if (code != QMUSB_IOCTL_BULK_WRITE) count = std::min(count, reply.dataLength);
    *bytesReturned = count;
    return true;
}

}  // namespace qmwin32
