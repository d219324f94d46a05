/*
 * Opens the listed USB devices as libusb's hotplug callback reports them, wraps each in a Device
 * shared with the listener, and on departure asks for its pending transfers to end before telling
 * the listener. Control requests block inside libusb, while a bulk call submits an asynchronous
 * transfer and sleeps until the completion callback wakes it, which needs the event thread that
 * start() launches. stop() only silences the reports; the destructor joins the event thread before
 * it drops the bus's devices and closes the libusb context.
 */
#include "libusb_bus.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>

#include "kernel.h"

namespace orvo::qmusb {

using orvo::kernel::KdLog;

std::vector<UsbId> defaultModuleIds() {
    return {{0x0547, 0x2131}, {0x1209, 0x0001}};
}

namespace {

// Control transfers end; only bulk transfers wait for as long as the module takes.
constexpr unsigned kControlTimeoutMs = 5000;

// Codes without a case, such as LIBUSB_ERROR_TIMEOUT from a control request that ran its 5000 ms
// or LIBUSB_ERROR_BUSY, come out as a plain Error, so callers cannot tell them apart.
UsbResult resultOf(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return UsbResult::Ok;
        case LIBUSB_ERROR_PIPE:
            return UsbResult::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbResult::NoDevice;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbResult::Overflow;
        case LIBUSB_ERROR_INTERRUPTED:
            return UsbResult::Cancelled;
        default:
            return UsbResult::Error;
    }
}

UsbResult resultOfTransfer(libusb_transfer_status s) {
    switch (s) {
        case LIBUSB_TRANSFER_COMPLETED:
            return UsbResult::Ok;
        case LIBUSB_TRANSFER_STALL:
            return UsbResult::Stall;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return UsbResult::NoDevice;
        case LIBUSB_TRANSFER_CANCELLED:
            return UsbResult::Cancelled;
        case LIBUSB_TRANSFER_OVERFLOW:
            return UsbResult::Overflow;
        default:
            return UsbResult::Error;
    }
}

double monotonicMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

class LibusbBus::Device : public UsbDevice {
  public:
    // Takes over the open handle and adds its own reference to the libusb_device, so the pointer
    // that left() compares cannot be reused for another device while this object lives.
    Device(libusb_device* device, libusb_device_handle* handle)
        : device_(libusb_ref_device(device)), handle_(handle), arrivedMs_(monotonicMs()) {
        std::uint8_t ports[8];
        int n = libusb_get_port_numbers(device, ports, 8);
        location_ = "usb " + std::to_string(libusb_get_bus_number(device)) + "-";
        // Bus 3 with ports 1 and 4 gives "usb 3-1.4"; a negative n, libusb's error return, skips
        // the loop and leaves "usb 3-".
        for (int i = 0; i < n; ++i) location_ += (i ? "." : "") + std::to_string(ports[i]);
        // With this on, claiming interface 0 detaches a kernel driver bound to it, and releasing
        // the interface attaches that driver again.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
    }
    ~Device() override {
        if (claimed_) libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_unref_device(device_);
    }
    libusb_device* raw() const { return device_; }

    std::string location() const override { return location_; }

    UsbTransfer control(const UsbSetup& setup, std::span<std::uint8_t> data) override {
        if (gone_) return {UsbResult::NoDevice, 0};
        // The buffer bounds the request too: with setup.length 64 and 18 bytes of data, 18 are
        // asked for, so libusb cannot write past the span.
        const std::uint16_t length =
            static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), setup.length));
        int n = libusb_control_transfer(handle_, setup.requestType, setup.request, setup.value,
                                        setup.index, data.data(), length, kControlTimeoutMs);
        if (n < 0) return {resultOf(n), 0};
        return {UsbResult::Ok, static_cast<std::size_t>(n)};
    }

    UsbTransfer setConfiguration(std::uint8_t value) override {
        if (gone_) return {UsbResult::NoDevice, 0};
        // libusb refuses to change the configuration while an interface is claimed, so the claim
        // is dropped first and taken again below for a nonzero value.
        if (claimed_) {
            libusb_release_interface(handle_, 0);
            claimed_ = false;
        }
        int current = -1;
        libusb_get_configuration(handle_, &current);
        // Setting the configuration the device already has would reset its endpoints for nothing.
        if (current != value) {
            // libusb takes -1, not 0, as the request to leave the device unconfigured.
            int r = libusb_set_configuration(handle_, value ? value : -1);
            if (r != LIBUSB_SUCCESS) return {resultOf(r), 0};
        }
        if (value) {
            int r = libusb_claim_interface(handle_, 0);
            if (r != LIBUSB_SUCCESS) return {resultOf(r), 0};
            claimed_ = true;
        }
        return {UsbResult::Ok, 0};
    }

    // Once the transfer is submitted, blocks the caller until onDone() marks it finished. The
    // Pending record lives in this stack frame, so returning earlier would leave the callback with
    // a dangling pointer.
    UsbTransfer bulk(std::uint8_t endpoint, std::span<std::uint8_t> data) override {
        if (gone_) return {UsbResult::NoDevice, 0};
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) return {UsbResult::Error, 0};
        Pending p;
        p.endpoint = endpoint;
        p.transfer = t;
        p.mutex = &mutex_;
        p.done = &done_;
        // The final 0 means no timeout: the transfer lasts until the device ends it or it is
        // cancelled.
        libusb_fill_bulk_transfer(t, handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                  &Device::onDone, &p, 0);
        {
            // Held across the submit and push_back, so a completion that comes at once waits in
            // onDone() until the record is listed and this thread is waiting.
            std::unique_lock lock(mutex_);
            int r = libusb_submit_transfer(t);
            if (r != LIBUSB_SUCCESS) {
                libusb_free_transfer(t);
                return {resultOf(r), 0};
            }
            pending_.push_back(&p);
            done_.wait(lock, [&] { return p.finished; });
            pending_.remove(&p);
        }
        UsbTransfer result{resultOfTransfer(t->status), static_cast<std::size_t>(t->actual_length)};
        libusb_free_transfer(t);
        return result;
    }

    // Only asks for the cancel; a bulk() call on the endpoint returns later, when onDone() has
    // run. The lock keeps listed transfers from being freed meanwhile, because bulk() takes its
    // record off the list under the same lock before it frees the transfer.
    void abortEndpoint(std::uint8_t endpoint) override {
        std::lock_guard lock(mutex_);
        for (Pending* p : pending_)
            if (p->endpoint == endpoint && !p->finished) libusb_cancel_transfer(p->transfer);
    }

    UsbTransfer clearHalt(std::uint8_t endpoint) override {
        if (gone_) return {UsbResult::NoDevice, 0};
        int r = libusb_clear_halt(handle_, endpoint);
        return {resultOf(r), 0};
    }

    // Linux gives user space no access to the bus's frame counter; 1 ms frames counted from the
    // device's arrival keep the number's meaning (it grows by one per millisecond, never 0).
    std::uint32_t frameNumber() override {
        if (gone_) return 0;
        // The cast drops the fraction: 0.4 ms after arrival gives 0 + 1 = 1, and 2.7 ms gives 3.
        return static_cast<std::uint32_t>(monotonicMs() - arrivedMs_) + 1;
    }

    void giveUp() override {
        std::lock_guard lock(mutex_);
        gone_ = true;
        for (Pending* p : pending_)
            if (!p->finished) libusb_cancel_transfer(p->transfer);
    }

  private:
    struct Pending {
        std::uint8_t endpoint = 0;
        libusb_transfer* transfer = nullptr;
        bool finished = false;
        std::mutex* mutex = nullptr;
        std::condition_variable* done = nullptr;
    };
    // Runs on the event thread.
    static void LIBUSB_CALL onDone(libusb_transfer* t) {
        // This is the record in bulk()'s stack frame. It may be gone as soon as the lock is
        // released, so the notify happens while the lock is held.
        auto* p = static_cast<Pending*>(t->user_data);
        std::lock_guard lock(*p->mutex);
        p->finished = true;
        p->done->notify_all();
    }

    libusb_device* device_;
    libusb_device_handle* handle_;
    double arrivedMs_;
    std::string location_;
    bool claimed_ = false;
    std::atomic<bool> gone_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    std::list<Pending*> pending_;
};

LibusbBus::LibusbBus(std::vector<UsbId> ids) : ids_(std::move(ids)) {}

LibusbBus::~LibusbBus() {
    stop();
    if (!ctx_) return;
    // Set before the interrupt, or the woken event thread could find the flag still clear and
    // block again.
    stopping_ = true;
    libusb_interrupt_event_handler(ctx_);
    if (events_.joinable()) events_.join();
    {
        std::lock_guard lock(mutex_);
        // Comes after the join and before libusb_exit(), since device handles have to be closed
        // while the context still exists.
        devices_.clear();
    }
    libusb_exit(ctx_);
}

bool LibusbBus::start(BusListener& listener, std::string* error) {
    int r = libusb_init(&ctx_);
    if (r != LIBUSB_SUCCESS) {
        *error = std::string("libusb: ") + libusb_strerror(static_cast<libusb_error>(r));
        ctx_ = nullptr;
        return false;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        *error = "libusb: no hotplug support on this system";
        return false;
    }
    // Both must be set before registering, because LIBUSB_HOTPLUG_ENUMERATE reports the present
    // devices at once and onHotplug() drops whatever comes while reporting_ is false.
    listener_ = &listener;
    reporting_ = true;
    // Devices present now arrive from inside the registration (on this thread).
    r = libusb_hotplug_register_callback(
        ctx_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY,
        [](libusb_context* c, libusb_device* d, libusb_hotplug_event e, void* self) {
            return LibusbBus::onHotplug(c, d, static_cast<int>(e), self);
        },
        this, &hotplug_);
    if (r != LIBUSB_SUCCESS) {
        *error = std::string("libusb hotplug: ") + libusb_strerror(static_cast<libusb_error>(r));
        return false;
    }
    registered_ = true;
    events_ = std::thread([this] {
        while (!stopping_) libusb_handle_events(ctx_);  // blocks in poll while nothing happens
    });
    std::string list;
    for (auto& [v, p] : ids_) {
        char id[16];
        std::snprintf(id, sizeof id, "%s%04x:%04x", list.empty() ? "" : " ", v, p);
        list += id;
    }
    KdLog("libusb bus: serving %s", list.c_str());
    return true;
}

void LibusbBus::stop() {
    reporting_ = false;
    if (ctx_ && registered_) {
        libusb_hotplug_deregister_callback(ctx_, hotplug_);
        registered_ = false;
    }
}

int LibusbBus::onHotplug(libusb_context*, libusb_device* device, int event, void* self) {
    auto* bus = static_cast<LibusbBus*>(self);
    if (!bus->reporting_) return 0;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        bus->arrived(device);
    } else {
        bus->left(device);
    }
    // Returning 0 keeps the callback registered; libusb takes 1 as a wish to deregister it.
    return 0;
}

bool LibusbBus::wanted(libusb_device* device) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS) return false;
    return std::find(ids_.begin(), ids_.end(), UsbId{d.idVendor, d.idProduct}) != ids_.end();
}

void LibusbBus::arrived(libusb_device* device) {
    if (!wanted(device)) return;
    libusb_device_handle* handle = nullptr;
    int r = libusb_open(device, &handle);
    if (r != LIBUSB_SUCCESS) {
        KdLog("usb %u-%u: cannot open: %s (see the udev rule in docs/driver-daemon.md)",
              unsigned(libusb_get_bus_number(device)), unsigned(libusb_get_device_address(device)),
              libusb_strerror(static_cast<libusb_error>(r)));
        return;
    }
    auto d = std::make_shared<Device>(device, handle);
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(d);
    }
    listener_->deviceArrived(d);
}

void LibusbBus::left(libusb_device* device) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](auto& x) { return x->raw() == device; });
        // Devices that were not wanted or could not be opened are not in the list, and the
        // listener never heard of them.
        if (it == devices_.end()) return;
        // This copy keeps the Device alive until the listener has been told, as deviceLeft() gets
        // only a raw pointer.
        d = *it;
        devices_.erase(it);
    }
    d->giveUp();
    listener_->deviceLeft(d.get());
}

}  // namespace orvo::qmusb
