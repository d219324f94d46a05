// The record edits on a RecorderState of their own: which samples a span takes, the clipboard
// text table, the copy buffers, removing and inserting samples.
#include <gtest/gtest.h>

#include <numeric>

#include "base/cp1252.h"
#include "base/numbers.h"
#include "editing/span_edits.h"

namespace orvo::editing {
namespace {

// Sample i holds current i and temperature 1000 + i, so every moved sample can be recognised.
RecorderState numberedRecord(int samples, float memory = 1000) {
    RecorderState s;
    s.memorySize = memory;
    s.createRecordArrays();
    for (int i = 1; i <= samples; ++i) {
        s.recordCurrent[i] = static_cast<float>(i);
        s.recordTemperature[i] = 1000.0f + static_cast<float>(i);
    }
    s.writeIndex = static_cast<float>(samples + 1);
    s.plotEnd = s.writeIndex;
    s.viewStart = 1;
    return s;
}

std::vector<float> recorded(const RecorderState& s) {
    const auto end = static_cast<std::size_t>(s.writeIndex);
    return {s.recordCurrent.begin() + 1, s.recordCurrent.begin() + static_cast<long>(end)};
}

void mark(RecorderState& s, float a, float b) {
    s.markStart = a;
    s.markEnd = b;
}

TEST(MarkedSamples, TakesThePositionsBelowTheUpperEndOnRecordedSamplesOnly) {
    struct Case {
        float viewStart, a, b;
        int first, count;  // count 0: nothing is taken
    };
    const Case cases[] = {
        {1, 10, 13, 11, 3},        // indices 11, 12, 13 and not 14
        {1, 13, 10, 11, 3},        // the same span dragged right to left
        {1, 10, 10.8f, 11, 1},     // a plain click on a 400-sample chart
        {1, 10.4f, 12.6f, 11, 3},  // positions 11.4, 12.4, 13.4
        {5, 0, 2, 5, 2},           // the chart's left edge
        {1, 10, 10, 0, 0},         // no span
        {1, 0, 0, 0, 0},           // no span after a redraw
        {1, 10, 49, 11, 39},       // upper end at position 50, the last sample: not taken
        {1, 10, 50, 0, 0},         // upper end at writeIndex
        {1, 49.6f, 49.9f, 0, 0},   // lower end rounds onto writeIndex: no recorded sample
        {1, 47.2f, 49.9f, 48, 3},  // ...and a span reaching there stops at the last sample
        {-5, 2, 8, 0, 0},          // lower end at or before record position 0
        {-5, 5.4f, 8, 1, 2},       // lower end rounds onto index 0, which holds no sample:
                                   // positions 1.4 and 2.4 are taken
        {-5, 5.5f, 5.9f, 0, 0},    // ...and nothing is left when index 0 was all of it
    };
    for (const Case& k : cases) {
        RecorderState s = numberedRecord(50);
        s.viewStart = k.viewStart;
        mark(s, k.a, k.b);
        const auto span = markedSamples(s);
        if (k.count == 0) {
            EXPECT_FALSE(span) << k.viewStart << ": " << k.a << " .. " << k.b;
            continue;
        }
        ASSERT_TRUE(span) << k.viewStart << ": " << k.a << " .. " << k.b;
        EXPECT_EQ(span->first, k.first) << k.a << " .. " << k.b;
        EXPECT_EQ(span->count, k.count) << k.a << " .. " << k.b;
    }
}

TEST(ClipboardTable, IsTheExactTextOfTheSpan) {
    RecorderState s = numberedRecord(50);
    s.recordCurrent[11] = -12.34f;
    s.recordCurrent[12] = 0.04f;
    s.recordCurrent[13] = 1234567.0f;
    s.recordTemperature[11] = 24.25f;
    s.recordTemperature[12] = -0.5f;
    s.recordTemperature[13] = 7.0f;
    s.conversionFactor = 2.0f;
    mark(s, 10, 13);
    const auto span = markedSamples(s);
    ASSERT_TRUE(span);
    const std::string deg = kDegreeSign;
    EXPECT_EQ(clipboardTable(s, *span, false), "   Time\t   pA\t   nM\t   " + deg +
                                                   "C\r\n"
                                                   "5.5\t-12.3\t-6.2\t24.25\r\n"
                                                   "6.0\t0.0\t0.0\t-0.50\r\n"
                                                   "6.5\t1234567.0\t617283.5\t7.00\r\n");
    // Compensated currents on the clipboard; the temperatures stay the recorded ones.
    s.startPointTemperature = 7.0f;
    s.compensationFactor = 10.0f;
    EXPECT_EQ(clipboardTable(s, *span, true), "   Time\t   pA\t   nM\t   " + deg +
                                                  "C\r\n"
                                                  "5.5\t-184.8\t-92.4\t24.25\r\n"
                                                  "6.0\t75.0\t37.5\t-0.50\r\n"
                                                  "6.5\t1234567.0\t617283.5\t7.00\r\n");
}

TEST(ClipboardTable, FractionalEndsShowInTheTimeColumn) {
    RecorderState s = numberedRecord(50);
    s.sampleInterval = 1.0f;
    mark(s, 10.4f, 10.9f);  // one position, 11.4: index 11 at 11.4 s
    const auto span = markedSamples(s);
    ASSERT_TRUE(span);
    const std::string text = clipboardTable(s, *span, false);
    EXPECT_EQ(text.substr(text.find("\r\n") + 2), "11.4\t11.0\t11.0\t1011.00\r\n");
}

TEST(AppendFixed, RoundsLikeTheNumberPictures) {
    for (float v : {0.0f, -0.0f, 0.05f, 0.25f, -0.04f, -0.05f, 0.125f, 1.005f, 12.345f, -12.35f,
                    99.95f, 1e7f, -1e9f, 16777217.0f, 3.4e38f}) {
        std::string one;
        std::string two;
        appendFixed(one, v, 1);
        appendFixed(two, v, 2);
        EXPECT_EQ(one, formatPicture(v, "0.0")) << v;
        EXPECT_EQ(two, formatPicture(v, "0.00")) << v;
    }
}

TEST(CopyBuffers, HoldTheRawSamplesAndTheirCount) {
    RecorderState s = numberedRecord(50);
    mark(s, 13, 10);
    fillCopyBuffers(s, *markedSamples(s));
    EXPECT_EQ(s.clipCount, 3.0f);
    ASSERT_GE(s.clipCurrent.size(), 4u);
    EXPECT_EQ(s.clipCurrent[0], 0.0f);
    EXPECT_EQ((std::vector<float>(s.clipCurrent.begin() + 1, s.clipCurrent.begin() + 4)),
              (std::vector<float>{11, 12, 13}));
    EXPECT_EQ(s.clipTemperature[3], 1013.0f);
}

TEST(RemoveSamples, TakesOutExactlyTheCopiedSamples) {
    RecorderState s = numberedRecord(50);
    mark(s, 10, 13);
    removeSamples(s, *markedSamples(s));
    EXPECT_EQ(s.writeIndex, 48.0f);
    EXPECT_EQ(s.plotEnd, 48.0f);
    std::vector<float> expected;
    for (int i = 1; i <= 50; ++i)
        if (i < 11 || i > 13) expected.push_back(static_cast<float>(i));
    EXPECT_EQ(recorded(s), expected);  // sample 50, the last one, is still there
    EXPECT_EQ(s.recordTemperature[11], 1014.0f);
}

TEST(RemoveSamples, UpToTheLastRecordedSampleLeavesTheSamplesBefore) {
    RecorderState s = numberedRecord(50);
    mark(s, 44.7f, 48.6f);  // positions 45.7 .. 48.7: indices 46 .. 49, not 50
    const auto span = markedSamples(s);
    ASSERT_TRUE(span);
    removeSamples(s, *span);
    std::vector<float> expected(45);
    std::iota(expected.begin(), expected.end(), 1.0f);
    expected.push_back(50);
    EXPECT_EQ(recorded(s), expected);
}

TEST(Paste, CutThenPasteElsewhereKeepsEverySampleOnce) {
    RecorderState s = numberedRecord(50);
    mark(s, 10, 13);  // take 11, 12, 13
    const auto span = markedSamples(s);
    fillCopyBuffers(s, *span);
    removeSamples(s, *span);
    mark(s, 29, 31);  // lower end at record position 30: in front of the sample there (33)
    ASSERT_EQ(pasteBuffers(s), PasteOutcome::Pasted);
    EXPECT_EQ(s.writeIndex, 51.0f);
    EXPECT_EQ(s.plotEnd, 50.0f);
    std::vector<float> expected;
    for (int i = 1; i <= 50; ++i)
        if (i < 11 || i > 13) expected.push_back(static_cast<float>(i));
    expected.insert(expected.begin() + 29, {11, 12, 13});
    EXPECT_EQ(recorded(s), expected);
    EXPECT_EQ(s.recordTemperature[30], 1011.0f);
    EXPECT_EQ(s.recordTemperature[33], 1033.0f);
    EXPECT_EQ(s.clipCount, 3.0f);  // the buffers stay for another paste
}

TEST(Paste, RefusesWhatWouldPassTheMemoryAndWhatIsNotThere) {
    struct Case {
        int samples;
        float memory;
        float clipCount;
        float a, b;
        PasteOutcome outcome;
    };
    const Case cases[] = {
        {96, 100, 3, 10, 12, PasteOutcome::Pasted},  // the record ends at 99 = memorySize - 1
        {97, 100, 3, 10, 12, PasteOutcome::NoRoom},  // would need index 100
        {97, 100, 3, 90, 92, PasteOutcome::NoRoom},  // wherever it goes
        {50, 100, 1, 10, 12, PasteOutcome::NotApplicable},    // one buffered sample
        {50, 100, 3, 10, 10, PasteOutcome::NotApplicable},    // no span
        {50, 100, 3, 10, 50, PasteOutcome::NotApplicable},    // upper end at writeIndex
        {50, 100, 900, 10, 12, PasteOutcome::NotApplicable},  // a count the buffers do not hold
    };
    for (const Case& k : cases) {
        RecorderState s = numberedRecord(k.samples, k.memory);
        s.clipCurrent.assign(4, 7.0f);
        s.clipTemperature.assign(4, 8.0f);
        s.clipCount = k.clipCount;
        if (k.clipCount == 900) s.clipCount = 900, s.clipCurrent.assign(2, 7.0f);
        mark(s, k.a, k.b);
        const std::vector<float> before = recorded(s);
        const float writeIndex = s.writeIndex;
        EXPECT_EQ(pasteBuffers(s), k.outcome) << k.samples << " " << k.a;
        if (k.outcome != PasteOutcome::Pasted) {
            EXPECT_EQ(s.writeIndex, writeIndex);
            EXPECT_EQ(recorded(s), before);
        } else {
            EXPECT_EQ(s.writeIndex, writeIndex + 3);
            EXPECT_LE(s.writeIndex, s.memorySize);
        }
    }
}

}  // namespace
}  // namespace orvo::editing
