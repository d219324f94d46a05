// The settings kept between runs. Reading (orvoopen, once at start-up) and writing (orvosave, at
// a confirmed exit) live here and nowhere else; the 84-byte record and where it is kept are in
// files/settings_record.h.
//
// A missing, empty or short file gives the start-up defaults. A value that cannot be applied (a
// sample interval that is not a positive, finite number of at least a millisecond, a memory size
// that is none of the six, a span that is not positive, a non-finite number, a link or line
// width outside its codes) falls back to the default of its group; everything else is applied
// as it stands, also when it matches no menu item.
#pragma once

#include <string>

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "files/settings_record.h"

namespace orvo {

class RunControl;

class SettingsFile {
  public:
    SettingsFile(RecorderState& state, WindowControls& controls) : state_(state), c_(controls) {}

    // The folder the file is read from and written to; set before orvoopen.
    void setDirectory(std::string directory) { directory_ = std::move(directory); }
    const std::string& directory() const { return directory_; }
    std::string path() const { return directory_ + "/" + files::kSettingsFileName; }
    // Run control holds the serial port number that the link value sets.
    void setRunControl(RunControl* runControl) { runControl_ = runControl; }

    void orvoopen();
    // Writes the settings; false with `reason` when the file cannot be written.
    bool orvosave(std::string& reason);
    void orvosave() {
        std::string ignored;
        orvosave(ignored);
    }

    // The record orvosave writes, from the state, the check marks and the window.
    files::SettingsRecord record() const;
    // Applies a record as orvoopen does.
    void apply(const files::SettingsRecord& record);

  private:
    void applyStartupDefaults();

    RecorderState& state_;
    WindowControls& c_;
    RunControl* runControl_ = nullptr;
    std::string directory_;
};

}  // namespace orvo
