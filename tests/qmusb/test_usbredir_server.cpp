// The usb-redir device server on this machine, without QEMU: the test plays QEMU's part (the
// "usb guest" side of the usbredir protocol, through Debian's libusbredirparser) over a socket
// pair and drives the emulated module as a host stack would: the boot device's connect, the
// firmware download by control writes, renumeration as a disconnect and a connect with the new
// identifiers, configuration, a command and its reply on the bulk endpoints, a waiting read
// cancelled, a bus reset, and the command channel. The guest's own USB stack is exercised by
// scripts/qemu-guest-test.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware_image.h"
#include "qm_protocol.h"
#include "usbredir_module_server.h"

using orvo::qmusb::UsbredirModuleServer;
using namespace std::chrono_literals;

namespace {

// A scripted USB host drives the module server over a socket pair: the server runs on its own
// thread while GuestSide runs the usbredir parser on the test's thread. Each request takes a fresh
// id and is only queued; bytes move while pump() runs, and the parser's callbacks file a
// Completion under that id in the done map, where wait() collects it. The fixture owns the
// sockets, the thread and the server, and its downloadFirmware() must run before a test uses the
// bulk endpoints. Server commands bypass the socket and are called directly on the server object.
struct Completion {
    std::uint8_t status = 0;
    std::vector<std::uint8_t> data;
    // The count from the reply's header, kept apart from data because an acknowledged write
    // reports a length but returns no bytes. For a configuration reply it holds the configuration
    // number instead.
    std::size_t length = 0;
};

// QEMU's side of the connection, as far as these tests need it.
class GuestSide {
  public:
    explicit GuestSide(int fd) : fd_(fd) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        p_ = usbredirparser_create();
        // The callbacks are plain function pointers and can't capture, so they find their object
        // through this pointer.
        p_->priv = this;
        p_->log_func = [](void*, int, const char*) {};
        // The parser expects 0 for "nothing now" and a negative number for an error. A read of 0
        // bytes means the server closed, so it is turned into -1, which makes pump() give up.
        p_->read_func = [](void* priv, std::uint8_t* data, int count) -> int {
            ssize_t n = ::read(self(priv)->fd_, data, static_cast<std::size_t>(count));
            if (n == 0) return -1;
            if (n < 0) return errno == EAGAIN ? 0 : -1;
            return static_cast<int>(n);
        };
        // MSG_NOSIGNAL makes a write to a closed socket return an error here, where SIGPIPE would
        // kill the whole test program.
        p_->write_func = [](void* priv, std::uint8_t* data, int count) -> int {
            ssize_t n =
                ::send(self(priv)->fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN ? 0 : -1;
            return static_cast<int>(n);
        };
        // Headers are appended and not replaced, so the boot device stays at index 0 and the
        // renumerated one follows at index 1.
        p_->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
            self(priv)->connects.push_back(*h);
            self(priv)->present = true;
        };
        p_->device_disconnect_func = [](void* priv) {
            self(priv)->disconnects++;
            self(priv)->present = false;
        };
        p_->interface_info_func = [](void*, usb_redir_interface_info_header*) {};
        p_->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) {
            self(priv)->endpoints = *h;
        };
        p_->configuration_status_func = [](void* priv, std::uint64_t id,
                                           usb_redir_configuration_status_header* h) {
            self(priv)->done[id] = {h->status, {}, h->configuration};
        };
        p_->control_packet_func = [](void* priv, std::uint64_t id,
                                     usb_redir_control_packet_header* h, std::uint8_t* data,
                                     int length) {
            Completion c{h->status, {}, h->length};
            // The parser hands over ownership of data, so it is copied and then released with the
            // parser's own function. It is null when the packet had no payload.
            if (data) c.data.assign(data, data + length);
            if (data) usbredirparser_free_packet_data(self(priv)->p_, data);
            self(priv)->done[id] = c;
        };
        p_->bulk_packet_func = [](void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h,
                                  std::uint8_t* data, int length) {
            // Bulk lengths travel as two 16-bit halves: 0x12345 arrives as length 0x2345 and
            // length_high 1. The shift binds tighter than the OR.
            Completion c{h->status, {}, h->length | std::size_t(h->length_high) << 16};
            if (data) c.data.assign(data, data + length);
            if (data) usbredirparser_free_packet_data(self(priv)->p_, data);
            self(priv)->done[id] = c;
        };
        // A capability takes effect only when both sides announce it. Without the bulk length one
        // the high half of a length is not sent, and without the ep_info one max_packet_size is
        // not filled in.
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
        // Flags of 0 select the guest role. The call also queues the hello packet, which leaves
        // with the first pump().
        usbredirparser_init(p_, "orvo test guest side", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    // Frees the parser only; the descriptor belongs to the fixture.
    ~GuestSide() { usbredirparser_destroy(p_); }

    // Moves bytes both ways until `until()` holds; false after 30 s or when the server closed.
    bool pump(const std::function<bool()>& until) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // The condition is tested before any traffic, so one that already holds returns at once
        // and leaves queued packets unsent until a later pump(). The 50 ms poll limit below lets
        // conditions that depend on time be tested again on a silent socket.
        while (!until()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            pollfd p{fd_, POLLIN, 0};
            if (usbredirparser_has_data_to_write(p_)) p.events |= POLLOUT;
            ::poll(&p, 1, 50);
            if ((p.revents & (POLLIN | POLLHUP)) &&
                usbredirparser_do_read(p_) == usbredirparser_read_io_error)
                return false;
            if (usbredirparser_has_data_to_write(p_)) usbredirparser_do_write(p_);
        }
        return true;
    }
    // Takes the completion out of the map, so each id can be waited for once. Nothing is returned
    // when pump() gave up.
    std::optional<Completion> wait(std::uint64_t id) {
        if (!pump([&] { return done.count(id) > 0; })) return std::nullopt;
        Completion c = done[id];
        done.erase(id);
        return c;
    }

    std::uint64_t control(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length,
                          std::vector<std::uint8_t> out = {}) {
        // The top bit of the request type is the direction, and it doubles as the endpoint
        // address: 0x80 gives endpoint 0x80 (IN), 0x40 gives endpoint 0 (OUT).
        usb_redir_control_packet_header h{
            static_cast<std::uint8_t>(type & 0x80), request, type, 0, value, index, length};
        // Ids start at 1 and are shared by control, bulk and configuration requests, so they never
        // collide in the done map.
        usbredirparser_send_control_packet(p_, ++id_, &h, out.empty() ? nullptr : out.data(),
                                           static_cast<int>(out.size()));
        return id_;
    }
    std::optional<Completion> controlWait(std::uint8_t type, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::uint16_t length,
                                          std::vector<std::uint8_t> out = {}) {
        return wait(control(type, request, value, index, length, std::move(out)));
    }
    std::uint64_t bulk(std::uint8_t endpoint, std::uint32_t length,
                       std::vector<std::uint8_t> out = {}) {
        // For a read, length is the number of bytes asked for and out stays empty; for a write the
        // two should agree.
        usb_redir_bulk_packet_header h{endpoint, 0, static_cast<std::uint16_t>(length & 0xFFFF), 0,
                                       static_cast<std::uint16_t>(length >> 16)};
        usbredirparser_send_bulk_packet(p_, ++id_, &h, out.empty() ? nullptr : out.data(),
                                        static_cast<int>(out.size()));
        return id_;
    }
    std::optional<Completion> setConfiguration(std::uint8_t value) {
        usb_redir_set_configuration_header h{value};
        usbredirparser_send_set_configuration(p_, ++id_, &h);
        return wait(id_);
    }
    // Takes no id of its own: the outcome arrives as the completion of the cancelled packet.
    void cancel(std::uint64_t id) { usbredirparser_send_cancel_data_packet(p_, id); }
    // Nothing answers a reset, so there is no id to wait for. It goes out in order, ahead of
    // whatever is queued after it.
    void reset() { usbredirparser_send_reset(p_); }

    std::vector<usb_redir_device_connect_header> connects;
    int disconnects = 0;
    bool present = false;
    usb_redir_ep_info_header endpoints{};
    std::map<std::uint64_t, Completion> done;

  private:
    static GuestSide* self(void* priv) { return static_cast<GuestSide*>(priv); }
    int fd_;
    usbredirparser* p_;
    std::uint64_t id_ = 0;
};

class UsbredirServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        serverFd = fds[0];
        guestFd = fds[1];
        // serve() occupies this thread until the connection ends. It writes served and error
        // there, so a test may read them only after joining.
        thread = std::thread([this] { served = server.serve(serverFd, -1, &error); });
        guest = std::make_unique<GuestSide>(guestFd);
    }
    void TearDown() override {
        // The order matters: stop() lets serve() return, the join then ends all use of the
        // server's socket, and the descriptors are closed last. The joinable() test is for a test
        // that has already joined, since a second join would throw.
        server.stop();
        if (thread.joinable()) thread.join();
        guest.reset();
        ::close(serverFd);
        ::close(guestFd);
    }

    // The boot device's connect, the firmware written by 0xA0 requests with the core held in
    // reset, then the firmware's own device after renumeration, configured.
    void downloadFirmware() {
        ASSERT_TRUE(guest->pump([&] { return guest->present; }));
        ASSERT_EQ(guest->connects.size(), 1u);
        auto write = [&](std::uint16_t address, std::vector<std::uint8_t> bytes) {
            // Taken before the vector is moved into the call, after which its size could no longer
            // be relied on.
            const auto length = static_cast<std::uint16_t>(bytes.size());
            auto r = guest->controlWait(0x40, 0xA0, address, 0, length, std::move(bytes));
            return r && r->status == usb_redir_success && r->length == length;
        };
        // Writing 1 holds the core in reset while its memory is filled; the 0 written after the
        // loop lets it run the new firmware, which then disconnects and connects again.
        ASSERT_TRUE(write(0x7F92, {1}));
        for (const auto& record : orvo::qmusb::firmwareImage()) {
            // The first record that is not data ends the download.
            if (record.Type != orvo::qmusb::kFirmwareRecordData) break;
            ASSERT_TRUE(write(record.Address,
                              std::vector<std::uint8_t>(record.Data, record.Data + record.Length)));
        }
        ASSERT_TRUE(write(0x7F92, {0}));
        ASSERT_TRUE(guest->pump([&] { return guest->connects.size() == 2; }));
        ASSERT_EQ(guest->disconnects, 1);
        auto c = guest->setConfiguration(1);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status, usb_redir_success);
    }

    // Sends the command and then collects its reply. If the command itself fails, its own
    // completion is returned, so callers must check the status as well. The read asks for 64 bytes
    // though a word is 2, and the short packet ends it.
    std::optional<Completion> readWord() {
        auto w = guest->wait(guest->bulk(QM_EP_COMMAND_OUT, 2, {QM_CMD_READ_WORD, 0}));
        if (!w || w->status != usb_redir_success) return w;
        return guest->wait(guest->bulk(QM_EP_REPLY_IN, 64));
    }

    UsbredirModuleServer server;
    int serverFd = -1, guestFd = -1;
    std::thread thread;
    bool served = false;
    std::string error;
    std::unique_ptr<GuestSide> guest;
};

TEST_F(UsbredirServerTest, BootDeviceDownloadRenumerationAndACommand) {
    ASSERT_TRUE(guest->pump([&] { return guest->present; }));
    EXPECT_EQ(guest->connects[0].vendor_id, 0x0547);
    EXPECT_EQ(guest->connects[0].product_id, 0x2131);
    EXPECT_EQ(guest->connects[0].speed, usb_redir_speed_full);
    // The standard GET_DESCRIPTOR request: 0x0100 asks for descriptor type 1 (device), index 0,
    // which is 18 bytes long. Byte 1 of the answer repeats the type.
    auto d = guest->controlWait(0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, usb_redir_success);
    ASSERT_EQ(d->data.size(), 18u);
    EXPECT_EQ(d->data[1], 1);

    downloadFirmware();
    EXPECT_EQ(guest->connects[1].vendor_id, 0x1209);
    EXPECT_EQ(guest->connects[1].product_id, 0x0001);
    // The firmware's two bulk endpoints, as the ep_info table indexes them (IN from 16).
    EXPECT_EQ(guest->endpoints.type[QM_EP_COMMAND_OUT & 0x0F], usb_redir_type_bulk);
    EXPECT_EQ(guest->endpoints.type[16 + (QM_EP_REPLY_IN & 0x0F)], usb_redir_type_bulk);
    EXPECT_EQ(guest->endpoints.max_packet_size[16 + (QM_EP_REPLY_IN & 0x0F)], 64);

    auto r = readWord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, usb_redir_success);
    EXPECT_EQ(r->data.size(), 2u);
}

TEST_F(UsbredirServerTest, AWaitingReadIsCancelledAndABusResetLeavesTheModuleAnswering) {
    downloadFirmware();
    // No command has been sent, so the module has no reply to give and the read stays open.
    const std::uint64_t waiting = guest->bulk(QM_EP_REPLY_IN, 64);
    // Long enough for the read to be waiting on the module (an earlier cancel ends it too).
    const auto start = std::chrono::steady_clock::now();
    // Pumping for the 200 ms, where a plain sleep would do no good: the read is still in the
    // parser's queue and has to be sent before it can wait on the module.
    guest->pump([&] { return std::chrono::steady_clock::now() - start > 200ms; });
    guest->cancel(waiting);
    auto c = guest->wait(waiting);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, usb_redir_cancelled);
    EXPECT_TRUE(c->data.empty());

    // The first packet of a four-packet reply, then a bus reset and the configuration again.
    auto w = guest->wait(guest->bulk(QM_EP_COMMAND_OUT, 5, {QM_CMD_READ_BLOCK, 3, 0, 100, 0}));
    ASSERT_TRUE(w);
    auto first = guest->wait(guest->bulk(QM_EP_REPLY_IN, 64));
    ASSERT_TRUE(first);
    // The command asked for 100 words, or 200 bytes: packets of 64, 64, 64 and 8. Reading just one
    // leaves three behind when the reset comes.
    EXPECT_EQ(first->data.size(), 64u);
    guest->reset();
    auto again = guest->setConfiguration(1);
    ASSERT_TRUE(again);
    auto r = readWord();
    ASSERT_TRUE(r);
    // A length of 2 shows that the answer is the new word and not a 64-byte packet left over from
    // the interrupted block.
    EXPECT_EQ(r->data.size(), 2u);
    EXPECT_EQ(server.handleCommand("resets"), "resets 1");
}

TEST_F(UsbredirServerTest, CommandChannelPutsAToggleOutOfStepAndReadsTheCounters) {
    downloadFirmware();
    // One attach for the boot device and one for the renumerated firmware device.
    EXPECT_EQ(server.handleCommand("attaches"), "attaches 2");
    EXPECT_EQ(server.handleCommand("dropped"), "dropped 0");
    EXPECT_EQ(server.handleCommand("toggle 02"), "ok");
    auto lost = guest->wait(guest->bulk(QM_EP_COMMAND_OUT, 4, {QM_CMD_WRITE_WORD, 0, 0x11, 0}));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, usb_redir_success);  // acknowledged, and thrown away
    EXPECT_EQ(server.handleCommand("dropped"), "dropped 1");
    // CLEAR_FEATURE(ENDPOINT_HALT) on the command endpoint, as the kernel sends it.
    auto clear = guest->controlWait(0x02, 1, 0, QM_EP_COMMAND_OUT, 0);
    // Clearing the halt also sets the endpoint's data toggle back to its start, so the two sides
    // agree again and the next write is kept.
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->status, usb_redir_success);
    auto kept = guest->wait(guest->bulk(QM_EP_COMMAND_OUT, 4, {QM_CMD_WRITE_WORD, 0, 0x22, 0}));
    ASSERT_TRUE(kept);
    auto r = readWord();  // the write is done by the time its successor is answered
    ASSERT_TRUE(r);
    // The bytes 0x22, 0 are a word with its low byte first, shown as four hex digits.
    EXPECT_EQ(server.handleCommand("words"), "words 0022");
    // An empty line, a missing argument, an endpoint too large for one byte and an unknown word
    // all get the same answer.
    for (const char* bad : {"", "toggle", "toggle 1FF", "reboot"})
        EXPECT_EQ(server.handleCommand(bad), "error unknown command") << bad;
}

TEST_F(UsbredirServerTest, TheServerEndsWhenTheGuestSideCloses) {
    ASSERT_TRUE(guest->pump([&] { return guest->present; }));
    ::shutdown(guestFd, SHUT_RDWR);
    // stop() has not been called, so this join returns only if serve() notices the closed
    // connection by itself. The shutdown above leaves the descriptor open for TearDown to close.
    thread.join();
    EXPECT_TRUE(served) << error;
}

}  // namespace
