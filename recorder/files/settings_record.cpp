/*
 * Turns the settings record into its 84-byte image and back, reads and writes that image as a
 * file, and carries a decoded record into the recorder's state. Encoding and decoding walk one
 * shared table of offsets, so the two directions cannot drift apart. Decoding checks no values: a
 * record read from disk may hold NaN or nonsense until applySettingsToState has filtered it.
 */
#include "files/settings_record.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "files/data_file.h"
#include "files/packed_fields.h"
#include "files/posix_file.h"

namespace orvo::files {
namespace {

using packed::get;
using packed::put;

// Every field with its offset, once for both directions.
template <typename Bytes, typename Record, typename Op>
void eachField(Bytes bytes, Record& r, Op op) {
    op(bytes, 0, r.conversionFactor);
    op(bytes, 4, r.sampleInterval);
    op(bytes, 8, r.memorySize);
    op(bytes, 12, r.chartSamples);
    op(bytes, 16, r.currentSpan);
    op(bytes, 20, r.currentOffset);
    op(bytes, 24, r.windowTop);
    op(bytes, 28, r.windowLeft);
    op(bytes, 32, r.windowHeight);
    op(bytes, 36, r.windowWidth);
    op(bytes, 40, r.link);
    op(bytes, 42, r.displayUnit);
    op(bytes, 44, r.lineWidth);
    op(bytes, 46, r.grid);
    op(bytes, 48, r.chartBackColor);
    op(bytes, 52, r.gridColor);
    op(bytes, 56, r.currentTraceColor);
    op(bytes, 60, r.windowState);
    // The offsets follow each field's width: this 16-bit value fills bytes 40 and 41, so the next
    // starts at 42. The last one, at 82, ends exactly at kSettingsBytes; a further field needs
    // that constant raised too.
    op(bytes, 62, r.temperatureSpan);
    op(bytes, 64, r.temperatureBase);
    op(bytes, 68, r.temperatureTraceColor);
    op(bytes, 72, r.startPointTemperature);
    op(bytes, 76, r.compensationFactor);
    op(bytes, 80, r.temperatureLine);
    op(bytes, 82, r.compensationOff);
}

}  // namespace

void encodeSettingsRecord(const SettingsRecord& record, unsigned char* bytes) {
    std::memset(bytes, 0, kSettingsBytes);
    eachField(bytes, record, [](unsigned char* b, std::size_t o, auto v) { put(b, o, v); });
}

SettingsRecord decodeSettingsRecord(const unsigned char* bytes) {
    SettingsRecord r;
    // The value is taken by reference here, unlike in the encoder, so that get fills the record
    // itself and not a copy.
    eachField(bytes, r, [](const unsigned char* b, std::size_t o, auto& v) { get(b, o, v); });
    return r;
}

SettingsRead readSettingsFile(const std::string& path, SettingsRecord& out, std::string& reason) {
    ReadOnlyFile file;
    if (!file.open(path, reason))
        return file.openError() == ENOENT ? SettingsRead::Missing : SettingsRead::Failed;
    if (file.size() < kSettingsBytes) return SettingsRead::Short;
    unsigned char bytes[kSettingsBytes];
    if (!file.readAt(0, bytes, kSettingsBytes, reason)) return SettingsRead::Failed;
    // Assigned only after a full read, so on any other result the caller's record keeps what it
    // held.
    out = decodeSettingsRecord(bytes);
    return SettingsRead::Ok;
}

bool writeSettingsFile(const std::string& path, const SettingsRecord& record, std::string& reason) {
    std::error_code ignored;
    // An error here does not end the write; success is decided by the open, write and commit
    // below.
    std::filesystem::create_directories(directoryOf(path), ignored);
    unsigned char bytes[kSettingsBytes];
    encodeSettingsRecord(record, bytes);
    ReplacingFile file;
    // The chain stops at the first step that fails, so a partly written file is never committed.
    return file.open(path, reason) && file.write(bytes, kSettingsBytes, reason) &&
           file.commit(reason);
}

void applySettingsToState(const SettingsRecord& r, RecorderState& s) {
    const auto finite = [](float v) { return std::isfinite(v); };
    // The products are milliseconds: 0.0004 s gives 0.4, below the limit, and becomes 0.5 s.
    const bool intervalUsable = finite(r.sampleInterval) && r.sampleInterval > 0.0f &&
                                r.sampleInterval * 1000.0f >= 0.5f &&
                                r.sampleInterval * 1000.0f < 2.0e9f;
    s.sampleInterval = intervalUsable ? r.sampleInterval : 0.5f;
    s.memorySize = isMemorySize(r.memorySize) ? r.memorySize : 100000.0f;
    // The chart plots live only across two samples or more, and counts its columns exactly only
    // below 2^24: a width outside (no menu gives one) would record without a trace.
    s.chartSamples =
        r.chartSamples >= 2.0f && r.chartSamples < 16777216.0f ? r.chartSamples : 400.0f;
    s.currentSpan = finite(r.currentSpan) && r.currentSpan > 0.0f ? r.currentSpan : 2000.0f;
    // Needs the span settled just above: if both values are unusable, the span becomes 2000 and
    // the offset 200.
    s.currentOffset = finite(r.currentOffset) ? r.currentOffset : s.currentSpan * 0.1f;
    s.conversionFactor =
        finite(r.conversionFactor) && r.conversionFactor != 0.0f ? r.conversionFactor : 1.0f;
    // From here to the compensation factor, a non-finite value leaves the state's present one
    // standing, so the state must already hold its defaults.
    if (finite(r.chartBackColor)) s.chartBackColor = r.chartBackColor;
    if (finite(r.gridColor)) s.gridColor = r.gridColor;
    if (finite(r.currentTraceColor)) s.currentTraceColor = r.currentTraceColor;
    if (finite(r.temperatureTraceColor)) s.temperatureTraceColor = r.temperatureTraceColor;
    if (finite(r.startPointTemperature)) s.startPointTemperature = r.startPointTemperature;
    if (finite(r.compensationFactor)) s.compensationFactor = r.compensationFactor;
    s.temperatureBase = finite(r.temperatureBase) ? r.temperatureBase : 0.0f;
    s.temperatureSpan = r.temperatureSpan > 0 ? r.temperatureSpan : static_cast<std::int16_t>(100);
}

}  // namespace orvo::files
