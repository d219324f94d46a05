// The module library's handling of the daemon's replies: whatever comes back on the device socket
// (a wrong magic, a length larger than asked for, a connection that ends inside a frame, any
// status), a request never writes past its output buffer, never reports more bytes than the
// buffer holds, and after a reply it could not take the connection is shut, so the next request
// on it fails rather than read the rest of a bad frame as its reply.
//
// Input: byte 0 picks the request (code and output length), the rest is what the daemon sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_io.h"
#include "qmusb_device.h"

namespace {

struct Request {
    std::uint32_t code;
    std::uint32_t outLength;
};

constexpr Request kRequests[] = {
    {QMUSB_IOCTL_BULK_READ, 1},
    {QMUSB_IOCTL_BULK_READ, 2},
    {QMUSB_IOCTL_BULK_READ, 64},
    {QMUSB_IOCTL_BULK_READ, 128},
    {QMUSB_IOCTL_BULK_WRITE, 5},
    {QMUSB_IOCTL_GET_FRAME_NUMBER, 4},
    {QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, 100},
    {QMUSB_IOCTL_RESET_PIPE, 0},
};
constexpr std::size_t kGuard = 32;
constexpr std::uint8_t kGuardByte = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole reply must fit the socket's buffer, since nobody reads the requests meanwhile.
    if (size < 1 || size > 16384) return 0;
    const Request request = kRequests[data[0] % (sizeof kRequests / sizeof kRequests[0])];
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int bufferSize = 1 << 18;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    if (size > 1 && write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);  // the daemon has said all it will say

    // Whether the first reply is a whole, well-formed frame for this request.
    const std::uint8_t* reply = data + 1;
    const std::size_t replySize = size - 1;
    bool wellFormed = false;
    if (replySize >= sizeof(QmusbReplyHead)) {
        QmusbReplyHead head;
        std::memcpy(&head, reply, sizeof head);
        wellFormed = head.magic == QMUSB_FRAME_MAGIC && head.dataLength <= request.outLength &&
                     replySize - sizeof head >= head.dataLength;
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::uint8_t> out(request.outLength + kGuard, kGuardByte);
        const std::uint8_t pipe = 0;
        std::uint32_t returned = 0xDEADBEEF;
        const bool ok = qmwin32::deviceIoControl(fds[0], request.code, &pipe, 1, out.data(),
                                                 request.outLength, &returned);
        if (!ok && returned != 0) std::abort();
        if (returned > request.outLength) std::abort();
        for (std::size_t i = request.outLength; i < out.size(); ++i)
            if (out[i] != kGuardByte) std::abort();
        if (round == 0 && !wellFormed && ok) std::abort();
        // After a frame it could not take, the connection is shut: nothing more is read from it.
        if (round == 1 && !wellFormed && ok) std::abort();
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
