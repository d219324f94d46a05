/*
 * Plays both ends of a USB cable in one process: an emulated 8051 controller with its EEPROMs,
 * board and meter, and the host that resets, suspends and talks to it. Time is the CPU's cycle
 * count; advance() runs the core in slices, gives the chip its frame starts and suspend, and can
 * pace against the wall clock. Transfers offer a token, let time pass on a NAK and offer it again.
 * Calls that use the shared state hold one recursive mutex through Call, and attach and detach
 * events queue until the outermost call has released it.
 */
#include "module/emulated_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "board/module_board.h"
#include "cpu/cpu8051.h"
#include "cpu/intel_hex.h"
#include "ezusb/ezusb.h"
#include "ezusb/i2c_eeprom.h"

namespace orvo::emu {

namespace {

// Full packet size on endpoint 0 and the bulk endpoints. A shorter packet ends an IN transfer, and
// RAM access is cut into pieces of this size.
constexpr std::size_t kPacket = 64;
// Slice of emulated time between two looks at the bus: short against a USB frame, long
// against the cost of entering the core.
constexpr uint64_t kSliceCycles = 256;
// With nothing to watch, time runs from one frame start (or I2C event) to the next.
constexpr uint64_t kFreeSliceCycles = std::numeric_limits<uint64_t>::max() / 2;
// A bus reset is the host driving the bus to SE0 for at least 10 ms; the chip raises its reset
// request at the onset. After it the host leaves the device 10 ms to recover before the first
// transaction. Both are the shortest a host may use, so firmware that copes here copes with any
// host; a reset without that time would let a SETUP arrive in the instant of the reset request.
constexpr double kBusResetMs = 10;
constexpr double kResetRecoveryMs = 10;

}  // namespace

// The 16-bit fields go out low byte first, as USB wants them: a value of 0x0100 becomes the bytes
// 00 01.
std::array<uint8_t, 8> SetupPacket::bytes() const {
    return {requestType,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

SetupPacket SetupPacket::fromBytes(std::span<const uint8_t, 8> b) {
    SetupPacket s;
    s.requestType = b[0];
    s.request = b[1];
    s.value = static_cast<uint16_t>(b[2] | b[3] << 8);
    s.index = static_cast<uint16_t>(b[4] | b[5] << 8);
    s.length = static_cast<uint16_t>(b[6] | b[7] << 8);
    return s;
}

const char* transferStatusName(TransferStatus status) {
    switch (status) {
        case TransferStatus::Ok:
            return "ok";
        case TransferStatus::Stall:
            return "stall";
        case TransferStatus::Timeout:
            return "timeout";
        case TransferStatus::NoDevice:
            return "no device";
        case TransferStatus::Overflow:
            return "overflow";
        case TransferStatus::NoResponse:
            return "no response";
        case TransferStatus::BadArgument:
            return "bad argument";
        case TransferStatus::Cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumeration; leaving out a default case lets a compiler
    // warn when a new status has no name here.
    return "?";
}

// Host state (toggles, suspend, reset times) and device state live side by side here. These
// methods do not lock: the caller must hold a Call, except during construction.
struct EmulatedModule::Impl {
    explicit Impl(ModuleSettings s)
        : settings(std::move(s)),
          cpu(CpuVariant::An21xx),
          eeprom50(0x50, settings.eeprom50.size, settings.eeprom50.addressBytes,
                   settings.eeprom50.pageSize, settings.eeprom50.writeCycleMs / 1000.0),
          eeprom51(0x51, settings.eeprom51.size, settings.eeprom51.addressBytes,
                   settings.eeprom51.pageSize, settings.eeprom51.writeCycleMs / 1000.0),
          chip(cpu,
               EzUsb::Config{settings.builtinVendorId, settings.builtinProductId,
                             settings.builtinDeviceRelease, settings.outEndpointsArmedAtReset, 0}) {
        // Rounded to the nearest whole cycle. powerUp() divides by this, so it has to be set
        // before the call at the end of this constructor.
        cyclesPerMs = static_cast<uint64_t>(1e-3 / cpu.secondsPerCycle() + 0.5);
        pacing = settings.pacing;
        // Firmware may idle in a jump to itself and do its work in interrupts, so such a loop must
        // not end a run.
        cpu.setStopOnSelfJump(false);
        eeprom50.setContents(settings.eeprom50Contents);
        eeprom51.setContents(settings.eeprom51Contents);
        // A size of 0 means the EEPROM is not fitted: it stays off the I2C bus.
        if (settings.eeprom50.size > 0) chip.addI2cDevice(&eeprom50);
        if (settings.eeprom51.size > 0) chip.addI2cDevice(&eeprom51);
        chip.setExternalBus(&board);
        chip.setPortInputs([this](int port) { return board.portInputs(port); });
        chip.setPortOutputs(
            [this](int port, uint8_t out, uint8_t oe) { board.portOutputs(port, out, oe); });
        chip.setConnectionListener([this](bool on) { connectionChanged(on); });
        chip.setRemoteWakeupListener([this] { remoteWakeup(); });
        meter::MeterClock clock = settings.meterClock;
        // Without a clock from the caller the meter lives on emulated time, so its conversions
        // keep step with the firmware however fast the emulation runs.
        if (!clock)
            clock = [this] { return static_cast<double>(cpu.cycles()) * cpu.secondsPerCycle(); };
        meterModel = std::make_unique<meter::MeterModel>(settings.meter, std::move(clock));
        useMeter();
        // Last, because the chip may connect during power-up and by then the listeners, the board
        // and the meter's frame source must be in place.
        powerUp();
    }

    void useMeter() {
        board.setFrameSource([this] { return meterModel->frameReady(); },
                             [this] { return meterModel->takeFrame(); });
    }

    void powerUp() {
        // Set before the chip powers up, since connectionChanged() ignores the pull-up while the
        // module counts as unplugged.
        pluggedIn = true;
        board.powerUp();
        // The seed moves on by one at each power-up, so repeated power cycles differ from each
        // other yet a whole run can be repeated.
        chip.powerUp(settings.ramSeed + powerUps++);
        // The next whole millisecond strictly after now: with 6000 cycles per ms, cycle 12000
        // gives 18000. Frame starts thus stay on multiples of cyclesPerMs across power cycles.
        nextSof = (cpu.cycles() / cyclesPerMs + 1) * cyclesPerMs;
        // Covers a chip that is connected without having called the listener; if the listener did
        // run, connectionChanged() sees no change and returns.
        if (chip.connected()) connectionChanged(true);
    }

    void unplug() {
        // The Detached event is queued here and not through connectionChanged(), which does
        // nothing once pluggedIn is false. A module that was not attached gives no event.
        if (attached) {
            attached = false;
            events.push_back(BusEvent::Detached);
        }
        pluggedIn = false;
        cpu.setHeldInReset(true);
    }

    // The D+ pull-up came or went; the host notices at once and resets a new device.
    void connectionChanged(bool on) {
        // Repeated reports of the same state are dropped, so Attached and Detached events
        // alternate and attachCount counts real attachments.
        if (!pluggedIn || on == attached) return;
        attached = on;
        events.push_back(on ? BusEvent::Attached : BusEvent::Detached);
        if (on) {
            ++attachCount;
            resetBus();
        }
    }

    void resetBus() {
        // A reset ends suspend and puts the host's toggles back to DATA0 for all endpoints, in
        // step with a freshly reset device.
        suspended = false;
        hostToggles = 0;
        chip.busReset();
        // With 6000 cycles per ms, a reset at cycle 0 holds back frames until 60000 and tokens
        // until 120000. This only notes the times; the wait itself happens in waitForBus().
        resetSignalEnds = cpu.cycles() + cyclesForMs(kBusResetMs);
        busQuietUntil = resetSignalEnds + cyclesForMs(kResetRecoveryMs);
    }

    // No token goes on the bus while the host is resetting it or the device is recovering from
    // the reset: a transfer waits until then. Ok, or why the wait ended early.
    TransferStatus waitForBus(uint8_t endpoint, uint32_t mark) {
        // A detach or an abort ends the wait early, which is why both are tested again below. An
        // abort shows as a counter that no longer equals the mark taken when the transfer began.
        if (cpu.cycles() < busQuietUntil)
            advance(busQuietUntil, [&] { return !attached || abortMark(endpoint) != mark; });
        if (!attached) return TransferStatus::NoDevice;
        if (abortMark(endpoint) != mark) return TransferStatus::Cancelled;
        return TransferStatus::Ok;
    }

    // The firmware drives resume signalling. On a suspended bus the host answers with its own
    // resume and the frames start again.
    void remoteWakeup() {
        if (!suspended) return;
        ++remoteWakeups;
        // The chip is not told to resume, unlike in resumeBus(): here its own firmware started the
        // wake-up.
        suspended = false;
    }

    void resumeBus() {
        if (!suspended) return;
        // Cleared before the chip hears of it, so a remote wake-up raised from within resume()
        // finds the bus awake and is not counted.
        suspended = false;
        chip.resume(false);
    }

    // Toggle bit of an endpoint address in hostToggles.
    static uint32_t toggleBit(uint8_t endpoint) { return 1u << abortSlot(endpoint); }
    bool hostToggle(uint8_t endpoint) const { return (hostToggles & toggleBit(endpoint)) != 0; }
    void flipHostToggle(uint8_t endpoint) { hostToggles ^= toggleBit(endpoint); }

    // What a host stack does to its own toggles after a standard request went through.
    void noteControlDone(const SetupPacket& s) {
        // Class and vendor requests reuse the same request numbers with other meanings, so only
        // standard ones may touch the toggles.
        if ((s.requestType & 0x60) != 0) return;
        if (s.request == 9 || s.request == 11) {  // SET_CONFIGURATION, SET_INTERFACE
            // Keeps the two endpoint 0 bits and returns the others to DATA0, as a new
            // configuration or interface setting does on the device.
            hostToggles &= toggleBit(0x00) | toggleBit(0x80);
        } else if (s.request == 1 && (s.requestType & 0x1F) == 2 && s.value == 0) {
            // Clearing an endpoint's halt restarts it at DATA0. The endpoint address is in the low
            // byte of index: 0x0081 clears slot 17 alone.
            hostToggles &= ~toggleBit(static_cast<uint8_t>(s.index));
        }
    }

    // Runs emulated time up to `target` cycles, stopping early when `stop` says so (looked at
    // after every slice). Returns whether `stop` ended it.
    template <class Stop>
    bool advance(uint64_t target, Stop&& stop, uint64_t slice = kSliceCycles) {
        // A target that is not in the future returns false without asking `stop`, so a caller that
        // cares must test its condition first, as runUntil() does.
        while (cpu.cycles() < target) {
            uint64_t now = cpu.cycles();
            // Never steps past a frame start: at cycle 5900 with nextSof 6000 and a slice of 256,
            // the step ends at 6000, not 6156.
            uint64_t next = std::min({target, nextSof, now + slice});
            uint64_t event = chip.nextEventCycle();
            // Events already due are left out, since they would make the step zero or, in unsigned
            // arithmetic, enormous.
            if (event > now) next = std::min(next, event);
            cpu.runCycles(std::max<uint64_t>(next - now, 1));
            chip.update();
            // A loop, so that a step which overshoots several frame boundaries still handles each
            // one in order.
            while (cpu.cycles() >= nextSof) {
                if (!suspended) {
                    // A bus held in reset carries no frames.
                    if (pluggedIn && nextSof >= resetSignalEnds)
                        chip.startOfFrame(static_cast<uint32_t>(nextSof / cyclesPerMs));
                } else if (!suspendSeen && nextSof >= suspendedAt + 3 * cyclesPerMs) {
                    // Reported once per suspend, at the first frame boundary at least 3 ms after
                    // it began. Suspended at cycle 10000 with 6000 cycles per ms, the limit is
                    // 28000 and the chip hears of it at 30000.
                    suspendSeen = true;
                    chip.busSuspended();
                }
                nextSof += cyclesPerMs;
            }
            if (pacing == Pacing::WallClock) pace();
            // Asked after frames, suspend and pacing are dealt with, so it sees the state left by
            // all of them, including changes other threads made while pace() slept.
            if (stop()) return true;
        }
        return false;
    }

    // Keeps emulated time from running ahead of the wall clock.
    void pace() {
        using Clock = std::chrono::steady_clock;
        auto now = Clock::now();
        // The first call only fixes the pair of wall time and cycle count from which later calls
        // measure.
        if (!paceAnchored) {
            paceAnchored = true;
            paceWall = now;
            paceCycles = cpu.cycles();
            return;
        }
        double ahead = static_cast<double>(cpu.cycles() - paceCycles) * cpu.secondsPerCycle() -
                       std::chrono::duration<double>(now - paceWall).count();
        // At 6000 cycles per ms, 20000 cycles are 3.33 ms; if 1 ms of wall time has passed, the
        // lead is 2.33 ms and the thread sleeps. A negative lead also returns here, so lost time
        // is caught up at full speed.
        if (ahead < 0.002) return;  // sleep in steps of a few ms, not per slice
        // At depth 1 a single unlock frees the mutex, and other threads can get their calls in
        // during the sleep. Deeper down, one unlock would not release it. The depth drops too, so
        // that another thread's call counts as outermost and delivers its events.
        if (ownerDepth == 1) {
            --ownerDepth;
            mutex.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
            mutex.lock();
            ++ownerDepth;
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }

    uint64_t cyclesForMs(double ms) const {
        // Written this way round so that NaN gives 0 as well as zero and negative times;
        // converting those to an unsigned integer would be undefined.
        if (!(ms > 0)) return 0;
        return static_cast<uint64_t>(ms * static_cast<double>(cyclesPerMs));
    }

    // Offers a token until the chip answers other than NAK, the device goes away or the
    // deadline passes. The host retries a NAKed token every slice.
    // One abort counter per endpoint address (direction bit folded in as bit 4).
    static int abortSlot(uint8_t endpoint) { return (endpoint & 0x0F) | ((endpoint & 0x80) >> 3); }
    uint32_t abortMark(uint8_t endpoint) const {
        return aborts[static_cast<std::size_t>(abortSlot(endpoint))].load();
    }

    template <class Token>
    TransferStatus offer(Token&& token, uint64_t deadline, Handshake& answer, uint8_t endpoint,
                         uint32_t mark) {
        // Ok means only that the chip gave some answer other than NAK; the caller must still pass
        // `answer` through statusOf() to learn whether it was an ACK.
        for (;;) {
            if (TransferStatus s = waitForBus(endpoint, mark); s != TransferStatus::Ok) return s;
            answer = token();
            if (answer != Handshake::Nak) return TransferStatus::Ok;
            // Tested after the token, so even a timeout of 0 makes one attempt.
            if (cpu.cycles() >= deadline) return TransferStatus::Timeout;
            uint64_t until = std::min(deadline, cpu.cycles() + kSliceCycles);
            // Ends early when the chip asks for attention, so the token is offered again at once.
            // A detach also ends it, and waitForBus() turns that into NoDevice.
            advance(until, [&] { return chip.takeHostAttention() || !attached; });
        }
    }

    static TransferStatus statusOf(Handshake h) {
        switch (h) {
            case Handshake::Ack:
                return TransferStatus::Ok;
            case Handshake::Stall:
                return TransferStatus::Stall;
            case Handshake::None:
                return TransferStatus::NoResponse;
            // offer() keeps going on NAK, so this case does not come from its Ok results; it maps
            // to Timeout because that is what endless NAKs amount to.
            case Handshake::Nak:
                break;
        }
        return TransferStatus::Timeout;
    }

    TransferResult control(std::span<const uint8_t, 8> setupBytes, std::span<const uint8_t> out,
                           double timeoutMs) {
        TransferResult r;
        SetupPacket setup = SetupPacket::fromBytes(setupBytes);
        if (!attached) return {TransferStatus::NoDevice, {}, 0};
        // The data given must match the length in the setup packet exactly, or host and firmware
        // would disagree on where the data stage ends.
        if (!setup.deviceToHost() && out.size() != setup.length)
            return {TransferStatus::BadArgument, {}, 0};
        resumeBus();
        // One deadline covers all stages of the transfer, not each packet. It includes the wait
        // for a bus reset to finish.
        uint64_t deadline = cpu.cycles() + cyclesForMs(timeoutMs);
        // Taken once, so an abort at any later stage is noticed. Both directions of a control
        // transfer watch the slot of endpoint 0x00.
        const uint32_t mark = abortMark(0);
        if (TransferStatus s = waitForBus(0, mark); s != TransferStatus::Ok) return {s, {}, 0};
        Handshake h = Handshake::Ack;
        // Drops a request for attention left from before this transfer, which would otherwise cut
        // the first wait short.
        chip.takeHostAttention();
        chip.setupToken(setupBytes);
        bool data1 = true;  // the data stage starts with DATA1

        if (setup.deviceToHost()) {
            std::vector<uint8_t> packet;
            while (r.data.size() < setup.length) {
                bool pid = false;
                r.status = offer([&] { return chip.ep0In(packet, pid); }, deadline, h, 0, mark);
                if (r.status == TransferStatus::Ok) r.status = statusOf(h);
                if (!r.ok()) return r;
                // A packet with the old toggle is a repeat of one already taken: it is counted and
                // dropped, and the next is asked for without advancing data1.
                if (pid != data1) {
                    ++hostDuplicates;
                    continue;
                }
                data1 = !data1;
                // With length 100, the first 64 bytes leave room for 36; a second full packet
                // would not fit, so the transfer ends in Overflow and keeps the 64 bytes.
                if (packet.size() > setup.length - r.data.size()) {
                    r.status = TransferStatus::Overflow;
                    return r;
                }
                r.data.insert(r.data.end(), packet.begin(), packet.end());
                r.length = r.data.size();
                // A short packet, an empty one included, is the device's way to send less than
                // asked: 146 bytes come as 64, 64 and 18.
                if (packet.size() < kPacket) break;
            }
        } else {
            // With no data the loop body does not run and the transfer goes straight to its status
            // stage.
            for (std::size_t at = 0; at < out.size(); at += kPacket) {
                auto packet = out.subspan(at, std::min(kPacket, out.size() - at));
                r.status = offer([&] { return chip.ep0Out(packet, data1); }, deadline, h, 0, mark);
                if (r.status == TransferStatus::Ok) r.status = statusOf(h);
                if (!r.ok()) return r;
                data1 = !data1;
                r.length += packet.size();
            }
        }
        r.status = offer([&] { return chip.ep0Status(); }, deadline, h, 0, mark);
        if (r.status == TransferStatus::Ok) r.status = statusOf(h);
        // Only a request the device has accepted may change the host's toggles; after a stall the
        // device's own are unchanged.
        if (r.ok()) noteControlDone(setup);
        return r;
    }

    TransferResult bulkOut(uint8_t endpoint, std::span<const uint8_t> bytes, double timeoutMs) {
        TransferResult r;
        int n = endpoint & 0x0F;
        // Accepts addresses 0x01 to 0x07 only: no direction bit, no stray bits 4 to 6 and not
        // endpoint 0, which belongs to control().
        if ((endpoint & 0x80) || n < 1 || n > 7 || (endpoint & 0x70))
            return {TransferStatus::BadArgument, {}, 0};
        if (!attached) return {TransferStatus::NoDevice, {}, 0};
        resumeBus();
        uint64_t deadline = cpu.cycles() + cyclesForMs(timeoutMs);
        const uint32_t mark = abortMark(endpoint);
        std::size_t at = 0;
        // Runs at least once, so an empty span sends one zero-length packet. 130 bytes go as 64,
        // 64 and 2; 128 bytes go as two full packets with no empty one after them.
        do {
            auto packet = bytes.subspan(at, std::min(kPacket, bytes.size() - at));
            Handshake h = Handshake::Ack;
            const bool data1 = hostToggle(endpoint);
            r.status =
                offer([&] { return chip.bulkOut(n, packet, data1); }, deadline, h, endpoint, mark);
            if (r.status == TransferStatus::Ok) r.status = statusOf(h);
            if (!r.ok()) return r;
            // Flipped only after an ACK, so a packet that failed keeps its toggle when the caller
            // sends it again. After a failure, r.length tells how many bytes were acknowledged.
            flipHostToggle(endpoint);
            at += packet.size();
            r.length = at;
        } while (at < bytes.size());
        return r;
    }

    TransferResult bulkIn(uint8_t endpoint, std::size_t maxLength, double timeoutMs) {
        TransferResult r;
        int n = endpoint & 0x0F;
        if (!(endpoint & 0x80) || n < 1 || n > 7 || (endpoint & 0x70) || maxLength == 0)
            return {TransferStatus::BadArgument, {}, 0};
        if (!attached) return {TransferStatus::NoDevice, {}, 0};
        resumeBus();
        uint64_t deadline = cpu.cycles() + cyclesForMs(timeoutMs);
        const uint32_t mark = abortMark(endpoint);
        std::vector<uint8_t> packet;
        // Ends when maxLength is filled, without waiting for a short packet; otherwise a short
        // packet ends it. On failure the bytes received so far stay in the result.
        while (r.data.size() < maxLength) {
            Handshake h = Handshake::Ack;
            bool pid = false;
            r.status =
                offer([&] { return chip.bulkIn(n, packet, pid); }, deadline, h, endpoint, mark);
            if (r.status == TransferStatus::Ok) r.status = statusOf(h);
            if (!r.ok()) return r;
            if (pid != hostToggle(endpoint)) {
                ++hostDuplicates;  // acknowledged, and the host waits for the next packet
                continue;
            }
            // Comes before the overflow test because the packet has been taken from the device
            // either way; skipping it would make the next good packet look like a duplicate.
            flipHostToggle(endpoint);
            if (packet.size() > maxLength - r.data.size()) {
                r.status = TransferStatus::Overflow;
                return r;
            }
            r.data.insert(r.data.end(), packet.begin(), packet.end());
            r.length = r.data.size();
            if (packet.size() < kPacket) break;
        }
        return r;
    }

    // Members are built in this order: the EEPROMs read settings, and chip takes cpu, so these
    // must stay ahead of what uses them.
    ModuleSettings settings;
    Cpu8051 cpu;
    I2cEeprom eeprom50;
    I2cEeprom eeprom51;
    ModuleBoard board;
    EzUsb chip;
    std::unique_ptr<meter::MeterModel> meterModel;

    // Atomic because abortTransfers() raises them without the mutex. The rest of this state is
    // guarded by the mutex.
    std::array<std::atomic<uint32_t>, 32> aborts{};
    std::recursive_mutex mutex;
    int ownerDepth = 0;  // nesting of public calls on the thread holding the mutex
    BusEventCallback callback;
    std::vector<BusEvent> events;
    bool pluggedIn = false;
    bool attached = false;
    int attachCount = 0;
    uint32_t hostToggles = 0;  // bit abortSlot(endpoint): DATA1 next
    uint64_t hostDuplicates = 0;
    bool suspended = false;
    bool suspendSeen = false;  // the chip has raised its suspend request
    uint64_t suspendedAt = 0;
    int remoteWakeups = 0;
    uint64_t powerUps = 0;
    uint64_t cyclesPerMs = 6000;
    uint64_t nextSof = 0;
    uint64_t resetSignalEnds = 0;  // cycle at which the host stops driving the present reset
    uint64_t busQuietUntil = 0;    // no token before this cycle (reset and its recovery)
    Pacing pacing = Pacing::FreeRunning;
    double detachedMs = 0;  // emulated time raced through in the present detached spell
    bool paceAnchored = false;
    std::chrono::steady_clock::time_point paceWall;
    uint64_t paceCycles = 0;
};

namespace {

// Holds the module's mutex for one public call; the outermost call hands the bus events that
// happened meanwhile to the callback after letting go of the mutex.
template <class ImplT>
class Call {
  public:
    explicit Call(ImplT& impl) : impl_(impl) {
        impl_.mutex.lock();
        ++impl_.ownerDepth;
    }
    ~Call() {
        // Nested calls leave the events queued, so a callback does not run in the middle of an
        // operation.
        bool outermost = --impl_.ownerDepth == 0;
        std::vector<BusEvent> events;
        std::function<void(BusEvent)> callback;
        if (outermost) {
            // Events and callback are taken out under the mutex and used after it is released, so
            // the callback may call the module again. With no callback set, the events are
            // dropped.
            events.swap(impl_.events);
            callback = impl_.callback;
        }
        impl_.mutex.unlock();
        if (callback)
            for (BusEvent e : events) callback(e);
    }

  private:
    ImplT& impl_;
};

}  // namespace

EmulatedModule::EmulatedModule(ModuleSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {
    impl_->events.clear();  // nobody listens yet; attached() tells the state
}

EmulatedModule::~EmulatedModule() = default;

void EmulatedModule::setBusEventCallback(BusEventCallback callback) {
    Call c(*impl_);
    impl_->callback = std::move(callback);
}

bool EmulatedModule::attached() const {
    Call c(*impl_);
    return impl_->attached;
}

int EmulatedModule::attachCount() const {
    Call c(*impl_);
    return impl_->attachCount;
}

void EmulatedModule::powerCycle() {
    // One Call spans both steps, so a Detached and any Attached event from power-up are delivered
    // together, in that order, once both are done.
    Call c(*impl_);
    impl_->unplug();
    impl_->powerUp();
}

void EmulatedModule::unplug() {
    Call c(*impl_);
    impl_->unplug();
}

void EmulatedModule::plugIn() {
    Call c(*impl_);
    if (!impl_->pluggedIn) impl_->powerUp();
}

void EmulatedModule::busReset() {
    Call c(*impl_);
    if (impl_->attached) impl_->resetBus();
}

void EmulatedModule::suspendBus() {
    Call c(*impl_);
    if (!impl_->attached || impl_->suspended) return;
    impl_->suspended = true;
    impl_->suspendSeen = false;
    // Only the start is noted here. The chip learns of the suspend later, in advance(), once
    // frames have been missing for 3 ms.
    impl_->suspendedAt = impl_->cpu.cycles();
}

void EmulatedModule::resumeBus() {
    Call c(*impl_);
    impl_->resumeBus();
}

bool EmulatedModule::busSuspended() const {
    Call c(*impl_);
    return impl_->suspended;
}

void EmulatedModule::pulseWakeupPin() {
    // This does not end the suspend itself: `suspended` stays set until the firmware signals
    // remote wake-up or the host resumes the bus.
    Call c(*impl_);
    // The pin wakes the controller only out of suspend.
    if (impl_->suspended && impl_->suspendSeen) impl_->chip.resume(true);
}

int EmulatedModule::remoteWakeupCount() const {
    Call c(*impl_);
    return impl_->remoteWakeups;
}

bool EmulatedModule::hostDataToggle(uint8_t endpoint) const {
    Call c(*impl_);
    return impl_->hostToggle(endpoint);
}

void EmulatedModule::setHostDataToggle(uint8_t endpoint, bool data1) {
    Call c(*impl_);
    if (impl_->hostToggle(endpoint) != data1) impl_->flipHostToggle(endpoint);
}

uint64_t EmulatedModule::duplicatePacketsDropped() const {
    Call c(*impl_);
    // The host counts repeated IN packets and the chip keeps its own count; the sum covers both.
    return impl_->hostDuplicates + impl_->chip.duplicatePacketsDropped();
}

TransferResult EmulatedModule::controlTransfer(const SetupPacket& setup,
                                               std::span<const uint8_t> outData, double timeoutMs) {
    auto bytes = setup.bytes();
    return controlTransfer(std::span<const uint8_t, 8>(bytes), outData, timeoutMs);
}

TransferResult EmulatedModule::controlTransfer(std::span<const uint8_t, 8> setup,
                                               std::span<const uint8_t> outData, double timeoutMs) {
    Call c(*impl_);
    return impl_->control(setup, outData, timeoutMs);
}

TransferResult EmulatedModule::bulkOut(uint8_t endpoint, std::span<const uint8_t> bytes,
                                       double timeoutMs) {
    Call c(*impl_);
    return impl_->bulkOut(endpoint, bytes, timeoutMs);
}

TransferResult EmulatedModule::bulkIn(uint8_t endpoint, std::size_t maxLength, double timeoutMs) {
    Call c(*impl_);
    return impl_->bulkIn(endpoint, maxLength, timeoutMs);
}

uint32_t EmulatedModule::frameNumber() const {
    Call c(*impl_);
    // The same count the chip gets with each frame start. It comes from the cycle counter, so it
    // does not restart at a reset or power cycle.
    return static_cast<uint32_t>(impl_->cpu.cycles() / impl_->cyclesPerMs);
}

// Takes no Call on purpose: a waiting transfer holds the mutex, so locking would put the abort off
// until the transfer had ended. A transfer that takes its mark later is not affected.
void EmulatedModule::abortTransfers(uint8_t endpoint) {
    // A waiting transfer looks at its counter between slices of a few microseconds.
    ++impl_->aborts[static_cast<std::size_t>(Impl::abortSlot(endpoint))];
}

TransferResult EmulatedModule::getDescriptor(uint8_t type, uint8_t index, uint16_t length,
                                             uint16_t languageId) {
    // Standard GET_DESCRIPTOR with the type in the high byte of value: type 1, index 0, length 18
    // goes out as 80 06 00 01 00 00 12 00.
    SetupPacket s{0x80, 6, static_cast<uint16_t>(type << 8 | index), languageId, length};
    return controlTransfer(s);
}

bool EmulatedModule::writeRam(uint16_t address, std::span<const uint8_t> bytes) {
    Call c(*impl_);
    // Uses the vendor request 0xA0 with the target address in value. 150 bytes at address A go as
    // 64 at A, 64 at A+64 and 22 at A+128. A failure leaves the earlier pieces written; an empty
    // span succeeds without any transfer.
    for (std::size_t at = 0; at < bytes.size(); at += kPacket) {
        auto chunk = bytes.subspan(at, std::min(kPacket, bytes.size() - at));
        SetupPacket s{0x40, 0xA0, static_cast<uint16_t>(address + at), 0,
                      static_cast<uint16_t>(chunk.size())};
        auto setup = s.bytes();
        if (!impl_->control(setup, chunk, kDefaultControlTimeoutMs).ok()) return false;
    }
    return true;
}

std::vector<uint8_t> EmulatedModule::readRam(uint16_t address, std::size_t count, bool* ok) {
    Call c(*impl_);
    std::vector<uint8_t> data;
    bool good = true;
    for (std::size_t at = 0; at < count && good; at += kPacket) {
        SetupPacket s{0xC0, 0xA0, static_cast<uint16_t>(address + at), 0,
                      static_cast<uint16_t>(std::min(kPacket, count - at))};
        auto setup = s.bytes();
        auto r = impl_->control(setup, {}, kDefaultControlTimeoutMs);
        // A short answer counts as failure too, and its bytes are still appended, so the result
        // may be shorter than `count`. Callers tell by `ok`.
        good = r.ok() && r.data.size() == s.length;
        data.insert(data.end(), r.data.begin(), r.data.end());
    }
    if (ok) *ok = good;
    return data;
}

bool EmulatedModule::loadIntelHex(std::string_view text, std::string* error) {
    HexImage image;
    std::string message;
    // The whole text is parsed before the first write, so a malformed file changes nothing in the
    // module.
    if (!parseIntelHex(text, image, message)) {
        if (error) *error = message;
        return false;
    }
    for (const auto& segment : image.segments) {
        // Each segment is its own call; if one fails, those before it remain in RAM.
        if (!writeRam(static_cast<uint16_t>(segment.address), segment.bytes)) {
            if (error)
                *error = "the module did not accept the write at address " +
                         std::to_string(segment.address);
            return false;
        }
    }
    return true;
}

void EmulatedModule::setPacing(Pacing pacing) {
    Call c(*impl_);
    impl_->pacing = pacing;
    // Forces a new anchor. With the old one, time raced through while free running would count as
    // a lead and pace() would sleep it off.
    impl_->paceAnchored = false;
}

Pacing EmulatedModule::pacing() const {
    Call c(*impl_);
    return impl_->pacing;
}

uint64_t EmulatedModule::cycles() const {
    Call c(*impl_);
    return impl_->cpu.cycles();
}

double EmulatedModule::emulatedMs() const {
    Call c(*impl_);
    return static_cast<double>(impl_->cpu.cycles()) / static_cast<double>(impl_->cyclesPerMs);
}

void EmulatedModule::runCycles(uint64_t cycles) {
    Call c(*impl_);
    // Nothing is watched for, so the long slice lets the core run from one frame start or chip
    // event to the next.
    impl_->advance(
        impl_->cpu.cycles() + cycles, [] { return false; }, kFreeSliceCycles);
}

void EmulatedModule::runFor(double ms) {
    Call c(*impl_);
    impl_->advance(
        impl_->cpu.cycles() + impl_->cyclesForMs(ms), [] { return false; }, kFreeSliceCycles);
}

void EmulatedModule::freeRunningStep() {
    // A renumeration that has not ended after this much emulated time is not sped up any more.
    constexpr double kFastDetachedMs = 5000;
    // No Call is held across this method, so each inner call is outermost: events are delivered
    // between steps and other threads get the mutex during the sleep. Detached time runs in 5 ms
    // steps without sleep, at most 1000 of them per spell.
    if (!attached() && impl_->detachedMs < kFastDetachedMs) {
        runFor(5);
        impl_->detachedMs += 5;
        return;
    }
    if (attached()) impl_->detachedMs = 0;
    runFor(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool EmulatedModule::runUntil(const std::function<bool()>& done, double limitMs) {
    Call c(*impl_);
    // Needed because advance() asks only after a slice: a condition already true costs no emulated
    // time, and a limit of 0 still gets one look. `done` runs with the mutex held, which is
    // recursive, so it may call this module.
    if (done()) return true;
    return impl_->advance(impl_->cpu.cycles() + impl_->cyclesForMs(limitMs), done);
}

// This and the accessors below hand out references without locking, so the caller must make sure
// no other thread is running the module while using them.
Cpu8051& EmulatedModule::cpu() {
    return impl_->cpu;
}
EzUsb& EmulatedModule::chip() {
    return impl_->chip;
}
ModuleBoard& EmulatedModule::board() {
    return impl_->board;
}
I2cEeprom& EmulatedModule::eeprom(uint8_t i2cAddress) {
    // Any address other than 0x51 gives the EEPROM at 0x50.
    return i2cAddress == 0x51 ? impl_->eeprom51 : impl_->eeprom50;
}
meter::MeterModel& EmulatedModule::meter() {
    return *impl_->meterModel;
}

void EmulatedModule::setFrameSource(std::function<bool()> ready,
                                    std::function<meter::MeterFrame()> take) {
    Call c(*impl_);
    // Both functions are needed, as one reports a frame and the other takes it; if either is
    // empty, the built-in meter model is connected again.
    if (ready && take)
        impl_->board.setFrameSource(std::move(ready), std::move(take));
    else
        impl_->useMeter();
}

}  // namespace orvo::emu
