// View, Fit traces in the real window: the smallest scales the menus offer that show both traces
// whole, set as the menus and bars set them, and kept in the settings file at exit.
#include <cmath>

#include "chart/trace_mapping.h"
#include "files/settings_record.h"
#include "span_window_fixture.h"

namespace orvo {
namespace {

struct FitCase {
    const char* what;
    float current;  // pA, with a swing of `swing` around it
    float swing;
    float temperature;  // C, with a swing of `temperatureSwing` around it
    float temperatureSwing;
    bool nanomolar;  // shown in nM at a conversion factor of 4
    const char* currentItem;
    const char* temperatureItem;
};

class FitTracesTest : public SpanWindowTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTracesTest, ShowsBothTracesWholeAtTheSmallestScaleAndKeepsItAtExit) {
    const FitCase& k = GetParam();
    s.conversionFactor = 4.0f;
    if (k.nanomolar) click("psnm");
    for (int i = 1; i <= 1000; ++i) {
        const auto wave = static_cast<float>(std::sin(i / 30.0));
        s.recordCurrent[i] = k.current + k.swing * wave;
        s.recordTemperature[i] = k.temperature + k.temperatureSwing * wave;
    }
    s.writeIndex = 1001;
    s.plotEnd = 1001;
    s.viewStart = 301;
    c.chart.nhs1_set();
    c.chart.r_line();

    click("pfit");

    EXPECT_TRUE(c.item(k.currentItem)->isChecked());
    EXPECT_TRUE(c.item(k.temperatureItem)->isChecked());
    // Every sample in view lies on the chart, for both traces, as they are drawn.
    const chart::TraceMapping m = chart::TraceMapping::from(s, false, k.nanomolar);
    EXPECT_EQ(m.currentOffset, chart::currentOffsetForPosition(c.nvs1->value(), s.currentSpan));
    EXPECT_EQ(s.temperatureBase, static_cast<float>(c.nvs2->value()));
    for (int i = 301; i <= 701; ++i) {
        const float y = m.currentHeight(s.recordCurrent[i], s.recordTemperature[i]);
        EXPECT_GE(y, 0.0f) << i;
        EXPECT_LE(y, s.currentSpan) << i;
        const float t = m.temperatureHeight(s.recordTemperature[i]);
        EXPECT_GE(t, 0.0f) << i;
        EXPECT_LE(t, s.currentSpan) << i;
    }
    EXPECT_EQ(status(), scaleLine());
    const float currentSpan = s.currentSpan;
    const float currentOffset = s.currentOffset;
    const std::int16_t temperatureSpan = s.temperatureSpan;

    dialogs.messageAnswers = {MessageAnswer::No};  // no data file
    click("pexit");
    ASSERT_TRUE(window.hasEnded());
    files::SettingsRecord r;
    std::string reason;
    ASSERT_EQ(files::readSettingsFile(ports.settingsDirectory() + "/orvok.set", r, reason),
              files::SettingsRead::Ok)
        << reason;
    EXPECT_EQ(r.currentSpan, currentSpan);
    EXPECT_EQ(r.currentOffset, currentOffset);
    EXPECT_EQ(r.temperatureSpan, temperatureSpan);
    EXPECT_EQ(r.temperatureBase, static_cast<float>(c.nvs2->value()));
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, FitTracesTest,
    ::testing::Values(
        // The offset bar reaches 50 % of a span above zero: 160 pA is out of reach at 10/DIV.
        FitCase{"baseline160pA", 160, 2, 24.3f, 0.2f, false, "ppn20", "pt01"},
        FitCase{"minus2000pA", -2000, 10, 24.5f, 0.3f, false, "ppn200", "pt01"},
        // 24.95 to 25.05 C fits no one-degree window that starts on a whole degree.
        FitCase{"plus50000pA", 50000, 100, 25.0f, 0.05f, false, "ppn5000", "pt02"},
        FitCase{"tracesFarApart", -60000, 500, 95.0f, 1.0f, false, "ppn5000", "pt02"},
        FitCase{"inNanomoles", 160, 2, 24.3f, 0.2f, true, "ppn10", "pt01"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SpanWindowTest, FitTracesHasAKeyAndTheBarsShowHigherValuesAtTheTop) {
    EXPECT_EQ(c.item("pfit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
    EXPECT_TRUE(c.nvs1->invertedAppearance());
    EXPECT_TRUE(c.nvs2->invertedAppearance());
    // An empty record leaves the scales as they are.
    const float span = s.currentSpan;
    click("pfit");
    EXPECT_EQ(s.currentSpan, span);
}

}  // namespace
}  // namespace orvo
