// Presents emulated modules as USB devices through umockdev, so that an unmodified libusb
// program (the daemon's real-USB backend) can be tested without hardware: each module gets a
// sysfs device and a device node under the umockdev testbed, and the usbdevfs requests on that
// node (configuration, URBs, reaping, discards) are answered by the emulated module. A module
// that renumerates leaves (a "remove" event) and comes back at a new address ("add").
//
// The program using this must run under umockdev's preload (umockdev-wrapper), and so must
// every libusb program that is to see the modules (children inherit it).
#pragma once

#include <memory>
#include <string>

#include "module/emulated_module.h"

namespace orvo::qmusb {

class UmockdevModuleServer {
  public:
    UmockdevModuleServer();
    ~UmockdevModuleServer();
    UmockdevModuleServer(const UmockdevModuleServer&) = delete;
    UmockdevModuleServer& operator=(const UmockdevModuleServer&) = delete;

    // Whether this process runs under umockdev's preload.
    static bool inMockEnvironment();

    // Plugs in a new emulated module (in its power-up state); returns its index.
    int addModule(emu::ModuleSettings settings = {});
    emu::EmulatedModule& module(int index);
    // Pulls the module's plug: its device goes away with its transfers.
    void unplug(int index);
    // USB devices that appeared since construction (each renumeration is one more).
    int devicesAdded();
    // usbdevfs requests answered so far (a measure of busy-waiting by the other side).
    long requestsAnswered();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::qmusb
