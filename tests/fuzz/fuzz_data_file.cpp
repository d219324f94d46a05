// The data file reader on arbitrary bytes: *.orv files come from anywhere a user opens them.
// A file it accepts must make sense to the recorder; one it refuses must say why.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "files/data_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvo::files::LoadedRecording out;
    orvo::files::FileError error;
    if (!orvo::files::parseDataFile(std::span(data, size), out, error)) {
        if (error.reason.empty()) std::abort();
        return 0;
    }
    const auto& s = out.settings;
    if (!orvo::files::isMemorySize(s.memorySize) || s.writeIndex < 1 ||
        s.writeIndex > s.memorySize ||
        out.current.size() != static_cast<std::size_t>(s.memorySize) + 1 ||
        out.temperature.size() != out.current.size() || !(s.sampleInterval > 0))
        std::abort();
    for (std::size_t i = 1; i < static_cast<std::size_t>(s.writeIndex); ++i)
        if (!std::isfinite(out.current[i]) || !std::isfinite(out.temperature[i])) std::abort();
    return 0;
}
