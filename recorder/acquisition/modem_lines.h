// The modem-control lines of a serial port, the only part of a serial port the meter uses: no
// characters are sent or received. Two implementations sit behind this interface: a real port
// driven through termios ioctls, and a simulated meter answering the line protocol bit by bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "meter/meter_model.h"

namespace orvo::acquisition {

class ModemLines {
  public:
    virtual ~ModemLines() = default;

    // Opens the port. False with a reason in `error` when it is missing, busy or not a port with
    // modem lines; the object is then closed and may be opened again later.
    virtual bool open(std::string& error) = 0;
    // Closes the port; harmless when it is closed.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Outputs, acting on the line at once. Ignored while closed.
    virtual void setRts(bool on) = 0;
    virtual void setDtr(bool on) = 0;
    virtual void setBreak(bool on) = 0;

    // Inputs: each call is a fresh query of the modem status. A closed port or a failed query
    // reads every line as off.
    virtual bool cts() = 0;
    virtual bool dcd() = 0;
    virtual bool dsr() = 0;

    // The error (an errno value) of the first line operation that failed since the port was
    // opened, 0 while all worked. A USB serial adapter pulled out answers EIO from then on, and
    // its lines read as off, which the meter protocol would take for a frame of zeros.
    virtual int lineError() const = 0;

    // What the user knows this port as, for messages: a device path or "simulated meter".
    virtual std::string description() const = 0;
};

// A real serial device (/dev/ttyS0, /dev/ttyUSB0, ...), driven through TIOCMBIS/TIOCMBIC,
// TIOCMGET and TIOCSBRK/TIOCCBRK. open() takes the port exclusively (an advisory flock, which
// other serial programs honour, and TIOCEXCL against later opens), turns off hardware flow
// control (which would drive RTS itself) and hang-up on close (which would drop RTS and DTR that
// the meter expects left alone), and checks that the device really has modem lines.
class TermiosModemLines final : public ModemLines {
  public:
    explicit TermiosModemLines(std::string devicePath);
    ~TermiosModemLines() override;

    bool open(std::string& error) override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    void setRts(bool on) override;
    void setDtr(bool on) override;
    void setBreak(bool on) override;
    bool cts() override;
    bool dcd() override;
    bool dsr() override;
    int lineError() const override { return lineError_; }
    std::string description() const override { return devicePath_; }

  private:
    void setModemBit(int bit, bool on);
    bool modemBit(int bit);
    void noteFailure();

    std::string devicePath_;
    int fd_ = -1;
    int lineError_ = 0;
};

// Counters of what the link did to the simulated lines, for tests and demonstrations.
struct LineActivity {
    std::uint64_t dtrWrites = 0;        // every setDtr() call while open
    std::uint64_t dtrEdges = 0;         // setDtr() calls that changed the line
    std::uint64_t edgesWhileBusy = 0;   // DTR edges while the meter showed CTS or DCD (not ready)
    std::uint64_t framesDelivered = 0;  // frames clocked out completely
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
};

// The meter at the far end of a cable, simulated: it answers the serial line protocol bit by bit
// from a MeterModel. While it has no new frame it holds CTS and DCD on (not ready). When ready
// both are off; the start sequence (DTR on, off, on, off, on: three rising edges) latches the
// newest frame and puts the valid flags on CTS (current) and DCD (temperature); each further
// rising DTR edge puts the next data bit of both channels on CTS and DCD, weight 2^28 first; the
// falling edge after the 29th bit ends the frame. DSR shows the x10 range of the latched frame.
// The meter's serial interface reads the probe 3.37 C high, which the serial link removes.
class SimulatedMeterLines final : public ModemLines {
  public:
    // Uses a model that the caller keeps alive (tests drive its clock).
    explicit SimulatedMeterLines(meter::MeterModel& model);
    // Owns its model (the recorder's simulated port, on the wall clock).
    explicit SimulatedMeterLines(std::unique_ptr<meter::MeterModel> model);
    ~SimulatedMeterLines() override;

    bool open(std::string& error) override;
    void close() override;
    bool isOpen() const override { return open_; }
    void setRts(bool on) override;
    void setDtr(bool on) override;
    void setBreak(bool on) override;
    bool cts() override;
    bool dcd() override;
    bool dsr() override;
    int lineError() const override { return open_ ? lineError_ : 0; }
    std::string description() const override { return "simulated meter"; }

    // A fault of the port for tests: from now on every line operation fails with `error` (EIO,
    // as an adapter that is pulled out answers) and open() fails while the fault lasts; 0 ends
    // the fault, and the port then opens again.
    void setPortFault(int error) { portFault_ = error; }

    const LineActivity& activity() const { return activity_; }
    // From startTrace() on, every line operation is noted as a word and a blank ("rts+ ",
    // "dtr- ", "brk+ ", "cts? ", "dcd? ", "dsr? ", "open ", "close "). The lines keep the trace
    // themselves, so it lives exactly as long as they do, however late the link switches off.
    void startTrace() {
        tracing_ = true;
        trace_.clear();
    }
    // The operations noted since startTrace() or the last takeTrace(); tracing goes on.
    std::string takeTrace() { return std::exchange(trace_, {}); }
    bool rts() const { return rts_; }
    bool dtr() const { return dtr_; }
    bool breakOn() const { return break_; }

    // The temperature error of the meter's serial output, in degrees C.
    static constexpr double kSerialTemperatureErrorC = 3.37;
    // The probe's raw reading as the serial output presents it (the error added, kept in range).
    static std::uint32_t withSerialTemperatureError(std::uint32_t raw);

  private:
    enum class Phase { Idle, Start, Bits };
    bool notReady();
    void onRisingEdge();
    void onFallingEdge();
    void note(const char* operation) {
        if (tracing_) trace_.append(operation);
    }

    std::unique_ptr<meter::MeterModel> owned_;
    meter::MeterModel& model_;
    bool open_ = false;
    bool rts_ = false;
    bool dtr_ = false;
    bool break_ = false;
    Phase phase_ = Phase::Idle;
    int risingEdges_ = 0;  // in Start: edges of the start sequence; in Bits: data bits shown
    bool ctsOut_ = false;
    bool dcdOut_ = false;
    bool dsrOut_ = false;
    std::uint32_t currentRaw_ = 0;
    std::uint32_t temperatureRaw_ = 0;
    LineActivity activity_;
    int portFault_ = 0;
    int lineError_ = 0;
    bool failing();
    bool tracing_ = false;
    std::string trace_;
};

}  // namespace orvo::acquisition
