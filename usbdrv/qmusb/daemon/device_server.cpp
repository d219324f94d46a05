#include "device_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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
        thread_ = std::thread([this] { run(); });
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
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
};

DeviceServer::DeviceServer(Options options)
    : options_(std::move(options)), watcher_(std::make_unique<HangupWatcher>()) {}

DeviceServer::~DeviceServer() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, e] : endpoints_) names.push_back(name);
    }
    for (auto& n : names) unpublish(n);
    closeAll();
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
              ::listen(e->listenFd, 16) == 0;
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
    raw->thread = std::thread([this, raw] { acceptLoop(*raw); });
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

void DeviceServer::acceptLoop(Endpoint& endpoint) {
    for (;;) {
        pollfd fds[2] = {{endpoint.listenFd, POLLIN, 0}, {endpoint.wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int fd = ::accept4(endpoint.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_unique<Connection>();
        c->name = endpoint.name;
        c->fd = fd;
        Connection* raw = c.get();
        reap(false);
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(c));
            raw->thread = std::thread([this, raw] { serve(*raw); });
        }
    }
}

void DeviceServer::serve(Connection& c) {
    FileHandle file;
    NTSTATUS s = IoOpenFile(c.name, &file);
    if (!NT_SUCCESS(s)) {
        KdLog("%s: open failed, status 0x%08X", c.name.c_str(), unsigned(s));
    } else {
        SocketStream stream(c.fd);
        FrameEnd end = serveRequestFrames(stream, [&](const DeviceRequest& r) {
            // Only a bulk transfer can wait without end for the module.
            const bool watch = frameCarriesOutput(r.code) && !r.input.empty();
            if (watch) watcher_->add(c.fd, file, r.input[0]);
            ULONG information = 0;
            NTSTATUS status =
                IoDeviceControlFile(file.get(), r.code, r.input, r.output, &information);
            if (watch) watcher_->remove(c.fd);
            return DeviceReply{static_cast<std::uint32_t>(status), information};
        });
        if (end != FrameEnd::Closed)
            KdLog("%s: connection closed: %s", c.name.c_str(), frameEndText(end));
        IoCloseFile(file);
    }
    ::shutdown(c.fd, SHUT_RDWR);
    c.finished = true;
}

void DeviceServer::reap(bool all) {
    std::vector<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(mutex_);
        auto it = std::partition(connections_.begin(), connections_.end(),
                                 [&](auto& c) { return !all && !c->finished; });
        for (auto i = it; i != connections_.end(); ++i) done.push_back(std::move(*i));
        connections_.erase(it, connections_.end());
    }
    for (auto& c : done) {
        if (all) ::shutdown(c->fd, SHUT_RDWR);
        c->thread.join();
        ::close(c->fd);
    }
}

void DeviceServer::closeAll() {
    reap(true);
}

}  // namespace orvo::qmusb
