// The client test that runs inside the QEMU guest, beside the daemon kxqmusb and its libusb
// backend, while the guest kernel's own USB stack (xHCI, usbcore, usbfs) drives the emulated
// module that qmusb-usbserver presents through usb-redir. It opens QMUSB-1, sends the seven
// requests, exchanges commands, and works through the halt, data-toggle and bus-reset cases; it
// prints one line per check and then "N passed, N failed" (the host script reads that line).
//
//   qmusb_guest_test [--commands /dev/ttyS1]
//
// The command channel (a serial port wired to the device server) reaches what lives on the far
// side of the wire: the data toggles and the module's counters. Without it, those checks are
// reported as failures, never skipped silently.
#include <fcntl.h>
#include <libusb.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qm_protocol.h"
#include "qmusb_client.h"
#include "qmusb_device.h"

using namespace orvo::qmusbtest;
using namespace std::chrono_literals;

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = {}) {
    (ok ? passed : failed)++;
    std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : " - ",
                detail.c_str());
    std::fflush(stdout);
}

std::string describe(const Reply& r) {
    char b[96];
    std::snprintf(b, sizeof b, "reply %s, status 0x%08X, information %u", r.ok ? "ok" : "missing",
                  r.status, r.information);
    return b;
}

// The serial line to the device server: one command line out, one answer line back.
class CommandChannel {
  public:
    explicit CommandChannel(const char* path) {
        if (!path) return;
        fd_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 1;
        ::tcsetattr(fd_, TCSANOW, &t);
        ::tcflush(fd_, TCIOFLUSH);
    }
    ~CommandChannel() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    // The answer, or "" when none came within 10 s.
    std::string ask(const std::string& command) {
        if (fd_ < 0) return "";
        const std::string line = command + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            char c;
            ssize_t n = ::read(fd_, &c, 1);
            if (n == 1) {
                if (c == '\n') return answer;
                if (c != '\r') answer += c;
            }
        }
        return "";
    }

  private:
    int fd_ = -1;
};

bool readWordWorks(Client& c) {
    Reply r = exchange(c, {QM_CMD_READ_WORD, 0}, 64);
    return r.ok && r.status == QMUSB_STATUS_SUCCESS && r.information == 2;
}

bool writeWord(Client& c, std::uint8_t low) {
    const std::vector<std::uint8_t> packet = {QM_CMD_WRITE_WORD, 0, low, 0};
    return c.call(QMUSB_IOCTL_BULK_WRITE, {1}, 4, packet).status == QMUSB_STATUS_SUCCESS;
}

bool cleanUpPipes(Client& c) {
    bool ok = true;
    for (std::uint8_t pipe : {0, 1}) {
        ok = c.call(QMUSB_IOCTL_ABORT_PIPE, {pipe}, 0).status == QMUSB_STATUS_SUCCESS && ok;
        ok = c.call(QMUSB_IOCTL_RESET_PIPE, {pipe}, 0).status == QMUSB_STATUS_SUCCESS && ok;
    }
    return ok;
}

// A port reset of the module through usbfs, as any program with the device open may ask for:
// the guest kernel resets the port, the device server sees a bus reset, the kernel configures
// the device again. Returns libusb's result.
int resetModule() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != LIBUSB_SUCCESS) return LIBUSB_ERROR_OTHER;
    int r = LIBUSB_ERROR_NOT_FOUND;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
    if (h) {
        r = libusb_reset_device(h);
        libusb_close(h);
    }
    libusb_exit(ctx);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const char* commandPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--commands") == 0 && i + 1 < argc) {
            commandPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: qmusb_guest_test [--commands SERIAL-DEVICE]\n");
            return 2;
        }
    }
    CommandChannel channel(commandPath);
    char path[128];
    if (qmusb_device_path(1, path, sizeof path) != 0) {
        std::printf("0 passed, 1 failed\n");
        return 1;
    }

    // Download, renumeration and the new device's arrival take a few seconds under emulation.
    const bool ready = waitForFirmware(path, 90s, 100ms);
    check(ready, "QMUSB-1 runs our firmware after download and renumeration");
    if (ready) {
        check(channel.ask("attaches") == "attaches 2",
              "the module attached twice: boot device, then the firmware's own");

        Client c;
        check(c.connect(path), "open QMUSB-1");

        Reply d = c.call(QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18);
        check(d.status == QMUSB_STATUS_SUCCESS && d.information == 18 && d.data.size() == 18 &&
                  d.data[8] == 0x09 && d.data[9] == 0x12 && d.data[10] == 0x01 && d.data[14] == 1,
              "device descriptor: 1209:0001, manufacturer string 1", describe(d));
        Reply info = c.call(QMUSB_IOCTL_GET_INTERFACE_INFO, {}, 100);
        check(info.status == QMUSB_STATUS_SUCCESS && info.information == 56,
              "interface information of 56 bytes", describe(info));
        Reply f1 = c.call(QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4);
        std::this_thread::sleep_for(20ms);
        Reply f2 = c.call(QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4);
        std::uint32_t n1 = 0, n2 = 0;
        if (f1.data.size() == 4) std::memcpy(&n1, f1.data.data(), 4);
        if (f2.data.size() == 4) std::memcpy(&n2, f2.data.data(), 4);
        check(f1.status == QMUSB_STATUS_SUCCESS && f1.information == 4 && n2 > n1,
              "frame number of 4 bytes that advances",
              std::to_string(n1) + " then " + std::to_string(n2));

        Reply word = exchange(c, {QM_CMD_READ_WORD, 0}, 64);
        check(word.status == QMUSB_STATUS_SUCCESS && word.information == 2,
              "bulk write of a word read, bulk read of its 2-byte reply", describe(word));
        Reply block = exchange(c, {QM_CMD_READ_BLOCK, 0, 0, 32, 0}, 64);
        check(block.status == QMUSB_STATUS_SUCCESS && block.information == 64,
              "block read of 32 words: one 64-byte reply", describe(block));
        Reply pipe2 = c.call(QMUSB_IOCTL_RESET_PIPE, {2}, 0);
        check(pipe2.status == QMUSB_STATUS_INVALID_PARAMETER, "pipe index 2 is refused",
              describe(pipe2));
        check(cleanUpPipes(c), "abort and reset of both pipes");
        check(readWordWorks(c), "commands flow after the pipe clean-up");

        // A read that waits for a reply that never comes, ended by another client's abort: the
        // guest kernel cancels the URB, QEMU cancels the usb-redir packet.
        {
            Client blocked(path);
            bool sent = blocked.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 64);
            // An abort that comes before the read has reached the module ends nothing, so it
            // is repeated until the read ends (a few times at most).
            Reply abort, r;
            for (int k = 0; k < 10 && sent && !r.ok; ++k) {
                std::this_thread::sleep_for(200ms);
                abort = c.call(QMUSB_IOCTL_ABORT_PIPE, {0}, 0);
                r = blocked.readReply(2000);
            }
            check(sent && abort.status == QMUSB_STATUS_SUCCESS && r.ok &&
                      r.status != QMUSB_STATUS_SUCCESS,
                  "a blocked read is ended by an abort from another client", describe(r));
            check(c.call(QMUSB_IOCTL_RESET_PIPE, {0}, 0).status == QMUSB_STATUS_SUCCESS &&
                      readWordWorks(c),
                  "commands flow after the aborted read");
        }

        // Halt cleared on the reply pipe alone while the command pipe is at DATA1: the command
        // pipe keeps its toggle, so no command is lost.
        const std::string droppedBefore = channel.ask("dropped");
        Reply clear = c.call(QMUSB_IOCTL_RESET_PIPE, {0}, 0);
        bool flowing = true;
        for (int k = 0; k < 3; ++k) flowing = readWordWorks(c) && flowing;
        check(clear.status == QMUSB_STATUS_SUCCESS && flowing,
              "halt cleared on 0x82 alone, then commands and replies keep flowing");
        check(!droppedBefore.empty() && channel.ask("dropped") == droppedBefore,
              "no packet lost to a toggle mismatch after clearing one pipe",
              droppedBefore + " / " + channel.ask("dropped"));

        // A toggle put out of step on the command pipe costs one command; the library's pipe
        // clean-up (abort and reset of both pipes) puts both ends back at DATA0.
        check(channel.ask("toggle 02") == "ok", "command pipe's toggle put out of step");
        check(writeWord(c, 0x11), "the write with the wrong toggle is acknowledged");
        check(channel.ask("dropped") == "dropped 1", "the emulator dropped it as a duplicate",
              channel.ask("dropped"));
        check(cleanUpPipes(c), "pipe clean-up after the toggle fault");
        check(writeWord(c, 0x22) && readWordWorks(c), "commands flow after the clean-up");
        const std::string words = channel.ask("words");
        check(words == "words 0022", "the board received the second word only", words);

        // A bus reset after the first packet of a four-packet reply: the next command is
        // answered, not the rest of the old reply.
        Reply first = exchange(c, {QM_CMD_READ_BLOCK, 3, 0, 100, 0}, 64);
        check(first.status == QMUSB_STATUS_SUCCESS && first.information == 64,
              "first 64 bytes of a 200-byte block reply", describe(first));
        const std::string resetsBefore = channel.ask("resets");
        const int reset = resetModule();
        check(reset == LIBUSB_SUCCESS, "port reset of the module through usbfs",
              libusb_error_name(reset));
        const std::string resetsAfter = channel.ask("resets");
        unsigned before = 0, after = 0;
        check(std::sscanf(resetsBefore.c_str(), "resets %u", &before) == 1 &&
                  std::sscanf(resetsAfter.c_str(), "resets %u", &after) == 1 && after > before,
              "the port reset reached the module as a bus reset",
              resetsBefore + " / " + resetsAfter);
        check(readWordWorks(c), "after the bus reset the module answers the next command");
        check(readWordWorks(c) && readWordWorks(c), "and the ones after it");
        check(channel.ask("dropped") == "dropped 1", "no packet lost to the bus reset",
              channel.ask("dropped"));
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 && passed > 0 ? 0 : 1;
}
