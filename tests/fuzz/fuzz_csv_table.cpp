// The CSV importer of orvo-convert on arbitrary text: tables come from spreadsheets and scripts.
// An accepted table must give a recording the data file writer and reader accept as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "files/csv_table.h"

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
    // Written out and read back as a table, it must come back the same.
    orvo::files::LoadedRecording again;
    if (!orvo::files::recordingFromCsv(orvo::files::recordingToCsv(out), again, reason) ||
        again.current != out.current || again.temperature != out.temperature ||
        again.settings.notesBytes != out.settings.notesBytes)
        std::abort();
    return 0;
}
