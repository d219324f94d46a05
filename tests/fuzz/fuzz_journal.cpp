// The recovery journal reader on arbitrary bytes: a journal may be torn by a power cut or
// damaged on disk. What it restores must fit the recording memory and be numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "files/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvo::files::RecoveredJournal out;
    std::string reason;
    if (!orvo::files::parseJournal(std::span(data, size), out, reason)) {
        if (reason.empty()) std::abort();
        return 0;
    }
    const auto& s = out.recording.settings;
    if (!orvo::files::isMemorySize(s.memorySize) || s.writeIndex > s.memorySize ||
        static_cast<std::size_t>(s.writeIndex) != out.startIndex + out.samples ||
        out.recording.current.size() != static_cast<std::size_t>(s.memorySize) + 1)
        std::abort();
    for (std::size_t i = 0; i < out.samples; ++i)
        if (!std::isfinite(out.recording.current[out.startIndex + i])) std::abort();
    return 0;
}
