// The user-mode face of the driver: each symbolic link the driver creates becomes a Unix stream
// socket <device dir>/QMUSB-n, each connection to it an open file on the device, served on its
// own thread (so that an abort from one client can free a transfer another client waits in).
// What a lab's clients can do to it is bounded: at most QMUSB_MAX_CONNECTIONS connections (and
// so threads) per device, a descriptor closed as soon as its connection ends, an accept that finds
// the descriptor table full answered rather than retried in a loop, and a command exchange left
// half done by a client that went away ended by the pipe clean-up before anyone else's begins.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"

namespace orvo::qmusb {

class DeviceServer {
  public:
    struct Options {
        std::string directory;  // where the sockets go
        bool setGroup = false;  // give directory and sockets to this group
        gid_t group = 0;
    };
    explicit DeviceServer(Options options);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Creates the directory (mode 0770) when it does not exist yet.
    bool prepare(std::string* error);
    // Link observer: makes the socket of device `name`, or refuses the link.
    kernel::NTSTATUS publish(const std::string& name);
    void unpublish(const std::string& name);
    // Ends every connection and waits for their threads.
    void closeAll();

  private:
    struct Endpoint;
    struct Connection;
    struct Device;
    class HangupWatcher;
    void acceptLoop(Endpoint& endpoint);
    bool acceptOne(Endpoint& endpoint);
    void refuse(int fd, Device& device, const std::string& name);
    void serve(std::shared_ptr<Connection> connection);
    Device& device(const std::string& name);

    Options options_;
    std::unique_ptr<HangupWatcher> watcher_;
    std::mutex mutex_;
    std::condition_variable connectionEnded_;
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::map<Connection*, std::shared_ptr<Connection>> connections_;
    // Kept open so that an accept that finds the descriptor table full can still take the
    // connection off the queue (and answer it) instead of finding it there again at once.
    int spareFd_ = -1;
    // Every accept and every use of the spare happen under this lock: the endpoints' accept
    // threads are the daemon's only makers of descriptors while it serves, and one of them must
    // not take the slot the other has just freed for its refusal, or the spare is lost and both
    // stop taking connections while the table stays full.
    std::mutex descriptorMutex_;
};

}  // namespace orvo::qmusb
