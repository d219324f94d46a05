// The settings file "orvok.set": one 84-byte little-endian record of the user's choices, read at
// start-up and written at a confirmed exit. The window applies it (window/settings_file.*); the
// record, its location and its reading and writing live here, free of widgets, so tools read
// the same file the recorder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/recorder_state.h"
#include "files/user_places.h"

namespace orvo::files {

inline constexpr std::size_t kSettingsBytes = 84;
inline constexpr char kSettingsFileName[] = "orvok.set";

struct SettingsRecord {
    float conversionFactor = 0;
    float sampleInterval = 0;
    float memorySize = 0;
    float chartSamples = 0;
    float currentSpan = 0;
    float currentOffset = 0;
    float windowTop = 0;  // twips
    float windowLeft = 0;
    float windowHeight = 0;
    float windowWidth = 0;
    std::int16_t link = 0;         // 1..4 USB1..USB4, 5..8 COM1..COM4, 0 none
    std::int16_t displayUnit = 0;  // 0 pA, 1 nM
    std::int16_t lineWidth = 0;    // 1..3, 0 none
    std::int16_t grid = 0;         // 0 on, 1 off
    float chartBackColor = 0;
    float gridColor = 0;
    float currentTraceColor = 0;
    std::int16_t windowState = 0;  // 0 normal, 1 minimized, 2 maximized
    std::int16_t temperatureSpan = 0;
    float temperatureBase = 0;
    float temperatureTraceColor = 0;
    float startPointTemperature = 0;
    float compensationFactor = 0;
    std::int16_t temperatureLine = 0;  // 1 shown, 0 hidden
    std::int16_t compensationOff = 0;  // 1 off, any other value on
};

void encodeSettingsRecord(const SettingsRecord& record, unsigned char* bytes);

// Puts the record's values into the state, each one that cannot be used (a sample interval that is
// not a positive, finite number of at least half a millisecond, a memory size that is none of the
// six, a span that is not positive, a non-finite number) replaced by the default of its group.
// The scales, the colours and the compensation values; what only the window shows (marks, link,
// line width, geometry) is left to it. The recording arrays are not re-created here.
void applySettingsToState(const SettingsRecord& record, RecorderState& state);
SettingsRecord decodeSettingsRecord(const unsigned char* bytes);

enum class SettingsRead { Ok, Missing, Short, Failed };

// Reads the first 84 bytes of `path`. A missing file and a file shorter than one record are
// reported as such (the caller starts with its defaults); `reason` explains a failure.
SettingsRead readSettingsFile(const std::string& path, SettingsRecord& out, std::string& reason);

// Writes the record as the whole file, replacing it only once written (creates the folder).
bool writeSettingsFile(const std::string& path, const SettingsRecord& record, std::string& reason);

}  // namespace orvo::files
