// The interface between the daemon's USB bus driver and whatever really carries the transfers:
// the emulated bus (emulated modules in this process) or libusb (modules on real USB). A backend
// reports devices arriving and leaving; each device does control and bulk transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace orvo::qmusb {

struct UsbSetup {
    std::uint8_t requestType = 0;  // bit 7: device to host
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    bool in() const { return (requestType & 0x80) != 0; }
};

enum class UsbResult {
    Ok,
    Stall,      // the device stalled the endpoint or the request
    NoDevice,   // the device is gone (unplugged, renumerating, removed)
    Cancelled,  // an abort on the endpoint ended it
    Overflow,   // the device sent more than the buffer holds
    Error,      // anything else (no response, bad request, host trouble)
};
const char* usbResultName(UsbResult result);

struct UsbTransfer {
    UsbResult result = UsbResult::Ok;
    std::size_t length = 0;  // bytes moved, also the part moved before an error
};

// One attached device, from its arrival until it leaves; a device that renumerates is a new one.
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;
    // For logs: where the device is ("emulated module 1", "usb 1-2").
    virtual std::string location() const = 0;
    // Control transfer on endpoint 0; data is filled (IN) or sent (OUT), setup.length bytes.
    virtual UsbTransfer control(const UsbSetup& setup, std::span<std::uint8_t> data) = 0;
    // Sets the configuration (0: unconfigured) and takes the interfaces this host uses.
    virtual UsbTransfer setConfiguration(std::uint8_t value) = 0;
    // Bulk or interrupt transfer; IN when bit 7 of the endpoint is set. Blocks without time-out
    // until it completes, a short packet ends an IN transfer, abortEndpoint() ends it, or the
    // device goes.
    virtual UsbTransfer bulk(std::uint8_t endpoint, std::span<std::uint8_t> data) = 0;
    // Ends every transfer in progress on the endpoint with Cancelled; later ones are unaffected.
    virtual void abortEndpoint(std::uint8_t endpoint) = 0;
    // Clears a halt on the endpoint (the reset of a pipe).
    virtual UsbTransfer clearHalt(std::uint8_t endpoint) = 0;
    // The bus's current frame number; 0 when not known.
    virtual std::uint32_t frameNumber() = 0;
    // The host gives the device up (surprise removal, shutdown): transfers in progress end and
    // every later call fails with NoDevice.
    virtual void giveUp() = 0;
};

class BusListener {
  public:
    virtual ~BusListener() = default;
    virtual void deviceArrived(std::shared_ptr<UsbDevice> device) = 0;
    virtual void deviceLeft(UsbDevice* device) = 0;
};

class BusBackend {
  public:
    virtual ~BusBackend() = default;
    // Starts reporting: devices present now arrive first. Events come from the backend's threads.
    virtual bool start(BusListener& listener, std::string* error) = 0;
    // Stops reporting and stops the backend's threads; no event comes after it returns.
    virtual void stop() = 0;
};

}  // namespace orvo::qmusb
