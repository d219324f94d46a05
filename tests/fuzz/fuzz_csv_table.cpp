// The CSV importer of orvo-convert on arbitrary text: tables come from spreadsheets and scripts.
// An accepted table must give a recording the data file accepts and holds whole (nothing after
// its last record, which the file would drop), and come back the same as a table.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "files/csv_table.h"

namespace {

// Byte for byte, as the data file holds them: a NaN in a slot is the same NaN when its bits are.
bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvo::files::LoadedRecording out;
    std::string reason;
    if (!orvo::files::recordingFromCsv(text, out, reason)) {
        if (reason.empty()) std::abort();
        return 0;
    }
    if (!orvo::files::settingsProblem(out.settings).empty() ||
        out.current.size() != static_cast<std::size_t>(out.settings.memorySize) + 1 ||
        out.settings.notesBytes.size() != orvo::files::kNotesBytes)
        std::abort();
    const std::size_t lastSlot =
        static_cast<std::size_t>(orvo::files::recordCount(out.settings.writeIndex)) *
        orvo::files::kSamplesPerRecord;
    for (std::size_t i = lastSlot + 1; i < out.current.size(); ++i)
        if (out.current[i] != 0.0f || out.temperature[i] != 0.0f || std::signbit(out.current[i]) ||
            std::signbit(out.temperature[i]))
            std::abort();
    // Written out and read back as a table, it must come back the same.
    orvo::files::LoadedRecording again;
    if (!orvo::files::recordingFromCsv(orvo::files::recordingToCsv(out), again, reason) ||
        !sameBytes(again.current, out.current) || !sameBytes(again.temperature, out.temperature) ||
        again.settings.notesBytes != out.settings.notesBytes)
        std::abort();
    return 0;
}
