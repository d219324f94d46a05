// The data file (*.orv): a sequence of packed little-endian records of 22064 bytes, each repeating
// the recording's settings and notes and carrying the next 2500 samples of both channels. There
// is no header and no magic number; a reader knows a file only by its record length and by the
// values it holds, so every value is checked before anything in memory is replaced.
//
// This code knows nothing of widgets: the window, the converter and the headless recorder call
// the same reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/recorder_state.h"

namespace orvo::files {

inline constexpr std::size_t kRecordBytes = 22064;
inline constexpr int kSamplesPerRecord = 2500;
inline constexpr std::size_t kNotesBytes = 2000;

// Byte offsets inside one record.
namespace offsets {
inline constexpr std::size_t memorySize = 0;
inline constexpr std::size_t writeIndex = 4;
inline constexpr std::size_t plotEnd = 8;
inline constexpr std::size_t viewStart = 12;
inline constexpr std::size_t chartSamples = 16;
inline constexpr std::size_t currentSpan = 20;
inline constexpr std::size_t currentOffset = 24;
inline constexpr std::size_t sampleInterval = 28;
inline constexpr std::size_t conversionFactor = 32;
inline constexpr std::size_t currentBlock = 36;  // 2501 floats, element 0 unused
inline constexpr std::size_t notesText = 10040;
inline constexpr std::size_t temperatureBlock = 12040;
inline constexpr std::size_t temperatureSpan = 22044;  // int16, directly followed by a float
inline constexpr std::size_t temperatureBase = 22046;
inline constexpr std::size_t temperatureTraceColor = 22050;
inline constexpr std::size_t startPointTemperature = 22054;
inline constexpr std::size_t compensationFactor = 22058;
inline constexpr std::size_t compensationOff = 22062;
}  // namespace offsets

// The recording memory sizes the recorder offers; a file must use one of them.
inline constexpr float kMemorySizes[] = {100000.0f,  200000.0f,  500000.0f,
                                         1000000.0f, 2000000.0f, 5000000.0f};
bool isMemorySize(float value);

// The settings every record repeats: the fields of RecorderState it carries, the compensation
// mode and the notes as the 2000 Windows-1252 bytes of the file.
struct RecordSettings {
    float memorySize = 100000.0f;
    float writeIndex = 1.0f;
    float plotEnd = 1.0f;
    float viewStart = 1.0f;
    float chartSamples = 400.0f;
    float currentSpan = 2000.0f;
    float currentOffset = 200.0f;
    float sampleInterval = 0.5f;
    float conversionFactor = 1.0f;
    std::int16_t temperatureSpan = 100;
    float temperatureBase = 0.0f;
    float temperatureTraceColor = 255.0f;
    float startPointTemperature = 24.55f;
    float compensationFactor = 100.0f;
    std::int16_t compensationOff = 1;  // 1: compensation off; any other value: on
    std::string notesBytes = std::string(kNotesBytes, ' ');
};

// N = ceil(writeIndex / 2500), in single precision as the recorder has always computed it.
int recordCount(float writeIndex);

// Notes text (UTF-8, lines ending in '\n') to the file's 2000 bytes: line ends become CR LF, the
// text is converted to Windows-1252 ('?' for characters it cannot hold), cut to 2000 bytes or
// padded with spaces. And back: the trailing spaces are the pad, not text the user typed, so
// they are dropped; writing adds them again, and the bytes come back unchanged.
std::string notesToBytes(std::string_view utf8);
std::string notesFromBytes(std::string_view bytes);

// The bytes the notes take in the file before the pad (a line end counts two: CR LF).
std::size_t notesByteCount(std::string_view utf8);

// Settings taken from the state (notes from state.notes); compensationOff from the menu mark.
RecordSettings settingsFromState(const RecorderState& state, bool compensationOff);

// One record's settings part read from or written into a 22064-byte buffer.
RecordSettings decodeSettings(const unsigned char* record);
void encodeSettings(const RecordSettings& settings, unsigned char* record);

// What went wrong with a file, as a sentence for the user. `invalid` marks a file that was read
// but is not a data file (as opposed to one that could not be read at all).
struct FileError {
    std::string reason;
    bool invalid = false;
};

// Checks a record's settings as the recorder needs them to be; empty when they are usable.
std::string settingsProblem(const RecordSettings& settings);

// A recording read from a file: arrays with bounds 0..memorySize, the settings of its records.
struct LoadedRecording {
    RecordSettings settings;
    std::vector<float> current;
    std::vector<float> temperature;
};

// Writes records 1..N of the recording to `path`. The file is written under a temporary name in
// the same directory, flushed to disk and renamed over the target, so a failure (disk full, no
// permission) leaves any earlier file at `path` as it was. `current` and `temperature` must
// hold at least N x 2500 + 1 elements. Returns false and fills `error` on failure.
bool writeDataFile(const std::string& path, const RecordSettings& settings,
                   std::span<const float> current, std::span<const float> temperature,
                   FileError& error);

// Reads and checks a data file. On any problem returns false with `error` filled and leaves
// `out` unspecified; the caller's recording stays untouched because it is never passed in.
bool readDataFile(const std::string& path, LoadedRecording& out, FileError& error);

// The same checks and decoding on a file image in memory (the fuzz entry point uses it).
bool parseDataFile(std::span<const unsigned char> bytes, LoadedRecording& out, FileError& error);

}  // namespace orvo::files
