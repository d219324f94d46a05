// The real-USB bus backend: libusb with hotplug. Devices whose vendor and product identifiers are
// on the list arrive and leave with the hotplug events (a renumerating module leaves and arrives
// anew); transfers go through libusb, bulk transfers asynchronously so that an abort can cancel
// them. One thread handles libusb's events for the whole bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bus_backend.h"

struct libusb_context;
struct libusb_device;

namespace orvo::qmusb {

using UsbId = std::pair<std::uint16_t, std::uint16_t>;  // vendor, product

// The module's boot controller and our firmware.
std::vector<UsbId> defaultModuleIds();

class LibusbBus : public BusBackend {
  public:
    explicit LibusbBus(std::vector<UsbId> ids = defaultModuleIds());
    // Ends the event thread; every device must have been let go of by then.
    ~LibusbBus() override;

    bool start(BusListener& listener, std::string* error) override;
    // Stops reporting arrivals and departures; transfers keep working until destruction.
    void stop() override;

  private:
    class Device;
    static int onHotplug(libusb_context* ctx, libusb_device* device, int event, void* self);
    void arrived(libusb_device* device);
    void left(libusb_device* device);
    bool wanted(libusb_device* device);

    std::vector<UsbId> ids_;
    libusb_context* ctx_ = nullptr;
    int hotplug_ = 0;
    bool registered_ = false;
    BusListener* listener_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reporting_{false};
    std::thread events_;
};

}  // namespace orvo::qmusb
