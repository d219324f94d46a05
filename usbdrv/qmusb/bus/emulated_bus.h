// The emulated bus: emulated acquisition modules attached to the daemon's own USB host, each in
// its unprogrammed power-up state, so the driver finds the boot device and downloads the
// firmware as it would on a real module. One service thread per module keeps its emulated time
// going between transfers (the firmware's renumeration, the frame counter).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bus_backend.h"
#include "module/emulated_module.h"

namespace orvo::qmusb {

// One control request as the module got it; for OUT requests with the bytes sent.
struct ControlRecord {
    UsbSetup setup;
    std::vector<std::uint8_t> data;
};

class EmulatedBus : public BusBackend {
  public:
    // `modules` modules, each with `settings` (tests keep FreeRunning pacing; the daemon paces
    // them to the wall clock).
    explicit EmulatedBus(int modules, emu::ModuleSettings settings = {});
    ~EmulatedBus() override;

    bool start(BusListener& listener, std::string* error) override;
    void stop() override;

    int moduleCount();
    emu::EmulatedModule& module(int index);  // 0-based
    // Attaches one more module, powered up in its boot state; returns its index.
    int addModule(emu::ModuleSettings settings = {});
    void unplug(int index);
    void plugIn(int index);
    // The device the module is on the bus as now (none while detached).
    std::shared_ptr<UsbDevice> device(int index);

    // Every control request the host sent the module since it was added, in order.
    std::vector<ControlRecord> controlLog(int index);
    // Bulk transfers the host started on the module since it was added.
    std::size_t bulkTransfers(int index);
    // A bus fault for tests: a control request for which `fail` answers true stalls without
    // reaching the module (as a transfer error on the wire would end it).
    void setControlFault(int index, std::function<bool(const UsbSetup&)> fail);

  private:
    struct Slot;
    class Device;
    void serve(Slot& slot);
    void attachSlot(Slot& slot);

    emu::ModuleSettings defaults_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    BusListener* listener_ = nullptr;
};

}  // namespace orvo::qmusb
