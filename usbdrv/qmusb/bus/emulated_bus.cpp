/*
 * Carries the bus driver's transfers to emulated modules running in this process. Every module
 * lives in a heap-allocated slot with its own mutex, and attachSlot() gives the slot a service
 * thread that keeps the module running between transfers. Transfers bypass that thread: a Device
 * calls the module directly on its caller's thread. Attach and detach events from the module
 * replace or retire the slot's current Device and are passed on to the listener given to start().
 * The bus mutex is released before a slot's mutex is taken, and slots are added but not removed
 * here, so a Slot pointer stays good for the life of the bus.
 */
#include "emulated_bus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace orvo::qmusb {

using emu::EmulatedModule;
using emu::TransferResult;
using emu::TransferStatus;

namespace {

// A blocked transfer goes back to the module in slices of this much emulated time, so that an
// abort or a removal is seen within one slice even if it came just before a slice began.
constexpr double kSliceMs = 100;

UsbResult resultOf(TransferStatus s) {
    switch (s) {
        case TransferStatus::Ok:
            return UsbResult::Ok;
        case TransferStatus::Stall:
            return UsbResult::Stall;
        case TransferStatus::NoDevice:
            return UsbResult::NoDevice;
        case TransferStatus::Cancelled:
            return UsbResult::Cancelled;
        case TransferStatus::Overflow:
            return UsbResult::Overflow;
        // A Timeout also lands here, but only from control transfers, because bulk() deals with it
        // before converting the status.
        default:
            return UsbResult::Error;
    }
}

// Maps an endpoint address to one of 32 counters by moving the direction bit from bit 7 to bit 4:
// 0x02 gives 2 and 0x82 gives 18, so the two directions of an endpoint abort separately.
int abortSlot(std::uint8_t endpoint) {
    return (endpoint & 0x0F) | ((endpoint & 0x80) >> 3);
}

}  // namespace

// State that outlasts one attachment. A renumeration replaces only the Device, so the control log,
// the bulk count and the fault function carry over to the next one.
struct EmulatedBus::Slot {
    int index = 0;
    std::unique_ptr<EmulatedModule> module;
    std::mutex mutex;  // guards the fields below
    std::shared_ptr<Device> current;
    std::vector<ControlRecord> log;
    std::size_t bulkTransfers = 0;
    std::function<bool(const UsbSetup&)> fault;
    bool pluggedIn = true;
    bool stopping = false;
    std::condition_variable wake;
    std::thread service;
};

// Refers to its slot without owning it, so a shared_ptr to a Device must not be used after the bus
// is destroyed.
class EmulatedBus::Device : public UsbDevice {
  public:
    Device(Slot& slot) : slot_(slot) {}

    std::string location() const override {
        return "emulated module " + std::to_string(slot_.index + 1);
    }

    UsbTransfer control(const UsbSetup& setup, std::span<std::uint8_t> data) override {
        if (gone_) return {UsbResult::NoDevice, 0};
        std::function<bool(const UsbSetup&)> fault;
        {
            std::lock_guard lock(slot_.mutex);
            ControlRecord record{setup, {}};
            if (!setup.in())
                record.data.assign(data.begin(),
                                   data.begin() + std::min<std::size_t>(data.size(), setup.length));
            // Logged before the fault function is asked, so a request stalled by the fault still
            // appears in the log.
            slot_.log.push_back(std::move(record));
            fault = slot_.fault;
        }
        // Called on a copy with the slot's mutex released, so the function may itself call
        // controlLog() or setControlFault(), which lock that mutex.
        if (fault && fault(setup)) return {UsbResult::Stall, 0};
        emu::SetupPacket s{setup.requestType, setup.request, setup.value, setup.index,
                           setup.length};
        const std::size_t n = std::min<std::size_t>(data.size(), setup.length);
        TransferResult r = setup.in() ? slot_.module->controlTransfer(s)
                                      : slot_.module->controlTransfer(s, data.first(n));
        if (setup.in()) {
            const std::size_t got = std::min(r.data.size(), n);
            if (got) std::memcpy(data.data(), r.data.data(), got);
            return {resultOf(r.status), got};
        }
        return {resultOf(r.status), r.length};
    }

    UsbTransfer setConfiguration(std::uint8_t value) override {
        // Goes through control() and is therefore logged and open to fault injection like any
        // other request.
        return control({0x00, 9, value, 0, 0}, {});
    }

    UsbTransfer bulk(std::uint8_t endpoint, std::span<std::uint8_t> data) override {
        // Taken once, before the loop: an abort that came earlier is already in the mark and
        // leaves this transfer alone, while a later one makes the counter differ.
        const std::uint32_t mark = aborts_[abortSlot(endpoint)].load();
        {
            std::lock_guard lock(slot_.mutex);
            // Counts calls, not slices, and includes calls that then find the device gone.
            ++slot_.bulkTransfers;
        }
        const bool in = (endpoint & 0x80) != 0;
        std::size_t done = 0;
        // No time-out: keep offering the transfer until it ends, an abort comes or we give up.
        for (;;) {
            if (gone_) return {UsbResult::NoDevice, done};
            if (aborts_[abortSlot(endpoint)].load() != mark) return {UsbResult::Cancelled, done};
            TransferResult r;
            if (in) {
                r = slot_.module->bulkIn(endpoint, data.size() - done, kSliceMs);
                const std::size_t got = std::min(r.data.size(), data.size() - done);
                if (got) std::memcpy(data.data() + done, r.data.data(), got);
                done += got;
            } else {
                r = slot_.module->bulkOut(endpoint, data.subspan(done), kSliceMs);
                done += r.length;
            }
            // A slice that runs out keeps what it moved. If 128 of 512 bytes came in, the next
            // slice asks for the remaining 384 and writes them at offset 128. With the buffer
            // already full there is nothing left to ask for, so the transfer ends as Ok.
            if (r.status == TransferStatus::Timeout) {
                if (done == data.size()) return {UsbResult::Ok, done};
                continue;
            }
            return {resultOf(r.status), done};
        }
    }

    void abortEndpoint(std::uint8_t endpoint) override {
        // Counted before the module is told, so that a bulk() between two slices, with nothing in
        // the module to abort, still sees the change on its next pass.
        ++aborts_[abortSlot(endpoint)];
        slot_.module->abortTransfers(endpoint);
    }

    UsbTransfer clearHalt(std::uint8_t endpoint) override {
        return control({0x02, 1, 0, endpoint, 0}, {});  // CLEAR_FEATURE(ENDPOINT_HALT)
    }

    std::uint32_t frameNumber() override { return gone_ ? 0 : slot_.module->frameNumber(); }

    void giveUp() override {
        // Set before the aborts, so that a bulk() loop they wake finds the device gone and does
        // not offer another slice.
        gone_ = true;
        for (int ep = 0; ep < 16; ++ep) {
            abortEndpoint(static_cast<std::uint8_t>(ep));
            abortEndpoint(static_cast<std::uint8_t>(ep | 0x80));
        }
    }

  private:
    Slot& slot_;
    std::atomic<bool> gone_{false};
    std::array<std::atomic<std::uint32_t>, 32> aborts_{};
};

EmulatedBus::EmulatedBus(int modules, emu::ModuleSettings settings)
    : defaults_(std::move(settings)) {
    for (int i = 0; i < modules; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->index = i;
        slot->module = std::make_unique<EmulatedModule>(defaults_);
        slots_.push_back(std::move(slot));
    }
}

EmulatedBus::~EmulatedBus() {
    // The service threads use the slots and must be joined before those are destroyed.
    stop();
}

bool EmulatedBus::start(BusListener& listener, std::string*) {
    std::vector<Slot*> slots;
    {
        std::lock_guard lock(mutex_);
        listener_ = &listener;
        for (auto& s : slots_) slots.push_back(s.get());
    }
    // Done without the bus mutex, because attaching calls the listener, which may call back into
    // the bus.
    for (Slot* s : slots) attachSlot(*s);
    return true;
}

void EmulatedBus::attachSlot(Slot& slot) {
    slot.module->setBusEventCallback([this, &slot](emu::BusEvent e) {
        BusListener* listener;
        std::shared_ptr<Device> left, arrived;
        {
            std::lock_guard lock(slot.mutex);
            listener = listener_;
            // Once stop() has marked the slot, later events are dropped here.
            if (slot.stopping) return;
            if (e == emu::BusEvent::Detached) {
                left = std::move(slot.current);
            } else {
                slot.current = std::make_shared<Device>(slot);
                arrived = slot.current;
            }
        }
        if (left) {
            // Transfers are told to end before the listener hears of the departure. The local
            // shared_ptr keeps the Device alive while deviceLeft() uses the raw pointer.
            left->giveUp();
            listener->deviceLeft(left.get());
        }
        // The listener is called with the slot's mutex released, since it may start a control
        // transfer at once and control() locks the same mutex.
        if (arrived) listener->deviceArrived(arrived);
    });
    std::shared_ptr<Device> first;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.module->attached()) first = slot.current = std::make_shared<Device>(slot);
    }
    if (first) listener_->deviceArrived(first);
    // Started last, so events caused by this thread reach the listener after the first arrival.
    slot.service = std::thread([this, &slot] { serve(slot); });
}

// Body of the service thread. It sleeps while the module is unplugged, and runs the module without
// holding the slot's mutex because the bus event callback locks it.
void EmulatedBus::serve(Slot& slot) {
    EmulatedModule& m = *slot.module;
    for (;;) {
        {
            std::unique_lock lock(slot.mutex);
            slot.wake.wait(lock, [&] { return slot.stopping || slot.pluggedIn; });
            if (slot.stopping) return;
        }
        if (m.pacing() == emu::Pacing::WallClock) {
            m.runFor(1);  // takes a millisecond of wall time
            continue;
        }
        m.freeRunningStep();
    }
}

// Can be called again, as the destructor does: a joined thread is skipped. It must not be called
// from a service thread, which would then join itself. The stopping flag is not cleared here, so a
// stopped slot is not served again.
void EmulatedBus::stop() {
    std::vector<Slot*> slots;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : slots_) slots.push_back(s.get());
    }
    for (Slot* s : slots) {
        {
            std::lock_guard lock(s->mutex);
            s->stopping = true;
            if (s->current) s->current->giveUp();
        }
        s->wake.notify_all();
        // Joined with the slot's mutex released, because serve() needs it to see the flag and
        // return.
        if (s->service.joinable()) s->service.join();
    }
}

int EmulatedBus::moduleCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(slots_.size());
}

// An index out of range, negative ones included, throws std::out_of_range from at(); the other
// methods taking an index do the same.
emu::EmulatedModule& EmulatedBus::module(int index) {
    std::lock_guard lock(mutex_);
    return *slots_.at(static_cast<std::size_t>(index))->module;
}

int EmulatedBus::addModule(emu::ModuleSettings settings) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        auto s = std::make_unique<Slot>();
        s->index = static_cast<int>(slots_.size());
        s->module = std::make_unique<EmulatedModule>(std::move(settings));
        slot = s.get();
        slots_.push_back(std::move(s));
    }
    // After start() the new module is attached right away; before it, the module waits in the list
    // for start() to attach it. With two modules present the new index is 2.
    if (listener_) attachSlot(*slot);
    return slot->index;
}

void EmulatedBus::unplug(int index) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(static_cast<std::size_t>(index)).get();
    }
    {
        std::lock_guard lock(slot->mutex);
        // Cleared first so that the service thread parks after its current step. The module is
        // then unplugged outside the lock, which the event callback needs.
        slot->pluggedIn = false;
    }
    slot->module->unplug();
}

void EmulatedBus::plugIn(int index) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(static_cast<std::size_t>(index)).get();
    }
    // The reverse order of unplug(): the module is plugged in before the service thread may run it
    // again.
    slot->module->plugIn();
    {
        std::lock_guard lock(slot->mutex);
        slot->pluggedIn = true;
    }
    slot->wake.notify_all();
}

std::shared_ptr<UsbDevice> EmulatedBus::device(int index) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(static_cast<std::size_t>(index)).get();
    }
    std::lock_guard lock(slot->mutex);
    // Null when no device has attached yet or the last one has detached.
    return slot->current;
}

std::size_t EmulatedBus::bulkTransfers(int index) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(static_cast<std::size_t>(index)).get();
    }
    std::lock_guard lock(slot->mutex);
    return slot->bulkTransfers;
}

std::vector<ControlRecord> EmulatedBus::controlLog(int index) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(static_cast<std::size_t>(index)).get();
    }
    std::lock_guard lock(slot->mutex);
    // Returns a copy, so the caller can walk it while transfers go on adding records.
    return slot->log;
}

void EmulatedBus::setControlFault(int index, std::function<bool(const UsbSetup&)> fail) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(static_cast<std::size_t>(index)).get();
    }
    std::lock_guard lock(slot->mutex);
    // Applies from the next control request on; returning true stalls the request before it
    // reaches the module, and an empty function turns the fault off.
    slot->fault = std::move(fail);
}

}  // namespace orvo::qmusb
