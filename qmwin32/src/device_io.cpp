#include "device_io.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qmusb_device.h"

namespace qmwin32 {
namespace {

// Sends every byte of the vector; a peer that went away gives false, not SIGPIPE.
bool sendAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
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
    return true;
}

bool receiveAll(int fd, void* buffer, std::size_t length) {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = recv(fd, p, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool isBulk(std::uint32_t code) {
    return code == QMUSB_IOCTL_BULK_READ || code == QMUSB_IOCTL_BULK_WRITE;
}

bool broken(int fd) {
    shutdown(fd, SHUT_RDWR);
    return false;
}

}  // namespace

int openDevice(unsigned unit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (qmusb_device_path(unit, address.sun_path, sizeof address.sun_path) != 0) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int cause = errno;  // callers tell a refused permission from a missing device
        close(fd);
        errno = cause;
        return -1;
    }
    return fd;
}

void closeDevice(int fd) {
    if (fd >= 0) close(fd);
}

bool deviceIoControl(int fd, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outLength, std::uint32_t* bytesReturned) {
    *bytesReturned = 0;
    if (inLength > QMUSB_MAX_INPUT_LENGTH || outLength > QMUSB_MAX_OUTPUT_LENGTH) return false;
    QmusbRequestHead head{QMUSB_FRAME_MAGIC, code, inLength, outLength};
    iovec iov[3];
    int parts = 0;
    iov[parts++] = {&head, sizeof head};
    if (inLength > 0) iov[parts++] = {const_cast<void*>(in), inLength};
    if (isBulk(code) && outLength > 0) iov[parts++] = {out, outLength};
    if (!sendAll(fd, iov, parts)) return broken(fd);

    QmusbReplyHead reply{};
    if (!receiveAll(fd, &reply, sizeof reply)) return broken(fd);
    if (reply.magic != QMUSB_FRAME_MAGIC || reply.dataLength > outLength) return broken(fd);
    if (reply.dataLength > 0 && !receiveAll(fd, out, reply.dataLength)) return broken(fd);
    if (reply.status != QMUSB_STATUS_SUCCESS) return false;
    // What was written counts as transferred; what was read is at most what came back.
    std::uint32_t count = std::min(reply.information, outLength);
    if (code != QMUSB_IOCTL_BULK_WRITE) count = std::min(count, reply.dataLength);
    *bytesReturned = count;
    return true;
}

}  // namespace qmwin32
