/*
 * Offers one emulated module to a usbredir guest over a socket, as the side that has the device.
 * serve() is the I/O loop: it polls the socket, a wake-up pipe and an optional command channel,
 * and its thread alone calls the parser. Packets from the guest become Jobs in a queue per
 * endpoint; a worker thread per endpoint runs them on the module and posts each reply as a
 * function that the I/O thread runs later. The module is announced once the guest's hello has been
 * seen and the module is attached. Each detach raises a generation number, by which late replies
 * are recognised and dropped.
 */
#include "usbredir_module_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "board/module_board.h"

namespace orvo::qmusb {

using emu::EmulatedModule;
using emu::SetupPacket;
using emu::TransferResult;
using emu::TransferStatus;

namespace {

// A waiting bulk transfer goes back to the module in slices of this much emulated time, so that
// a cancel from the guest is seen promptly.
constexpr double kSliceMs = 50;

// Maps a transfer's outcome to the protocol's status codes. A status without a case of its own,
// NoDevice among them, is reported as an I/O error.
std::uint8_t redirStatus(TransferStatus s) {
    switch (s) {
        case TransferStatus::Ok:
            return usb_redir_success;
        case TransferStatus::Stall:
            return usb_redir_stall;
        case TransferStatus::Cancelled:
            return usb_redir_cancelled;
        case TransferStatus::Timeout:
            return usb_redir_timeout;
        case TransferStatus::Overflow:
            return usb_redir_babble;
        case TransferStatus::BadArgument:
            return usb_redir_inval;
        default:
            return usb_redir_ioerror;
    }
}

// The index usbredir's endpoint tables use: OUT endpoints 0-15, IN endpoints 16-31.
int endpointIndex(std::uint8_t endpoint) {
    // Moves the direction bit from 0x80 down to 0x10: 0x82 gives 16 + 2 = 18, and 0x02 stays 2.
    return ((endpoint & 0x80) >> 3) | (endpoint & 0x0F);
}

}  // namespace

// One packet from the guest, waiting for or being served by its endpoint's worker.
struct Job {
    // The guest's number for the packet. The reply repeats it, and a cancel names the packet by
    // it.
    std::uint64_t id = 0;
    unsigned generation = 0;
    // Everything but Bulk goes into queue 0 and so runs one after another in the order the guest
    // sent it.
    enum Kind { Control, Bulk, SetConfiguration, SetAltSetting, Reset } kind = Control;
    usb_redir_control_packet_header control{};
    usb_redir_bulk_packet_header bulk{};
    std::uint8_t interface = 0, alt = 0, configuration = 0;
    // Payload from the guest for OUT transfers; empty for IN.
    std::vector<std::uint8_t> data;
    // Set under the Impl's mutex but read by the bulk loop without it, hence atomic.
    std::atomic<bool> cancelled{false};
};

struct UsbredirModuleServer::Impl {
    std::unique_ptr<EmulatedModule> module;
    usbredirparser* parser = nullptr;
    int fd = -1;
    // A byte written to wake[1] makes the poll in serve() return. Its value does not matter.
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread service;

    // Everything below is shared between the I/O thread and the workers.
    std::mutex mutex;
    std::condition_variable work;
    std::map<std::uint8_t, std::deque<std::shared_ptr<Job>>> queues;  // by endpoint, 0 = control
    // The job each worker has taken off its queue and not yet finished, at most one per endpoint.
    // cancel() and the shutdown in serve() reach a transfer under way through this map.
    std::map<std::uint8_t, std::shared_ptr<Job>> running;
    std::map<std::uint8_t, std::thread> workers;
    std::deque<std::function<void()>> replies;  // run on the I/O thread
    bool workersStop = false;
    std::atomic<int> busResets{0};

    // I/O thread only.
    // Raised at each disconnect: replies to packets of an earlier appearance are dropped.
    unsigned generation = 0;
    bool helloSeen = false;
    // True from the connect message until the disconnect message; it keeps the module from being
    // announced twice.
    bool connected = false;

    // The function is queued before the byte is written, so the woken I/O thread is sure to find
    // it. If the pipe is full the write fails without harm, because the bytes already in it wake
    // the thread just as well.
    void post(std::function<void()> f) {
        {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(f));
        }
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
    }
    // For the I/O thread only, as it reads generation. The first job for an endpoint starts that
    // endpoint's worker.
    void enqueue(std::uint8_t endpoint, std::shared_ptr<Job> job) {
        std::lock_guard lock(mutex);
        job->generation = generation;
        queues[endpoint].push_back(std::move(job));
        if (!workers.count(endpoint))
            workers[endpoint] = std::thread([this, endpoint] { worker(endpoint); });
        // All workers wait on this one condition variable, so waking just one of them could pick
        // the wrong endpoint.
        work.notify_all();
    }
    void worker(std::uint8_t endpoint);
    void run(Job& job, std::uint8_t endpoint);
    void sendConnect();
    void busEvent(emu::BusEvent e);
    void cancel(std::uint64_t id);

    static Impl* of(void* priv) { return static_cast<Impl*>(priv); }
    static void log(void*, int level, const char* msg) {
        if (level <= usbredirparser_warning) std::fprintf(stderr, "usbredir: %s\n", msg);
    }
    // The parser takes 0 as "nothing now" and a negative value as a lost connection, so the 0 that
    // read() gives at end of stream has to be turned into -1, and EAGAIN into 0.
    static int read(void* priv, std::uint8_t* data, int count) {
        ssize_t n = ::read(Impl::of(priv)->fd, data, static_cast<std::size_t>(count));
        if (n == 0) return -1;  // the guest side closed the connection
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return static_cast<int>(n);
    }
    static int write(void* priv, std::uint8_t* data, int count) {
        // Without MSG_NOSIGNAL, writing to a guest that has closed its end would raise SIGPIPE and
        // by default end the process.
        ssize_t n = ::send(Impl::of(priv)->fd, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return static_cast<int>(n);
    }
};

UsbredirModuleServer::UsbredirModuleServer(emu::ModuleSettings settings)
    : impl_(std::make_unique<Impl>()) {
    impl_->module = std::make_unique<EmulatedModule>(std::move(settings));
    // Lives as long as the server, so that stop() may write to it at any time.
    if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

UsbredirModuleServer::~UsbredirModuleServer() {
    for (int fd : impl_->wake)
        if (fd >= 0) ::close(fd);
}

EmulatedModule& UsbredirModuleServer::module() {
    return *impl_->module;
}

// The flag is set before the byte is written, so the loop sees it when it wakes. Without the byte,
// an idle loop would notice only when its poll times out, up to a second later.
void UsbredirModuleServer::stop() {
    impl_->stopping = true;
    if (impl_->wake[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &c, 1);
    }
}

// Answers one line from the command channel. The result has no newline; serve() adds it.
std::string UsbredirModuleServer::handleCommand(const std::string& line) {
    EmulatedModule& m = *impl_->module;
    char word[32] = {};
    unsigned endpoint = 0;
    // The endpoint is read as hex: "toggle 82" flips the toggle of endpoint 0x82. A value above
    // 0xFF falls through to the unknown command answer.
    if (std::sscanf(line.c_str(), "toggle %x", &endpoint) == 1 && endpoint <= 0xFF) {
        const auto ep = static_cast<std::uint8_t>(endpoint);
        m.setHostDataToggle(ep, !m.hostDataToggle(ep));
        return "ok";
    }
    // At most 31 characters, which leaves room for the terminator. A line of blanks holds no word
    // and is answered as an error too.
    if (std::sscanf(line.c_str(), "%31s", word) != 1) return "error unknown command";
    const std::string w = word;
    if (w == "dropped") return "dropped " + std::to_string(m.duplicatePacketsDropped());
    if (w == "attaches") return "attaches " + std::to_string(m.attachCount());
    if (w == "resets") return "resets " + std::to_string(impl_->busResets.load());
    if (w == "words") {
        // The board belongs to the thread that drives the module; runUntil's check runs under
        // the module's own lock, so the log is read there.
        std::vector<std::uint16_t> log;
        m.runUntil(
            [&] {
                log = m.board().outputWordLog();
                return true;
            },
            0);
        std::string s = "words";
        // Each word takes a space and four hex digits, so 0x1f is appended as " 001f".
        char b[8];
        for (std::uint16_t x : log) {
            std::snprintf(b, sizeof b, " %04x", x);
            s += b;
        }
        return s;
    }
    return "error unknown command";
}

// Serves one endpoint's jobs in order. The move from the queue to running happens under a single
// lock, so cancel() always finds a job in one place or the other.
void UsbredirModuleServer::Impl::worker(std::uint8_t endpoint) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [&] { return workersStop || !queues[endpoint].empty(); });
            // Stops even with jobs still queued: the connection is over and no reply could be
            // sent.
            if (workersStop) return;
            job = queues[endpoint].front();
            queues[endpoint].pop_front();
            running[endpoint] = job;
        }
        run(*job, endpoint);
        std::lock_guard lock(mutex);
        running.erase(endpoint);
    }
}

// Carries out one job on the module without holding the mutex, then posts the reply. A reset has
// none. It runs on a worker thread, so it must not call the parser itself.
void UsbredirModuleServer::Impl::run(Job& job, std::uint8_t endpoint) {
    EmulatedModule& m = *module;
    // The generation is copied now, but compared when the reply runs, because generation and
    // connected belong to the I/O thread and may change in between.
    auto reply = [this, &job](std::function<void()> f) {
        post([this, gen = job.generation, f = std::move(f)] {
            if (gen == generation && connected) f();
        });
    };
    switch (job.kind) {
        case Job::Reset:
            m.busReset();
            ++busResets;
            return;
        case Job::SetConfiguration: {
            TransferResult r = m.controlTransfer(SetupPacket{0x00, 9, job.configuration, 0, 0});
            usb_redir_configuration_status_header h{redirStatus(r.status), job.configuration};
            // The id and header are copied into the function, since the Job may be gone by the
            // time the I/O thread runs it.
            reply([this, id = job.id, h]() mutable {
                usbredirparser_send_configuration_status(parser, id, &h);
            });
            return;
        }
        case Job::SetAltSetting: {
            // SET_INTERFACE carries the setting in the value field and the interface number in the
            // index field.
            TransferResult r = m.controlTransfer(SetupPacket{0x01, 11, job.alt, job.interface, 0});
            // A device with one setting per interface may stall SET_INTERFACE; setting 0 is
            // still in force then, as usbfs sees it.
            const bool ok = r.ok() || (r.status == TransferStatus::Stall && job.alt == 0);
            usb_redir_alt_setting_status_header h{
                ok ? std::uint8_t(usb_redir_success) : redirStatus(r.status), job.interface,
                job.alt};
            reply([this, id = job.id, h]() mutable {
                usbredirparser_send_alt_setting_status(parser, id, &h);
            });
            return;
        }
        case Job::Control: {
            // Starts from the guest's own header, so the reply repeats the request fields and only
            // status and length change.
            usb_redir_control_packet_header h = job.control;
            const SetupPacket s{h.requesttype, h.request, h.value, h.index, h.length};
            TransferResult r =
                s.deviceToHost() ? m.controlTransfer(s) : m.controlTransfer(s, job.data);
            h.status = redirStatus(r.status);
            std::vector<std::uint8_t> in;
            if (s.deviceToHost()) {
                in = std::move(r.data);
                // More data than the guest asked for is cut off, so the length sent back never
                // exceeds the request.
                if (in.size() > h.length) in.resize(h.length);
                h.length = static_cast<std::uint16_t>(in.size());
            } else {
                // A successful OUT transfer counts its whole payload; a failed one counts what the
                // module reported as taken.
                h.length = static_cast<std::uint16_t>(r.ok() ? job.data.size() : r.length);
            }
            reply([this, id = job.id, h, in = std::move(in)]() mutable {
                usbredirparser_send_control_packet(parser, id, &h, in.empty() ? nullptr : in.data(),
                                                   static_cast<int>(in.size()));
            });
            return;
        }
        case Job::Bulk: {
            usb_redir_bulk_packet_header h = job.bulk;
            // Joins the two halves of the length: high 1 and low 512 give 65536 + 512 = 66048
            // bytes.
            const std::size_t size = h.length | std::size_t(h.length_high) << 16;
            std::vector<std::uint8_t> in;
            std::size_t moved = 0;
            TransferStatus status = TransferStatus::Ok;
            for (;;) {
                // Looked at before each slice, so a cancelled transfer ends after the current
                // slice at the latest.
                if (job.cancelled) {
                    status = TransferStatus::Cancelled;
                    break;
                }
                TransferResult r;
                if (endpoint & 0x80) {
                    r = m.bulkIn(endpoint, size - moved, kSliceMs);
                    in.insert(in.end(), r.data.begin(), r.data.end());
                    moved = in.size();
                } else {
                    // Goes on behind the bytes the module has already taken, so that no slice
                    // sends a byte twice.
                    r = m.bulkOut(endpoint,
                                  std::span<const std::uint8_t>(job.data.data() + moved,
                                                                job.data.size() - moved),
                                  kSliceMs);
                    moved += r.length;
                }
                // A slice that ran out with nothing (or part) moved: the device NAKs for now;
                // a real host keeps asking.
                if (r.status == TransferStatus::Timeout && moved < size) continue;
                // A Timeout gets this far only when everything has been moved, and then counts as
                // success. A short IN transfer arrives here as Ok and is sent with the length it
                // has.
                status = r.status == TransferStatus::Timeout ? TransferStatus::Ok : r.status;
                break;
            }
            // Data read before a cancel or an error is kept and goes out together with that
            // status.
            h.status = redirStatus(status);
            if (!(endpoint & 0x80)) in.clear();
            const std::size_t length = endpoint & 0x80 ? in.size() : moved;
            // Splits the length again for the header: 70000 bytes become high 1 and low 4464.
            h.length = static_cast<std::uint16_t>(length & 0xFFFF);
            h.length_high = static_cast<std::uint16_t>(length >> 16);
            reply([this, id = job.id, h, in = std::move(in)]() mutable {
                usbredirparser_send_bulk_packet(parser, id, &h, in.empty() ? nullptr : in.data(),
                                                static_cast<int>(in.size()));
            });
            return;
        }
    }
}

// The packet may be running, waiting or already finished. In the last case nothing is found and
// nothing is sent, because its reply has been posted already. Both places are searched under one
// lock, so a job cannot slip from the queue to its worker in between.
void UsbredirModuleServer::Impl::cancel(std::uint64_t id) {
    std::uint8_t endpoint = 0;
    bool running = false;
    std::shared_ptr<Job> waiting;
    {
        std::lock_guard lock(mutex);
        for (auto& [ep, job] : this->running)
            if (job->id == id) {
                job->cancelled = true;
                endpoint = ep;
                running = true;
            }
        // Only bulk packets are taken out of a queue; a waiting control packet stays and is run as
        // usual.
        for (auto& [ep, queue] : queues) {
            auto it = std::find_if(queue.begin(), queue.end(),
                                   [id](auto& j) { return j->id == id && j->kind == Job::Bulk; });
            if (it != queue.end()) {
                waiting = *it;
                queue.erase(it);
                break;
            }
        }
    }
    // The job was flagged first, so a worker that comes back from the module ends the transfer
    // instead of starting a new slice.
    if (running) module->abortTransfers(endpoint);
    if (waiting) {
        // Never started: answered as cancelled at once.
        usb_redir_bulk_packet_header h = waiting->bulk;
        h.status = usb_redir_cancelled;
        // Nothing was moved, so the answer must not repeat the length the guest asked for.
        h.length = h.length_high = 0;
        post([this, id, h, gen = waiting->generation]() mutable {
            if (connected && gen == generation)
                usbredirparser_send_bulk_packet(parser, id, &h, nullptr, 0);
        });
    }
}

// Tells the guest what the module is now: its interfaces and endpoints (from the current
// configuration's first settings), then the device itself.
void UsbredirModuleServer::Impl::sendConnect() {
    EmulatedModule& m = *module;
    // Called after the hello and after each bus event, as these can come in either order. The call
    // that finds all three conditions met makes the announcement.
    if (!helloSeen || connected || !m.attached()) return;
    TransferResult device = m.getDescriptor(1, 0, 18);
    TransferResult head = m.getDescriptor(2, 0, 9);
    if (!device.ok() || device.data.size() < 18 || !head.ok() || head.data.size() < 4) return;
    // Total length of the configuration, little-endian: 0x20, 0x00 gives 32 bytes. The first read
    // of 9 bytes serves to learn it.
    const std::uint16_t total = static_cast<std::uint16_t>(head.data[2] | head.data[3] << 8);
    TransferResult config = m.getDescriptor(2, 0, total);
    if (!config.ok()) return;

    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header endpoints{};
    // Endpoints that the descriptors do not mention stay marked as invalid. Entries 0 and 16 are
    // the two directions of the control endpoint, which has no descriptor; its packet size is byte
    // 7 of the device descriptor.
    std::fill(std::begin(endpoints.type), std::end(endpoints.type), usb_redir_type_invalid);
    endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
    endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = device.data[7];
    const std::vector<std::uint8_t>& d = config.data;
    int currentInterface = -1;
    bool firstSetting = false;
    // Steps from one descriptor to the next by the length in its first byte: lengths 9, 9, 7 put
    // the starts at 0, 9 and 18. A length below 2 ends the walk, as a zero would never advance,
    // and so does a descriptor that runs past the end.
    for (std::size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at]) {
        if (at + d[at] > d.size()) break;
        const std::uint8_t* desc = &d[at];
        if (desc[1] == 4 && desc[0] >= 9) {  // interface
            currentInterface = desc[2];
            // Endpoints that follow another alternate setting are skipped until an interface
            // descriptor with setting 0 comes up again.
            firstSetting = desc[3] == 0;
            if (firstSetting && interfaces.interface_count < 32) {
                const auto i = interfaces.interface_count++;
                interfaces.interface[i] = desc[2];
                interfaces.interface_class[i] = desc[5];
                interfaces.interface_subclass[i] = desc[6];
                interfaces.interface_protocol[i] = desc[7];
            }
        } else if (desc[1] == 5 && desc[0] >= 7 && firstSetting) {  // endpoint
            const int i = endpointIndex(desc[2]);
            // The low two bits of bmAttributes are the transfer type, and usbredir numbers its
            // types in the same way.
            endpoints.type[i] = desc[3] & 3;
            endpoints.interval[i] = desc[6];
            endpoints.interface[i] = static_cast<std::uint8_t>(currentInterface);
            // Little-endian as well: 0x40, 0x00 gives 64.
            endpoints.max_packet_size[i] = static_cast<std::uint16_t>(desc[4] | desc[5] << 8);
        }
    }
    // The interface and endpoint tables go out before the connect message, so the guest knows them
    // when the device appears.
    usbredirparser_send_interface_info(parser, &interfaces);
    usbredirparser_send_ep_info(parser, &endpoints);
    usb_redir_device_connect_header c{};
    c.speed = usb_redir_speed_full;
    c.device_class = device.data[4];
    c.device_subclass = device.data[5];
    c.device_protocol = device.data[6];
    c.vendor_id = static_cast<std::uint16_t>(device.data[8] | device.data[9] << 8);
    c.product_id = static_cast<std::uint16_t>(device.data[10] | device.data[11] << 8);
    c.device_version_bcd = static_cast<std::uint16_t>(device.data[12] | device.data[13] << 8);
    usbredirparser_send_device_connect(parser, &c);
    connected = true;
    std::fprintf(stderr, "qmusb-usbserver: module connected as %04x:%04x\n", c.vendor_id,
                 c.product_id);
}

// On the I/O thread.
void UsbredirModuleServer::Impl::busEvent(emu::BusEvent e) {
    if (e == emu::BusEvent::Detached) {
        // Raised before anything is sent, so replies from the old appearance stay blocked even
        // when the module is connected again at once. Jobs of that appearance still in a queue are
        // run, but their replies are dropped.
        ++generation;
        if (connected) {
            usbredirparser_send_device_disconnect(parser);
            connected = false;
            std::fprintf(stderr, "qmusb-usbserver: module disconnected\n");
        }
    }
    // A renumerating module may already be back.
    sendConnect();
}

// Blocks until stop() is called, the guest closes the connection or an error occurs. It returns
// false only with *error set; a guest that closes is a normal end. The stopping flag stays set
// afterwards, so one object serves one connection.
bool UsbredirModuleServer::serve(int usbFd, int commandFd, std::string* error) {
    Impl& i = *impl_;
    i.fd = usbFd;
    if (i.wake[0] < 0) {
        *error = "no wake-up pipe (out of file descriptors?)";
        return false;
    }
    // The parser reads until the socket has nothing more, so the socket must not block.
    ::fcntl(usbFd, F_SETFL, ::fcntl(usbFd, F_GETFL) | O_NONBLOCK);

    i.parser = usbredirparser_create();
    usbredirparser* p = i.parser;
    // The parser passes this pointer to each callback, which is how the plain functions below find
    // the Impl.
    p->priv = &i;
    p->log_func = &Impl::log;
    p->read_func = &Impl::read;
    p->write_func = &Impl::write;
    p->hello_func = [](void* priv, usb_redir_hello_header*) {
        Impl& s = *Impl::of(priv);
        s.helloSeen = true;
        s.sendConnect();
    };
    // Queued like a control packet, so it takes effect after the control requests the guest sent
    // before it.
    p->reset_func = [](void* priv) {
        auto job = std::make_shared<Job>();
        job->kind = Job::Reset;
        Impl::of(priv)->enqueue(0, job);
    };
    p->set_configuration_func = [](void* priv, std::uint64_t id,
                                   usb_redir_set_configuration_header* h) {
        auto job = std::make_shared<Job>();
        job->kind = Job::SetConfiguration;
        job->id = id;
        job->configuration = h->configuration;
        Impl::of(priv)->enqueue(0, job);
    };
    // Asked of the module directly on the I/O thread, so it does not wait behind queued control
    // jobs. An empty answer is reported as configuration 0.
    p->get_configuration_func = [](void* priv, std::uint64_t id) {
        Impl& s = *Impl::of(priv);
        TransferResult r = s.module->controlTransfer(SetupPacket{0x80, 8, 0, 0, 1});
        usb_redir_configuration_status_header h{redirStatus(r.status),
                                                r.data.empty() ? std::uint8_t(0) : r.data[0]};
        usbredirparser_send_configuration_status(s.parser, id, &h);
    };
    p->set_alt_setting_func = [](void* priv, std::uint64_t id,
                                 usb_redir_set_alt_setting_header* h) {
        auto job = std::make_shared<Job>();
        job->kind = Job::SetAltSetting;
        job->id = id;
        job->interface = h->interface;
        job->alt = h->alt;
        Impl::of(priv)->enqueue(0, job);
    };
    p->get_alt_setting_func = [](void* priv, std::uint64_t id,
                                 usb_redir_get_alt_setting_header* h) {
        usb_redir_alt_setting_status_header s{usb_redir_success, h->interface, 0};
        usbredirparser_send_alt_setting_status(Impl::of(priv)->parser, id, &s);
    };
    p->cancel_data_packet_func = [](void* priv, std::uint64_t id) { Impl::of(priv)->cancel(id); };
    p->control_packet_func = [](void* priv, std::uint64_t id, usb_redir_control_packet_header* h,
                                std::uint8_t* data, int length) {
        Impl& s = *Impl::of(priv);
        auto job = std::make_shared<Job>();
        job->kind = Job::Control;
        job->id = id;
        // Copied because the header belongs to the parser and is valid only during this callback.
        job->control = *h;
        if (!(h->requesttype & 0x80) && data) job->data.assign(data, data + length);
        // The callback owns the data buffer and has to give it back through the parser, also when
        // nothing was copied from it.
        if (data) usbredirparser_free_packet_data(s.parser, data);
        s.enqueue(0, job);
    };
    p->bulk_packet_func = [](void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h,
                             std::uint8_t* data, int length) {
        Impl& s = *Impl::of(priv);
        auto job = std::make_shared<Job>();
        job->kind = Job::Bulk;
        job->id = id;
        job->bulk = *h;
        if (!(h->endpoint & 0x80) && data) job->data.assign(data, data + length);
        if (data) usbredirparser_free_packet_data(s.parser, data);
        // Queued under the full endpoint address, so a waiting read on 0x82 does not hold up
        // writes to 0x02.
        s.enqueue(h->endpoint, job);
    };
    // Nothing waits for the acknowledgement; the generation number already keeps old replies away
    // from a new connection.
    p->device_disconnect_ack_func = [](void*) {};

    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    // A capability takes effect only if the guest has it too. This one allows the upper half of
    // the bulk length that run() reads and fills in.
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    // The callbacks are set before this call. It queues our hello, which the loop below then
    // writes out.
    usbredirparser_init(p, "orvo qmusb-usbserver", caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);

    EmulatedModule& m = *i.module;
    // The module is driven by the service thread and the workers as well, so the event is passed
    // on to the I/O thread, where the connection state lives.
    m.setBusEventCallback([&i](emu::BusEvent e) { i.post([&i, e] { i.busEvent(e); }); });
    // Emulated time passes while the guest is not asking, as it does on a powered module.
    i.service = std::thread([&i] {
        while (!i.stopping) i.module->freeRunningStep();
    });

    bool ok = true;
    std::string commandLine;
    while (!i.stopping) {
        pollfd fds[3] = {{usbFd, POLLIN, 0}, {i.wake[0], POLLIN, 0}, {commandFd, POLLIN, 0}};
        // Asked for only when there is output; a socket that can be written to would otherwise
        // make poll return at once each time.
        if (usbredirparser_has_data_to_write(p)) fds[0].events |= POLLOUT;
        const nfds_t count = commandFd >= 0 ? 3 : 2;
        if (::poll(fds, count, 1000) < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            // The pipe is emptied before the replies are taken. A reply posted after the swap
            // writes a new byte and wakes the next poll; the other way round, its byte could be
            // swallowed and the reply left lying.
            while (::read(i.wake[0], buffer, sizeof buffer) > 0) {
            }
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard lock(i.mutex);
                // Taken out under the lock but run without it, since a reply can lead to another
                // post(), which locks the same mutex.
                todo.swap(i.replies);
            }
            for (auto& f : todo) f();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Only a read error ends the loop, with ok still true. Other results of the parser let
            // it carry on.
            if (usbredirparser_do_read(p) == usbredirparser_read_io_error) break;  // closed
        }
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP))) {
            char buffer[256];
            ssize_t n = ::read(commandFd, buffer, sizeof buffer);
            if (n > 0) {
                // One read may bring part of a line or several lines. What has no line end yet
                // waits here for the next read.
                commandLine.append(buffer, static_cast<std::size_t>(n));
                std::size_t end;
                while ((end = commandLine.find_first_of("\r\n")) != std::string::npos) {
                    std::string line = commandLine.substr(0, end);
                    commandLine.erase(0, end + 1);
                    // "dropped\r\n" splits into "dropped" and an empty line, which gets no answer.
                    if (line.empty()) continue;
                    const std::string answer = handleCommand(line) + "\n";
                    [[maybe_unused]] ssize_t w = ::write(commandFd, answer.data(), answer.size());
                }
            } else if (n == 0) {
                // The command channel was closed; the guest is still served, with poll watching
                // two descriptors from now on.
                commandFd = -1;
            }
        }
        // Replies made in this round go out at once instead of waiting for the next poll to report
        // the socket writable.
        if (usbredirparser_has_data_to_write(p) && usbredirparser_do_write(p) < 0) {
            *error = "usbredir: write to the guest side failed";
            ok = false;
            break;
        }
    }

    // From here the threads are ended in order: the service thread, then the workers. The parser
    // is destroyed last, because queued replies refer to it.
    i.stopping = true;
    m.setBusEventCallback({});
    i.service.join();
    {
        std::lock_guard lock(i.mutex);
        i.workersStop = true;
        // Ends a bulk transfer that would otherwise keep asking the module for as long as it has
        // no data.
        for (auto& [ep, job] : i.running) job->cancelled = true;
    }
    i.work.notify_all();
    // Joined without the lock, as a worker needs it to take its job out of running. No worker can
    // be added meanwhile, since only the parser's callbacks start them.
    for (auto& [ep, t] : i.workers) {
        m.abortTransfers(ep);
        t.join();
    }
    i.workers.clear();
    // Replies that were not sent are dropped unrun. All threads that post have been joined, so the
    // lock is not needed.
    i.replies.clear();
    usbredirparser_destroy(p);
    i.parser = nullptr;
    return ok;
}

}  // namespace orvo::qmusb
