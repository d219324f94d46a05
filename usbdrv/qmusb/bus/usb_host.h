// The host side below and around the function driver: the USB bus driver, whose device objects
// (one per attached USB device) turn URBs into transfers on a bus backend, and the plug-and-play
// manager, which adds the function driver to each arriving device, starts it, and removes it
// again when the device leaves. Plug-and-play work runs on one thread of its own, one event at a
// time, so a removal that waits for requests in flight never blocks a backend's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_backend.h"
#include "kernel.h"

namespace orvo::qmusb {

class UsbHost : public BusListener {
  public:
    UsbHost();
    // Removes every device (as at shutdown) and stops the plug-and-play thread.
    ~UsbHost() override;
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    void deviceArrived(std::shared_ptr<UsbDevice> device) override;
    void deviceLeft(UsbDevice* device) override;

    // An orderly removal of one device that is still attached (no surprise removal first, so
    // transfers in progress are waited for, not ended). Returns at once; the work is queued.
    void requestRemoval(UsbDevice* device);
    // Removes every device as if it had been surprise-removed and waits until that is done.
    void removeAll();
    // Waits until every queued plug-and-play event has been handled.
    void waitIdle();

    // The devices the driver serves now, by name ("QMUSB-1"), in order of arrival.
    std::vector<std::string> deviceNames();

    kernel::DRIVER_OBJECT& functionDriver() { return driver_; }

  private:
    struct Event {
        enum Kind { Arrive, Leave, Remove, RemoveAll } kind;
        std::shared_ptr<UsbDevice> device;
        UsbDevice* raw = nullptr;
    };
    struct Node {
        std::shared_ptr<UsbDevice> device;
        kernel::DEVICE_OBJECT* pdo = nullptr;
        std::string name;  // QMUSB-n
        bool removing = false;
    };

    void post(Event event);
    void run();
    void arrive(std::shared_ptr<UsbDevice> device);
    void remove(UsbDevice* device, bool surprise);

    kernel::DRIVER_OBJECT driver_{};
    kernel::DRIVER_OBJECT busDriver_{};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<Node> nodes_;  // touched only by the plug-and-play thread, read under mutex_
    std::thread thread_;
};

}  // namespace orvo::qmusb
