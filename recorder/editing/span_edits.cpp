#include "editing/span_edits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "analysis/span_statistics.h"
#include "base/cp1252.h"
#include "base/numbers.h"

namespace orvo::editing {
namespace {

struct SpanEnds {
    float low;   // record position of the lower end
    float high;  // record position of the upper end
};

SpanEnds spanEnds(const RecorderState& s) {
    const float lo = std::min(s.markStart, s.markEnd);
    const float hi = std::max(s.markStart, s.markEnd);
    return {s.viewStart + lo, s.viewStart + hi};
}

// Samples actually held in both arrays; a record shorter than writeIndex claims (a damaged
// state) is never read or written past its end.
std::int64_t recordedEnd(const RecorderState& s) {
    const auto size =
        static_cast<std::int64_t>(std::min(s.recordCurrent.size(), s.recordTemperature.size()));
    return std::min<std::int64_t>(roundHalfEven(s.writeIndex), size);
}

}  // namespace

bool spanIsOnRecord(const RecorderState& s) {
    const float a = s.viewStart + s.markStart;
    const float b = s.viewStart + s.markEnd;
    return a > 0 && b > 0 && a < s.writeIndex && b < s.writeIndex && s.markStart != s.markEnd;
}

std::optional<SpanSamples> markedSamples(const RecorderState& s) {
    if (!spanIsOnRecord(s)) return std::nullopt;
    const SpanEnds ends = spanEnds(s);
    // The number of positions P_lo + j - 1 (j = 1, 2, ...) below P_hi, counted in the same
    // single precision the positions are formed in.
    auto n = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(ends.high) - static_cast<double>(ends.low)));
    while (n > 0 && !(ends.low + static_cast<float>(n - 1) < ends.high)) --n;
    while (ends.low + static_cast<float>(n) < ends.high) ++n;

    SpanSamples span;
    span.lowPosition = ends.low;
    span.first = analysis::indexAt(ends.low);
    // A lower end between 0 and 0.5 (a drag that overshot the chart's left edge) addresses
    // index 0, which holds no sample: the span starts at the next position, on sample 1.
    if (span.first == 0) {
        span.first = 1;
        span.lowPosition += 1.0f;
        --n;
    }
    // A lower end just below writeIndex would round onto the first free index: it may not be
    // copied, and removing it would lose a recorded sample.
    if (span.first < 1) return std::nullopt;
    span.count = std::min(n, recordedEnd(s) - span.first);
    if (span.count < 1) return std::nullopt;
    return span;
}

void appendFixed(std::string& out, float value, int decimals) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                         std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
        out += formatPicture(value, decimals == 2 ? "0.00" : "0.0");
        return;
    }
    const char* begin = buffer;
    const char* stop = end;
    if (*begin == '-' &&
        std::find_if(begin + 1, stop, [](char ch) { return ch >= '1' && ch <= '9'; }) == stop)
        ++begin;  // "-0.0" is printed as "0.0"
    out.append(begin, static_cast<std::size_t>(stop - begin));
}

std::string clipboardTable(const RecorderState& s, const SpanSamples& span, bool compensation) {
    std::string text;
    // A data line is rarely longer than 40 characters; one reservation saves the regrowth.
    text.reserve(32 + static_cast<std::size_t>(span.count) * 40);
    text += "   Time\t   pA\t   nM\t   ";
    text += kDegreeSign;
    text += "C\r\n";
    const float* current = s.recordCurrent.data();
    const float* temperature = s.recordTemperature.data();
    const float spt = s.startPointTemperature;
    const float slope = s.compensationFactor;
    const float cf = s.conversionFactor;
    for (std::int64_t j = 0; j < span.count; ++j) {
        const std::int64_t i = span.first + j;
        const float position = span.lowPosition + static_cast<float>(j);
        float v = current[i];
        if (compensation) v = v - (temperature[i] - spt) * slope;
        appendFixed(text, position * s.sampleInterval, 1);
        text += '\t';
        appendFixed(text, v, 1);
        text += '\t';
        appendFixed(text, v / cf, 1);
        text += '\t';
        appendFixed(text, temperature[i], 2);
        text += "\r\n";
    }
    return text;
}

void fillCopyBuffers(RecorderState& s, const SpanSamples& span) {
    const SpanEnds ends = spanEnds(s);
    const std::int64_t bound = std::max<std::int64_t>(
        roundHalfEven(static_cast<double>(ends.high) - ends.low + 1.0), span.count);
    s.clipCurrent.assign(static_cast<std::size_t>(bound) + 1, 0.0f);
    s.clipTemperature.assign(static_cast<std::size_t>(bound) + 1, 0.0f);
    const auto first = static_cast<std::size_t>(span.first);
    const auto count = static_cast<std::size_t>(span.count);
    std::memcpy(s.clipCurrent.data() + 1, s.recordCurrent.data() + first, count * sizeof(float));
    std::memcpy(s.clipTemperature.data() + 1, s.recordTemperature.data() + first,
                count * sizeof(float));
    s.clipCount = static_cast<float>(span.count);
}

void removeSamples(RecorderState& s, const SpanSamples& span) {
    const std::int64_t end = recordedEnd(s);
    const std::int64_t tailStart = span.first + span.count;
    if (span.first < 1 || span.count < 1 || tailStart > end) return;
    const auto moved = static_cast<std::size_t>(end - tailStart);
    for (std::vector<float>* channel : {&s.recordCurrent, &s.recordTemperature}) {
        float* data = channel->data();
        std::memmove(data + span.first, data + tailStart, moved * sizeof(float));
        // The slots the record gave up hold copies of its last samples: a file saved later
        // must not carry them on after the recording.
        std::fill(data + (end - span.count), data + end, 0.0f);
    }
    s.writeIndex = static_cast<float>(end - span.count);
    s.plotEnd = s.writeIndex;
}

PastePlan planPaste(const RecorderState& s) {
    if (!spanIsOnRecord(s) || !(s.clipCount > 1)) return {};
    // Never trust the count beyond what the buffers hold.
    const std::int64_t held =
        static_cast<std::int64_t>(std::min(s.clipCurrent.size(), s.clipTemperature.size())) - 1;
    const std::int64_t n = std::min<std::int64_t>(roundHalfEven(s.clipCount), held);
    if (n < 2) return {};
    const std::int64_t at = analysis::indexAt(spanEnds(s).low);
    const std::int64_t end = recordedEnd(s);
    if (at < 1 || at > end) return {};
    // The record ends at writeIndex - 1 and may hold at most memorySize - 1 samples, so the last
    // pasted or moved sample must land at memorySize - 1 or below.
    const auto size =
        static_cast<std::int64_t>(std::min(s.recordCurrent.size(), s.recordTemperature.size()));
    const std::int64_t limit = std::min<std::int64_t>(roundHalfEven(s.memorySize), size);
    if (end + n > limit) return {PasteOutcome::NoRoom};
    return {PasteOutcome::Pasted, at, n};
}

PasteOutcome pasteBuffers(RecorderState& s) {
    const PastePlan plan = planPaste(s);
    if (plan.outcome != PasteOutcome::Pasted) return plan.outcome;
    const std::int64_t at = plan.at;
    const std::int64_t n = plan.count;
    const std::int64_t end = recordedEnd(s);
    const auto moved = static_cast<std::size_t>(end - at);
    const auto count = static_cast<std::size_t>(n);
    std::memmove(s.recordCurrent.data() + at + n, s.recordCurrent.data() + at,
                 moved * sizeof(float));
    std::memmove(s.recordTemperature.data() + at + n, s.recordTemperature.data() + at,
                 moved * sizeof(float));
    std::memcpy(s.recordCurrent.data() + at, s.clipCurrent.data() + 1, count * sizeof(float));
    std::memcpy(s.recordTemperature.data() + at, s.clipTemperature.data() + 1,
                count * sizeof(float));
    s.writeIndex = static_cast<float>(end + n);
    s.plotEnd = s.writeIndex - 1.0f;
    return PasteOutcome::Pasted;
}

}  // namespace orvo::editing
