// The user-mode face of the driver: each symbolic link the driver creates becomes a Unix stream
// socket <device dir>/QMUSB-n, each connection to it an open file on the device, served on its
// own thread (so that an abort from one client can free a transfer another client waits in).
#pragma once

#include <sys/types.h>

#include <atomic>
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
    class HangupWatcher;
    void acceptLoop(Endpoint& endpoint);
    void serve(Connection& connection);
    void reap(bool all);

    Options options_;
    std::unique_ptr<HangupWatcher> watcher_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace orvo::qmusb
