#include "device_server.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "exchange_tracker.h"
#include "qm_protocol.h"
#include "qmusb_device.h"
#include "request_frames.h"

namespace orvo::qmusb {

using namespace orvo::kernel;

namespace {

class SocketStream : public FrameStream {
  public:
    explicit SocketStream(int fd) : fd_(fd) {}
    std::size_t read(void* buffer, std::size_t size) override {
        auto* p = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::recv(fd_, p + done, size - done, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    bool writeAll(const void* buffer, std::size_t size) override {
        auto* p = static_cast<const char*>(buffer);
        while (size > 0) {
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

bool fillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// Watches the connections that wait in a bulk transfer: when a client goes away in the middle of
// one, the transfer's pipe is aborted so the request ends and the module is free for the others.
// Connection threads add and remove themselves with epoll_ctl directly, so watching costs a
// transfer two system calls and no thread switch.
class DeviceServer::HangupWatcher {
  public:
    HangupWatcher()
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "qmusb-hangup");
            run();
        });
    }
    ~HangupWatcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        ::close(epoll_);
    }
    void add(int fd, std::shared_ptr<FILE_OBJECT> file, std::uint8_t pipe) {
        std::lock_guard lock(mutex_);
        entries_[fd] = {std::move(file), pipe};
        epoll_event e{};
        e.events = EPOLLRDHUP;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    void remove(int fd) {
        std::lock_guard lock(mutex_);
        if (entries_.erase(fd)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }

  private:
    struct Entry {
        std::shared_ptr<FILE_OBJECT> file;
        std::uint8_t pipe;
    };
    void run() {
        epoll_event events[16];
        for (;;) {
            int n = ::epoll_wait(epoll_, events, 16, -1);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) {
                    std::lock_guard lock(mutex_);
                    if (stopping_) return;
                    continue;
                }
                Entry e;
                {
                    std::lock_guard lock(mutex_);
                    auto it = entries_.find(fd);
                    if (it == entries_.end()) continue;  // its request ended meanwhile
                    e = std::move(it->second);
                    entries_.erase(it);
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                }
                ULONG information;
                NTSTATUS s = IoDeviceControlFile(e.file.get(), QMUSB_IOCTL_ABORT_PIPE, {&e.pipe, 1},
                                                 {}, &information);
                KdLog("client gone during a transfer: pipe %u aborted, status 0x%08X",
                      unsigned(e.pipe), unsigned(s));
            }
        }
    }

    int epoll_;
    int wake_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::map<int, Entry> entries_;
    std::thread thread_;
};

struct DeviceServer::Endpoint {
    std::string name;
    std::string path;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
};

struct DeviceServer::Connection {
    std::string name;
    int fd = -1;  // -1 once closed; changed under the server's mutex
    Device* device = nullptr;
};

// One device as its connections share it. A device outlives its socket (a module that
// renumerates comes back under the same name), so it is kept for the server's lifetime; there
// are at most QMUSB_MAX_UNITS names.
struct DeviceServer::Device {
    int connections = 0;  // under the server's mutex
    // Refusals not yet logged and when the last refusal line went out: a client opening
    // connections in a loop gets one line a second, not one per connection.
    int refusalsUnlogged = 0;
    std::chrono::steady_clock::time_point lastRefusalLog{};

    // The connection whose bulk transfer or command exchange is under way. Every other
    // connection's bulk transfer waits until it is done, so that a connection that goes away
    // in the middle of an exchange has the pipes cleaned before the module sees anyone else.
    std::mutex mutex;
    std::condition_variable released;
    const Connection* owner = nullptr;
};

namespace {

// Longer than any one exchange takes (a record programmed into the EEPROM takes about 3 s), and
// shorter than the library's wait for a reply, so that a waiting client is served or refused
// before it gives up.
constexpr auto kStalledExchange = std::chrono::seconds(5);

// The library's pipe clean-up, both pipes; every step is tried even when one fails.
void cleanPipes(FILE_OBJECT* file, const std::string& name, const char* why) {
    NTSTATUS worst = STATUS_SUCCESS;
    for (std::uint8_t pipe : {ExchangeTracker::kReplyPipe, ExchangeTracker::kCommandPipe}) {
        for (std::uint32_t code : {QMUSB_IOCTL_ABORT_PIPE, QMUSB_IOCTL_RESET_PIPE}) {
            ULONG information = 0;
            const NTSTATUS s = IoDeviceControlFile(file, code, {&pipe, 1}, {}, &information);
            if (!NT_SUCCESS(s)) worst = s;
        }
    }
    KdLog("%s: exchange left unfinished (%s): both pipes cleaned, status 0x%08X", name.c_str(), why,
          unsigned(worst));
}

// Takes the reply the module holds for a client that went away, so that its reply endpoint is
// free again without being reset: a reset of the reply endpoint while a reply sits in it leaves
// the emulated module (and so maybe a real one) deaf to the next command now and then, while a
// reply taken is a state the module knows. Reads one packet at a time until `expected` bytes
// (0: not known) or a short packet have come; a packet that does not come in time (500 ms, or
// 150 ms in the middle of a reply) ends it, the read then being aborted.
void drainReply(FILE_OBJECT* file, const std::string& name, std::size_t expected, const char* why) {
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false, done = false;
    std::chrono::steady_clock::time_point deadline;
    std::thread timer([&] {
        std::unique_lock lock(mutex);
        while (!done) {
            if (!reading) {
                changed.wait(lock);
            } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout && reading &&
                       std::chrono::steady_clock::now() >= deadline) {
                reading = false;
                std::uint8_t pipe = ExchangeTracker::kReplyPipe;
                ULONG information = 0;
                IoDeviceControlFile(file, QMUSB_IOCTL_ABORT_PIPE, {&pipe, 1}, {}, &information);
            }
        }
    });
    std::size_t got = 0;
    std::uint8_t packet[QM_PACKET_SIZE];
    // A reply not begun may wait for an EEPROM read; the rest of one under way streams.
    const auto patience = std::chrono::milliseconds(expected ? 500 : 150);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            reading = true;
            deadline = std::chrono::steady_clock::now() + patience;
        }
        changed.notify_all();
        std::uint8_t pipe = ExchangeTracker::kReplyPipe;
        ULONG information = 0;
        const NTSTATUS s = IoDeviceControlFile(file, QMUSB_IOCTL_BULK_READ, {&pipe, 1},
                                               {packet, sizeof packet}, &information);
        {
            std::lock_guard lock(mutex);
            reading = false;
        }
        if (!NT_SUCCESS(s)) break;
        got += information;
        if (information < sizeof packet || (expected && got >= expected)) break;
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    timer.join();
    KdLog("%s: exchange left unfinished (%s): %zu byte%s of its reply taken", name.c_str(), why,
          got, got == 1 ? "" : "s");
}

}  // namespace

DeviceServer::DeviceServer(Options options)
    : options_(std::move(options)), watcher_(std::make_unique<HangupWatcher>()) {
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

DeviceServer::~DeviceServer() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, e] : endpoints_) names.push_back(name);
    }
    for (auto& n : names) unpublish(n);
    closeAll();
    if (spareFd_ >= 0) ::close(spareFd_);
}

bool DeviceServer::prepare(std::string* error) {
    const std::string& dir = options_.directory;
    if (::mkdir(dir.c_str(), 0770) == 0) {
        // mkdir applies the umask; the mode is the point, so set it outright.
        if (::chmod(dir.c_str(), 0770) != 0 ||
            (options_.setGroup &&
             ::chown(dir.c_str(), static_cast<uid_t>(-1), options_.group) != 0)) {
            *error = "cannot set the mode or group of " + dir + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (errno != EEXIST) {
        *error = "cannot create the device directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    return true;
}

NTSTATUS DeviceServer::publish(const std::string& name) {
    auto e = std::make_unique<Endpoint>();
    e->name = name;
    e->path = options_.directory + "/" + name;
    sockaddr_un address;
    if (!fillAddress(e->path, &address)) {
        KdLog("%s: socket path too long: %s", name.c_str(), e->path.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    // A socket left by a daemon that died is taken over; one that answers belongs to a daemon
    // that still runs, and its number is taken.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (alive) {
            KdLog("%s: %s is served by another process", name.c_str(), e->path.c_str());
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    ::unlink(e->path.c_str());
    e->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    e->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (e->listenFd < 0 || e->wakeFd < 0) {
        KdLog("%s: no socket: %s", name.c_str(), std::strerror(errno));
        if (e->listenFd >= 0) ::close(e->listenFd);
        if (e->wakeFd >= 0) ::close(e->wakeFd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The socket is born with mode 0660: no moment in which others could connect.
    mode_t old = ::umask(0117);
    int bound = ::bind(e->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    bool ok = bound == 0 && ::chmod(e->path.c_str(), 0660) == 0 &&
              (!options_.setGroup ||
               ::chown(e->path.c_str(), static_cast<uid_t>(-1), options_.group) == 0) &&
              ::listen(e->listenFd, 16) == 0 &&
              // Accepts run under a lock shared by the endpoints: one must never wait there.
              ::fcntl(e->listenFd, F_SETFL, ::fcntl(e->listenFd, F_GETFL) | O_NONBLOCK) == 0;
    if (!ok) {
        KdLog("%s: cannot serve %s: %s", name.c_str(), e->path.c_str(), std::strerror(errno));
        if (bound == 0) ::unlink(e->path.c_str());
        ::close(e->listenFd);
        ::close(e->wakeFd);
        return STATUS_UNSUCCESSFUL;
    }
    Endpoint* raw = e.get();
    {
        std::lock_guard lock(mutex_);
        endpoints_[name] = std::move(e);
    }
    raw->thread = std::thread([this, raw] {
        // The server's threads carry names of their own, so their share of the daemon's time
        // can be told from the emulated modules'.
        pthread_setname_np(pthread_self(), "qmusb-accept");
        acceptLoop(*raw);
    });
    KdLog("%s: serving %s", name.c_str(), raw->path.c_str());
    return STATUS_SUCCESS;
}

void DeviceServer::unpublish(const std::string& name) {
    std::unique_ptr<Endpoint> e;
    {
        std::lock_guard lock(mutex_);
        auto it = endpoints_.find(name);
        if (it == endpoints_.end()) return;
        e = std::move(it->second);
        endpoints_.erase(it);
    }
    ::unlink(e->path.c_str());
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(e->wakeFd, &one, sizeof one);
    e->thread.join();
    ::close(e->listenFd);
    ::close(e->wakeFd);
}

DeviceServer::Device& DeviceServer::device(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& d = devices_[name];
    if (!d) d = std::make_unique<Device>();
    return *d;
}

void DeviceServer::acceptLoop(Endpoint& endpoint) {
    for (;;) {
        pollfd fds[2] = {{endpoint.listenFd, POLLIN, 0}, {endpoint.wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (acceptOne(endpoint)) continue;
        // The system is out of something (descriptors, memory) and the connection is still
        // queued: wait a little instead of finding it again at once, at full speed.
        pollfd wake{endpoint.wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) return;
    }
}

bool DeviceServer::acceptOne(Endpoint& endpoint) {
    Device& d = device(endpoint.name);
    std::unique_lock descriptors(descriptorMutex_);
    int fd = ::accept4(endpoint.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == ECONNABORTED) return true;
        if (error != EMFILE && error != ENFILE) {
            KdLog("%s: accept failed: %s", endpoint.name.c_str(), std::strerror(error));
            return false;
        }
        // A spare lost to a descriptor made elsewhere comes back once one is free again.
        if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The descriptor table is full: the spare descriptor makes room for this one
        // connection, which is answered and closed, so the client learns why at once.
        if (spareFd_ >= 0) {
            ::close(spareFd_);
            fd = ::accept4(endpoint.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const QmusbReplyHead head{QMUSB_FRAME_MAGIC, QMUSB_STATUS_INSUFFICIENT_RESOURCES, 0,
                                          0};
                [[maybe_unused]] ssize_t n =
                    ::send(fd, &head, sizeof head, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
            }
            spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        descriptors.unlock();
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - d.lastRefusalLog >= std::chrono::seconds(1)) {
            d.lastRefusalLog = now;
            KdLog("%s: connection refused: %s (descriptor limit reached)", endpoint.name.c_str(),
                  std::strerror(error));
        }
        return fd >= 0;
    }
    descriptors.unlock();
    auto c = std::make_shared<Connection>();
    c->name = endpoint.name;
    c->fd = fd;
    c->device = &d;
    {
        std::lock_guard lock(mutex_);
        if (d.connections >= QMUSB_MAX_CONNECTIONS) {
            c.reset();
        } else {
            ++d.connections;
            connections_[c.get()] = c;
        }
    }
    if (c) {
        try {
            std::thread([this, c] {
                pthread_setname_np(pthread_self(), "qmusb-conn");
                serve(c);
            }).detach();
            return true;
        } catch (const std::system_error& e) {
            KdLog("%s: no thread for a connection: %s", endpoint.name.c_str(), e.what());
            std::lock_guard lock(mutex_);
            --d.connections;
            connections_.erase(c.get());
        }
    }
    refuse(fd, d, endpoint.name);
    return true;
}

void DeviceServer::refuse(int fd, Device& d, const std::string& name) {
    // A fresh connection's send buffer is empty, so the reply goes out without waiting.
    const QmusbReplyHead head{QMUSB_FRAME_MAGIC, QMUSB_STATUS_INSUFFICIENT_RESOURCES, 0, 0};
    [[maybe_unused]] ssize_t n = ::send(fd, &head, sizeof head, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++d.refusalsUnlogged;
    const auto now = std::chrono::steady_clock::now();
    if (now - d.lastRefusalLog >= std::chrono::seconds(1)) {
        KdLog("%s: %d connection%s refused: %d open, the most one device serves", name.c_str(),
              d.refusalsUnlogged, d.refusalsUnlogged == 1 ? "" : "s", d.connections);
        d.refusalsUnlogged = 0;
        d.lastRefusalLog = now;
    }
}

void DeviceServer::serve(std::shared_ptr<Connection> c) {
    Device& d = *c->device;
    FileHandle file;
    NTSTATUS s = IoOpenFile(c->name, &file);
    if (!NT_SUCCESS(s)) {
        KdLog("%s: open failed, status 0x%08X", c->name.c_str(), unsigned(s));
    } else {
        SocketStream stream(c->fd);
        ExchangeTracker exchange;
        // Ends the exchange this connection has under way, if any, and lets the others on.
        auto endExchange = [&](const char* why) {
            std::unique_lock lock(d.mutex);
            if (d.owner != c.get()) return;
            if (exchange.midExchange()) {
                lock.unlock();
                if (exchange.awaitingReply())
                    drainReply(file.get(), c->name, exchange.replyLeft(), why);
                else
                    cleanPipes(file.get(), c->name, why);
                lock.lock();
            }
            exchange.reset();
            d.owner = nullptr;
            d.released.notify_all();
        };
        FrameEnd end = serveRequestFrames(stream, [&](const DeviceRequest& r) {
            ULONG information = 0;
            if (!frameCarriesOutput(r.code) || r.input.empty()) {
                NTSTATUS status =
                    IoDeviceControlFile(file.get(), r.code, r.input, r.output, &information);
                return DeviceReply{static_cast<std::uint32_t>(status), information};
            }
            const std::uint8_t pipe = r.input[0];
            const char* cleanFirst = nullptr;
            bool drainFirst = false;
            {
                std::unique_lock lock(d.mutex);
                // An exchange that another connection found stalled and ended is over.
                if (d.owner != c.get()) exchange.reset();
                if (d.owner != c.get() &&
                    !d.released.wait_for(lock, kStalledExchange, [&] { return !d.owner; }))
                    cleanFirst = "another connection stalled in it";
                else if ((drainFirst = exchange.commandOverUnreadReply(pipe)))
                    cleanFirst = "a new command over an unread reply";
                d.owner = c.get();
            }
            if (drainFirst) {
                drainReply(file.get(), c->name, exchange.replyLeft(), cleanFirst);
            } else if (cleanFirst) {
                // Whatever the stalled connection left: a reply is taken first, then both pipes
                // are cleaned for a command still waiting for its data.
                drainReply(file.get(), c->name, 0, cleanFirst);
                cleanPipes(file.get(), c->name, cleanFirst);
            }
            if (cleanFirst) exchange.reset();
            // Only a bulk transfer can wait without end for the module.
            watcher_->add(c->fd, file, pipe);
            NTSTATUS status =
                IoDeviceControlFile(file.get(), r.code, r.input, r.output, &information);
            watcher_->remove(c->fd);
            const bool ok = NT_SUCCESS(status);
            // A reply read that failed (aborted because its client went away, most likely) may
            // have left the rest of the reply in the module.
            const bool replyBroken =
                !ok && pipe == ExchangeTracker::kReplyPipe && exchange.awaitingReply();
            const std::size_t moved = std::min<std::size_t>(information, r.output.size());
            const bool inStep = exchange.transferred(pipe,
                                                     pipe == ExchangeTracker::kCommandPipe && ok
                                                         ? r.output.first(moved)
                                                         : std::span<std::uint8_t>{},
                                                     ok, moved);
            // Only the owner cleans up: a connection whose stalled exchange another one took
            // over must not take that one's reply.
            bool owner;
            {
                std::lock_guard lock(d.mutex);
                owner = d.owner == c.get();
            }
            if (!owner)
                exchange.reset();
            else if (replyBroken)
                drainReply(file.get(), c->name, 0, "its reply read failed");
            else if (!inStep)
                cleanPipes(file.get(), c->name, "a transfer failed");
            if (!exchange.midExchange()) endExchange("");
            return DeviceReply{static_cast<std::uint32_t>(status), information};
        });
        if (end != FrameEnd::Closed)
            KdLog("%s: connection closed: %s", c->name.c_str(), frameEndText(end));
        endExchange(end == FrameEnd::Closed ? "connection closed" : frameEndText(end));
        IoCloseFile(file);
    }
    // The descriptor goes now, not when the next client connects; after this the thread
    // touches nothing of the server, which may be going away.
    bool last;
    {
        std::lock_guard lock(mutex_);
        ::close(c->fd);
        c->fd = -1;
        --d.connections;
        connections_.erase(c.get());
        last = connections_.empty();
        connectionEnded_.notify_all();
    }
    // With every client gone, what their buffers took goes back to the system, so that a day of
    // clients coming and going leaves the daemon the size it started with.
    if (last) malloc_trim(0);
}

void DeviceServer::closeAll() {
    std::unique_lock lock(mutex_);
    for (auto& [raw, c] : connections_)
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    connectionEnded_.wait(lock, [&] { return connections_.empty(); });
}

}  // namespace orvo::qmusb
