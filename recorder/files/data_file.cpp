/*
 * Converts between a recording in memory and a file of fixed-size records, each holding a full
 * copy of the settings and one stretch of both sample arrays. Reading from disk and from memory
 * share decodeRecords, which gets the bytes through a callback and checks sizes and settings
 * before it allocates the arrays. Writing stamps the settings into a batch of records once and
 * then changes only their sample blocks. eachNumber ties every numeric setting to its offset for
 * both directions. Notes pass through notesToBytes and notesFromBytes, which change between UTF-8
 * text and the file's blank-filled bytes.
 */
#include "files/data_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/cp1252.h"
#include "files/packed_fields.h"
#include "files/posix_file.h"

namespace orvo::files {
namespace {

// The settings' numbers with their offsets, once for both directions (the notes are bytes).
template <typename Bytes, typename Settings, typename Op>
void eachNumber(Bytes p, Settings& r, Op op) {
    // When encoding, Settings is a const type, so op receives const members and can only read
    // them; when decoding it assigns them. The member's own type decides how packed::get and
    // packed::put treat it.
    op(p, offsets::memorySize, r.memorySize);
    op(p, offsets::writeIndex, r.writeIndex);
    op(p, offsets::plotEnd, r.plotEnd);
    op(p, offsets::viewStart, r.viewStart);
    op(p, offsets::chartSamples, r.chartSamples);
    op(p, offsets::currentSpan, r.currentSpan);
    op(p, offsets::currentOffset, r.currentOffset);
    op(p, offsets::sampleInterval, r.sampleInterval);
    op(p, offsets::conversionFactor, r.conversionFactor);
    op(p, offsets::temperatureSpan, r.temperatureSpan);
    op(p, offsets::temperatureBase, r.temperatureBase);
    op(p, offsets::temperatureTraceColor, r.temperatureTraceColor);
    op(p, offsets::startPointTemperature, r.startPointTemperature);
    op(p, offsets::compensationFactor, r.compensationFactor);
    op(p, offsets::compensationOff, r.compensationOff);
}

// Records are moved in batches: one transfer per record costs a system call each, and the
// staging buffer of a batch stays small next to the arrays themselves.
constexpr int kRecordsPerBatch = 64;

// The settings part of the record: everything but the two sample blocks.
bool sameSettings(const unsigned char* a, const unsigned char* b) {
    // The three stretches compared leave out the sample blocks, which differ from record to
    // record. The comparison is of bytes, so 0.0 and -0.0 in a setting count as different.
    return std::memcmp(a, b, offsets::currentBlock) == 0 &&
           std::memcmp(a + offsets::notesText, b + offsets::notesText, kNotesBytes) == 0 &&
           std::memcmp(a + offsets::temperatureSpan, b + offsets::temperatureSpan,
                       kRecordBytes - offsets::temperatureSpan) == 0;
}

// Checks and decodes a file given as its size and a reader of batches of whole records.
// `readRecords(first, count, buffer)` fills count x 22064 bytes starting at record `first`
// (counted from 0) and returns false with a reason on a read error.
bool decodeRecords(
    std::uint64_t fileSize,
    const std::function<bool(std::uint64_t, int, unsigned char*, std::string&)>& readRecords,
    LoadedRecording& out, FileError& error) {
    // The flag true marks a fault in the content; read errors further down carry false, so a
    // caller can tell the two apart.
    auto invalid = [&error](const std::string& why) {
        error = {"it is not a valid Orvo data file: " + why + ".", true};
        return false;
    };
    if (fileSize < kRecordBytes) {
        if (fileSize == 0) return invalid("the file is empty");
        return invalid("it is shorter than one record of 22064 bytes");
    }
    std::vector<unsigned char> first(kRecordBytes);
    std::string readError;
    if (!readRecords(0, 1, first.data(), readError)) {
        error = {readError, false};
        return false;
    }
    // Decoded straight into out, so after a failure out may be partly filled and must not be used.
    out.settings = decodeSettings(first.data());
    if (std::string problem = settingsProblem(out.settings); !problem.empty())
        return invalid(problem);

    // writeIndex and memorySize come from the file, so they may size anything only after
    // settingsProblem has passed them.
    const int n = recordCount(out.settings.writeIndex);
    if (fileSize < static_cast<std::uint64_t>(n) * kRecordBytes)
        return invalid("it holds " + std::to_string(fileSize / kRecordBytes) +
                       " whole records where its sample count needs " + std::to_string(n));
    // Whatever follows record N (surplus records of a longer recording saved over, or part of
    // one) is not read, as every reader of these files has always done.

    // A batch, or the whole file when it is shorter: a short file need not cost the staging
    // memory of a long one.
    std::vector<unsigned char> buffer(kRecordBytes *
                                      static_cast<std::size_t>(std::min(n, kRecordsPerBatch)));
    // One more than the memory size, because samples count from 1 and slot 0 stays unused at 0.
    const auto size = static_cast<std::size_t>(out.settings.memorySize) + 1;
    out.current.assign(size, 0.0f);
    out.temperature.assign(size, 0.0f);
    // Slots below writeIndex are recorded; those up to plotEnd are drawn and read out as well.
    const auto shown = static_cast<std::size_t>(
        std::max(out.settings.writeIndex, std::ceil(out.settings.plotEnd)));
    // With 130 records the batches are 64, 64 and 2.
    for (int r = 0; r < n; r += kRecordsPerBatch) {
        const int count = std::min(kRecordsPerBatch, n - r);
        if (!readRecords(static_cast<std::uint64_t>(r), count, buffer.data(), readError)) {
            error = {readError, false};
            return false;
        }
        for (int k = 0; k < count; ++k) {
            const unsigned char* record =
                buffer.data() + static_cast<std::size_t>(k) * kRecordBytes;
            if (!sameSettings(record, first.data()))
                return invalid("record " + std::to_string(r + k + 1) +
                               " disagrees with the first about the recording's settings");
            // Record 0 fills the slots from 1 to kSamplesPerRecord, record 1 the next ones, hence
            // the base + 1 below. In the file the samples begin 4 bytes into each block, the same
            // step writeDataFile takes.
            const std::size_t base = static_cast<std::size_t>(r + k) * kSamplesPerRecord;
            const unsigned char* c = record + offsets::currentBlock + 4;
            const unsigned char* t = record + offsets::temperatureBlock + 4;
            float* dc = out.current.data() + base + 1;
            float* dt = out.temperature.data() + base + 1;
            // Whole records are copied even when only their first samples are recorded, so the
            // arrays must reach the end of the last record. The bytes are taken as they are, which
            // needs the machine's float layout to be the file's.
            std::memcpy(dc, c, kSamplesPerRecord * sizeof(float));
            std::memcpy(dt, t, kSamplesPerRecord * sizeof(float));
            // Only samples that are shown must be numbers; the slots after them carry whatever
            // the arrays held and are never shown.
            const std::size_t last =
                shown > base + 1 ? std::min<std::size_t>(kSamplesPerRecord, shown - base - 1) : 0;
            // shown is one past the last slot to test. With shown at 11 and base at 0, last is 10
            // and the slots 1 to 10 are tested. For a record wholly after the shown part last is
            // 0; the comparison before the subtraction keeps the unsigned difference from
            // wrapping.
            bool finite = true;
            for (std::size_t i = 0; i < last; ++i)
                finite &= std::isfinite(dc[i]) && std::isfinite(dt[i]);
            if (!finite) return invalid("a recorded or drawn sample is not a number");
        }
    }
    return true;
}

}  // namespace

bool isMemorySize(float value) {
    return std::find(std::begin(kMemorySizes), std::end(kMemorySizes), value) !=
           std::end(kMemorySizes);
}

int recordCount(float writeIndex) {
    // Minus the floor of the negative is the quotient rounded up. A writeIndex equal to
    // kSamplesPerRecord gives 1 and one more gives 2, although the slot at writeIndex is not
    // itself recorded: the count covers that slot too. Reader and writer both rely on this rule.
    return static_cast<int>(-std::floor(-(writeIndex / static_cast<float>(kSamplesPerRecord))));
}

// A lone '\n' gets a '\r' in front, while an existing pair stays as it is. Length is set after the
// change to single bytes, so cutting long notes cannot split a UTF-8 character. "a\nb" becomes 4
// bytes followed by blanks.
std::string notesToBytes(std::string_view utf8) {
    std::string withCrLf;
    withCrLf.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) withCrLf.push_back('\r');
        withCrLf.push_back(utf8[i]);
    }
    std::string bytes = utf8ToCp1252(withCrLf);
    bytes.resize(kNotesBytes, ' ');
    return bytes;
}

// Takes off the blanks that fill the field, so blanks the user typed at the very end go too, and
// an all-blank field gives empty text. A '\r' is dropped only in front of '\n'; a single one
// stays.
std::string notesFromBytes(std::string_view bytes) {
    const std::size_t end = bytes.find_last_not_of(' ');
    std::string text = cp1252ToUtf8(bytes.substr(0, end == std::string_view::npos ? 0 : end + 1));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

// Counts what notesToBytes would need before it cuts or fills: one per character, two for a '\n'
// without '\r'. An é followed by '\n' is three bytes in UTF-8 and counts as 1 + 2 = 3. The result
// may exceed kNotesBytes.
std::size_t notesByteCount(std::string_view utf8) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its character is counted
        bytes += utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r') ? 2 : 1;
    }
    return bytes;
}

RecordSettings settingsFromState(const RecorderState& s, bool compensationOff) {
    RecordSettings r;
    r.memorySize = s.memorySize;
    r.writeIndex = s.writeIndex;
    r.plotEnd = s.plotEnd;
    r.viewStart = s.viewStart;
    r.chartSamples = s.chartSamples;
    r.currentSpan = s.currentSpan;
    r.currentOffset = s.currentOffset;
    r.sampleInterval = s.sampleInterval;
    r.conversionFactor = s.conversionFactor;
    r.temperatureSpan = s.temperatureSpan;
    r.temperatureBase = s.temperatureBase;
    r.temperatureTraceColor = s.temperatureTraceColor;
    r.startPointTemperature = s.startPointTemperature;
    r.compensationFactor = s.compensationFactor;
    // The setting says whether compensation is off, so 1 means no compensation.
    r.compensationOff = compensationOff ? 1 : 0;
    r.notesBytes = notesToBytes(s.notes);
    return r;
}

// Only decodes; whether the numbers are usable is for settingsProblem to say. p must point to a
// whole record.
RecordSettings decodeSettings(const unsigned char* p) {
    RecordSettings r;
    eachNumber(p, r, [](const unsigned char* b, std::size_t o, auto& v) { packed::get(b, o, v); });
    r.notesBytes.assign(reinterpret_cast<const char*>(p + offsets::notesText), kNotesBytes);
    return r;
}

// Touches only the numbers and the notes and leaves the sample blocks alone, which lets
// writeDataFile prepare its buffer once.
void encodeSettings(const RecordSettings& r, unsigned char* p) {
    eachNumber(p, r, [](unsigned char* b, std::size_t o, const auto& v) { packed::put(b, o, v); });
    std::string notes = r.notesBytes;
    // The copy below reads kNotesBytes bytes, so shorter notes must be filled up first.
    notes.resize(kNotesBytes, ' ');
    std::memcpy(p + offsets::notesText, notes.data(), kNotesBytes);
}

// Returns an empty string when the settings can be used, otherwise the first problem found, worded
// to follow "it is not a valid Orvo data file: ".
std::string settingsProblem(const RecordSettings& r) {
    const float floats[] = {r.memorySize,
                            r.writeIndex,
                            r.plotEnd,
                            r.viewStart,
                            r.chartSamples,
                            r.currentSpan,
                            r.currentOffset,
                            r.sampleInterval,
                            r.conversionFactor,
                            r.temperatureBase,
                            r.temperatureTraceColor,
                            r.startPointTemperature,
                            r.compensationFactor};
    // Comes first because comparisons with NaN are false: a NaN plotEnd would pass both range
    // tests below.
    for (float v : floats)
        if (!std::isfinite(v)) return "a setting is not a number";
    if (!isMemorySize(r.memorySize)) return "its memory size is none of the recorder's six sizes";
    // A writeIndex of 1 is a recording with no samples and is accepted. It must be a whole number
    // because it is used as an index and a count; plotEnd may have a fraction.
    if (r.writeIndex < 1.0f || r.writeIndex > r.memorySize ||
        r.writeIndex != std::floor(r.writeIndex))
        return "its sample count lies outside its memory size";
    if (r.plotEnd < 1.0f || r.plotEnd > r.memorySize)
        return "its drawn part lies outside its memory size";
    // The recorder divides by these and times its acquisition by the interval.
    if (!(r.sampleInterval > 0.0f) || !(r.chartSamples > 0.0f) || r.currentSpan == 0.0f ||
        r.temperatureSpan <= 0)
        return "its chart scales or sample interval are not usable";
    // Every concentration is a current divided by it, as the settings file and the conversion
    // panel know.
    if (r.conversionFactor == 0.0f) return "its conversion factor is 0";
    return {};
}

bool writeDataFile(const std::string& path, const RecordSettings& settings,
                   std::span<const float> current, std::span<const float> temperature,
                   FileError& error) {
    const int n = recordCount(settings.writeIndex);
    // The extra one is for the unused slot 0. Whole records are written, so the arrays must reach
    // the last record's end and not just writeIndex.
    const std::size_t needed = static_cast<std::size_t>(n) * kSamplesPerRecord + 1;
    if (n < 1 || current.size() < needed || temperature.size() < needed) {
        error = {"the recording in memory does not hold the samples it claims.", false};
        return false;
    }
    // Starts as zeros, so bytes that neither the settings nor the samples cover are 0 in the file.
    std::vector<unsigned char> buffer(kRecordBytes * kRecordsPerBatch, 0);
    for (int k = 0; k < kRecordsPerBatch; ++k)
        encodeSettings(settings, buffer.data() + k * kRecordBytes);

    ReplacingFile file;
    std::string reason;
    if (!file.open(path, reason)) {
        error = {reason, false};
        return false;
    }
    for (int r = 0; r < n; r += kRecordsPerBatch) {
        const int count = std::min(kRecordsPerBatch, n - r);
        for (int k = 0; k < count; ++k) {
            unsigned char* record = buffer.data() + static_cast<std::size_t>(k) * kRecordBytes;
            const std::size_t base = static_cast<std::size_t>(r + k) * kSamplesPerRecord + 1;
            // Slots past writeIndex in the last record are written with whatever the arrays hold.
            std::memcpy(record + offsets::currentBlock + 4, current.data() + base,
                        kSamplesPerRecord * sizeof(float));
            std::memcpy(record + offsets::temperatureBlock + 4, temperature.data() + base,
                        kSamplesPerRecord * sizeof(float));
        }
        // The last batch may be shorter; records left in the buffer from the batch before are not
        // written.
        if (!file.write(buffer.data(), static_cast<std::size_t>(count) * kRecordBytes, reason)) {
            error = {reason, false};
            return false;
        }
    }
    // Reached only when every batch was written; the returns above leave the file uncommitted.
    if (!file.commit(reason)) {
        error = {reason, false};
        return false;
    }
    return true;
}

bool readDataFile(const std::string& path, LoadedRecording& out, FileError& error) {
    ReadOnlyFile file;
    std::string reason;
    if (!file.open(path, reason)) {
        error = {reason, false};
        return false;
    }
    return decodeRecords(
        file.size(),
        [&file](std::uint64_t first, int count, unsigned char* into, std::string& why) {
            return file.readAt(first * kRecordBytes, into,
                               static_cast<std::size_t>(count) * kRecordBytes, why);
        },
        out, error);
}

bool parseDataFile(std::span<const unsigned char> bytes, LoadedRecording& out, FileError& error) {
    return decodeRecords(
        bytes.size(),
        [bytes](std::uint64_t first, int count, unsigned char* into, std::string&) {
            // Needs no range test of its own: decodeRecords asks for records only after comparing
            // their number with the size passed here.
            std::memcpy(into, bytes.data() + first * kRecordBytes,
                        static_cast<std::size_t>(count) * kRecordBytes);
            return true;
        },
        out, error);
}

}  // namespace orvo::files
