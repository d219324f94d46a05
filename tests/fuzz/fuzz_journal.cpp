// The recovery journal reader on arbitrary bytes: a journal may be torn by a power cut or
// damaged on disk. What it restores must fit the recording memory and be numbers.
//
// Nearly every change to a header breaks its CRC, so each input is also tried with the CRC made
// right: that way the checks of the settings and the first index behind it are reached too.
#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "files/journal.h"

namespace {

// The header's layout (files/journal.h): magic, length, process id, creation time, first
// index (28 bytes), the record's settings part (36 + 2000 + 20 bytes), then the CRC of all that.
constexpr std::size_t kCrcAt = 28 + 36 + orvo::files::kNotesBytes + 20;

void check(std::span<const std::uint8_t> bytes) {
    orvo::files::RecoveredJournal out;
    std::string reason;
    if (!orvo::files::parseJournal(bytes, out, reason)) {
        if (reason.empty()) std::abort();
        return;
    }
    const auto& s = out.recording.settings;
    if (!orvo::files::isMemorySize(s.memorySize) || s.writeIndex > s.memorySize ||
        !orvo::files::settingsProblem(s).empty() ||
        static_cast<std::size_t>(s.writeIndex) != out.startIndex + out.samples ||
        out.recording.current.size() != static_cast<std::size_t>(s.memorySize) + 1 ||
        out.recording.temperature.size() != out.recording.current.size())
        std::abort();
    for (std::size_t i = 0; i < out.samples; ++i)
        if (!std::isfinite(out.recording.current[out.startIndex + i]) ||
            !std::isfinite(out.recording.temperature[out.startIndex + i]))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check({data, size});
    if (size >= kCrcAt + 4) {
        std::vector<std::uint8_t> fixed(data, data + size);
        const auto crc = static_cast<std::uint32_t>(crc32(0L, fixed.data(), kCrcAt));
        std::memcpy(fixed.data() + kCrcAt, &crc, 4);
        check(fixed);
    }
    return 0;
}
