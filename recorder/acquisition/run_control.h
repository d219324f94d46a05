// Run control: switching the system on and off, recording, exam mode, zero, marker, conversion,
// and the Setup and Temp_Comp menus. The run state lives in the captions of conoff ("On" while
// off), crec ("Stop" while recording) and cre ("norm" in exam mode), as other handlers read it.
#pragma once

#include <QLockFile>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/meter_link.h"
#include "base/recorder_state.h"
#include "base/window_controls.h"

namespace orvo {

class RunControl {
  public:
    RunControl(RecorderState& state, WindowControls& controls);
    ~RunControl();

    // The acquisition timer's tick.
    void Timer1_Timer();

    void conoff_Click();
    void crec_Click();
    void cre_Click();
    void czero_Click();
    void coz_Click();
    void ccal_Click();
    void cmarker_Click();

    void pusb1_Click() { chooseUsbUnit(1); }
    void pusb2_Click() { chooseUsbUnit(2); }
    void pusb3_Click() { chooseUsbUnit(3); }
    void pusb4_Click() { chooseUsbUnit(4); }
    void pcom1_Click() { chooseComPort(1); }
    void pcom2_Click() { chooseComPort(2); }
    void pcom3_Click() { chooseComPort(3); }
    void pcom4_Click() { chooseComPort(4); }

    void p1s1_Click() { chooseSampleRate(1); }
    void p2s1_Click() { chooseSampleRate(2); }
    void p3s1_Click() { chooseSampleRate(3); }
    void p4s1_Click() { chooseSampleRate(4); }
    void p5s1_Click() { chooseSampleRate(5); }

    // porder1 is "Filter off" (order 1); porderN is "N order".
    void porder1_Click() { chooseFilterOrder(1); }
    void porder2_Click() { chooseFilterOrder(2); }
    void porder3_Click() { chooseFilterOrder(3); }
    void porder4_Click() { chooseFilterOrder(4); }
    void porder5_Click() { chooseFilterOrder(5); }
    void porder6_Click() { chooseFilterOrder(6); }
    void porder7_Click() { chooseFilterOrder(7); }
    void porder8_Click() { chooseFilterOrder(8); }
    void porder9_Click() { chooseFilterOrder(9); }
    void porder10_Click() { chooseFilterOrder(10); }

    void pr100_Click() { chooseMemory(100000); }
    void pr200_Click() { chooseMemory(200000); }
    void pr500_Click() { chooseMemory(500000); }
    void pr1m_Click() { chooseMemory(1000000); }
    void pr2m_Click() { chooseMemory(2000000); }
    void pr5m_Click() { chooseMemory(5000000); }

    void ptcmo_Click();
    void ptcmf_Click();
    void pspts_Click();
    void pcss_Click();

    // The serial port component's port number, 1..4 (COM1..COM4).
    int commPort() const { return commPort_; }
    void setCommPort(int port) { commPort_ = port; }

    bool systemOn() const;
    bool recording() const;
    bool examMode() const;

    // Releases the link when the program ends.
    void shutdown();

    // The state line in the status bar: on or off, the port, recording time and samples, and
    // "not ready" and "memory full" when they hold. Refreshed by the readout tick and by every
    // run-state change.
    void updateStateLine();
    std::string stateLineText() const;
    // Which running recorder this is (1 for the first); a later one says so in its state line.
    void setInstanceNumber(int number) { instance_ = number; }
    // True while the meter reported no new frame at the last tick.
    bool meterNotReady() const { return notReady_; }
    // True once the link has failed for a second: the readouts show stale values meanwhile.
    bool linkLost() const { return linkLost_; }

    static constexpr const char* kSwitchOnFailureText =
        "COM port selection mistake or communication problem. Please check Setup then try again.";
    static constexpr const char* kSwitchOnFailureTitle = "ON/OFF Orvo";

  private:
    void chooseUsbUnit(int unit);
    void chooseComPort(int port);
    void chooseSampleRate(int samplesPerSecond);
    void chooseFilterOrder(int order);
    void chooseMemory(int samples);
    void followNewestSample();  // steps 4 and 5 of starting to record
    void noteRecordingStart();
    void setRecordingLocks(bool recording);
    bool usbChosen() const;
    std::string linkName() const;
    void linkFailedTick(bool storedSample);
    void endGap(const char* how);
    std::unique_ptr<acquisition::MeterLink> openLink(std::string& error);
    void showPortMapProblems(const std::vector<std::string>& messages);

    RecorderState& state_;
    WindowControls& c_;
    std::unique_ptr<acquisition::MeterLink> link_;
    int commPort_ = 1;
    std::vector<std::string> shownMapMessages_;
    bool notReady_ = false;
    int instance_ = 1;
    std::string linkDescription_;

    // A run of ticks whose link failed: when it began (the steady clock for the one-second
    // rule and the reopening pace, the wall clock for what the user reads) and how many
    // repeated samples it has put into the record.
    struct Gap {
        std::chrono::steady_clock::time_point start;
        std::time_t startWall = 0;
        long long repeated = 0;
    };
    std::optional<Gap> gap_;
    bool linkLost_ = false;
    std::chrono::steady_clock::time_point lastReopen_;
    std::string lastGap_;  // the last gap's times for the state line, after the link came back
    // Held while a simulated port is on: two recorders never share a port. (A real device is
    // locked by the serial link itself.)
    std::unique_ptr<QLockFile> simulatedPortLock_;
};

}  // namespace orvo
