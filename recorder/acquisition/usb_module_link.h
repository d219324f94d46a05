// The USB module link: the meter's frames read through the QM4200 module with the module API
// library libqmwin32.so, which the recorder loads at its first module call. Switching on opens the
// unit and pulses the meter awake through the module's output word; each tick reads the user
// port's "no new frame" bit and, when it is clear, the frame as a block of 32 words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/meter_link.h"

namespace orvo::acquisition {

// The library file's name, and where the recorder looks for it: beside the program first (a build
// tree or a portable copy), then by its SONAME where an installation puts it (the multiarch
// library directory of the program's prefix), then by SONAME and by name on the system's library
// path. The SONAME is what a runtime installation always has; the plain name may come only with
// the development files.
inline constexpr const char* kModuleLibraryFile = "libqmwin32.so";
inline constexpr const char* kModuleLibrarySoname = ORVO_MODULE_LIBRARY_SONAME;
std::vector<std::string> moduleLibraryPlaces(const std::string& appDir);

// How the library's own messages reach the user: title, text, and whether it carries the error
// icon. The recorder shows them as message boxes.
using ModuleMessageHandler =
    std::function<void(const std::string& title, const std::string& text, bool errorIcon)>;

class UsbModuleLink final : public MeterLink {
  public:
    // `unit` is 1..4 (USB1..USB4); `libraryPlaces` are tried in order at switch-on.
    UsbModuleLink(int unit, std::vector<std::string> libraryPlaces,
                  ModuleMessageHandler messages = {});
    ~UsbModuleLink() override;

    // Fails, with the reason, when the library or one of its functions cannot be found or the
    // unit cannot be opened (no module on that unit, no driver daemon).
    bool switchOn(std::string& error) override;
    void switchOff() override;
    bool isOn() const override { return on_; }
    bool frameReady() override;
    AcquiredFrame readFrame() override;
    bool linkFailed() const override { return on_ && failed_; }
    // Closes the unit and opens it again: after a module was unplugged and plugged in, or the
    // driver daemon restarted, the old connection is dead and only a new open reaches the module.
    bool reopen(std::string& error) override;
    // The module path reads the probe as it is.
    float temperatureOffset() const override { return 0.0f; }

  private:
    bool openAndWake(std::string& error);

    int unit_;
    std::vector<std::string> places_;
    ModuleMessageHandler messages_;
    bool on_ = false;
    bool unitOpen_ = false;  // QM_OpenDevice succeeded and no QM_CloseDevice since
    bool failed_ = false;
};

}  // namespace orvo::acquisition
