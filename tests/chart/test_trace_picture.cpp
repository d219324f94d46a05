// The traces drawn from each pixel column's extremes against the same traces drawn through every
// sample (the way the chart drew them before, rebuilt here as the reference): on a wide chart
// many samples share a column, and the two pictures must agree to a pixel in every column, so
// no spike, step or edge of a noisy stretch is lost.
#include <QPainter>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "chart_window_fixture.h"

namespace orvo::chart::testing {
namespace {

// The traces through every sample, as r_line steps through the columns, drawn onto `frame` (the
// chart with its frame and grid but no trace) with the pen the surface has always used, one line
// per step.
QImage everySampleDrawing(const RecorderState& s, const ChartSurface& surface, QImage frame) {
    const TraceMapping mapping = TraceMapping::from(s, false, false);
    const float limit = drawableLimit(s.currentSpan);
    QPolygonF current;
    QPolygonF temperature;
    const auto add = [&](double column, std::int64_t i) {
        const float k = sampleAt(s.recordTemperature, i);
        current.append(QPointF(
            column, drawable(mapping.currentHeight(sampleAt(s.recordCurrent, i), k), limit)));
        temperature.append(QPointF(column, drawable(mapping.temperatureHeight(k), limit)));
    };
    add(1, roundHalfEven(s.viewStart));
    const std::int64_t last = roundHalfEven(s.plotEnd - 1.0f);
    for (float column = 2;; column += 1) {
        const std::int64_t i = recordIndex(s.viewStart, column);
        if (static_cast<double>(i) > s.plotEnd - 1.0f) break;
        add(column, i);
        if (i >= last || column >= s.chartSamples) break;
    }
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setTransform(surface.userTransform());
    for (const auto& [points, colour] : {std::pair{&current, surface.foreColor()},
                                         std::pair{&temperature, s.temperatureTraceColor}}) {
        QPen pen(colourFromValue(colour), surface.drawWidth());
        pen.setCosmetic(true);
        pen.setCapStyle(surface.drawWidth() > 1 ? Qt::RoundCap : Qt::FlatCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        // One line per step, as the steps are described: a polyline would let the raster engine
        // skip the steps that add no pixel and join the next one to an older point.
        for (qsizetype k = 1; k < points->size(); ++k)
            painter.drawLine((*points)[k - 1], (*points)[k]);
    }
    return frame;
}

struct Trace {
    const char* name;
    std::function<float(int i, std::mt19937& noise)> current;
};

float normal(std::mt19937& g, float sigma) {
    return std::normal_distribution<float>(0.0f, sigma)(g);
}

const Trace kTraces[] = {
    {"quiet baseline", [](int, std::mt19937& g) { return 600.0f + normal(g, 2.0f); }},
    {"noisy",
     [](int i, std::mt19937& g) {
         return 800.0f + 300.0f * std::sin(i * 0.001f) + normal(g, 150.0f);
     }},
    {"steps",
     [](int i, std::mt19937& g) {
         return 300.0f + 400.0f * static_cast<float>((i / 7919) % 4) + normal(g, 5.0f);
     }},
    // Markers: one sample lowered by 10000 pA now and then, on a gentle drift.
    {"marker spikes",
     [](int i, std::mt19937& g) {
         return 900.0f + 0.002f * static_cast<float>(i) + normal(g, 3.0f) -
                (i % 12347 == 0 ? 10000.0f : 0.0f);
     }},
    {"flat", [](int, std::mt19937&) { return 1000.0f; }},
    // Far beyond the chart both ways, held at the drawable limit.
    {"range limits",
     [](int i, std::mt19937&) {
         return (i / 5003) % 2 ? std::numeric_limits<float>::max()
                               : -std::numeric_limits<float>::max();
     }},
};

struct ChartCase {
    const char* sampleRate;
    const char* timePerDivision;
    const char* lineWidth;
};

// From 140 samples per pixel column down to fewer columns than pixels; the wider pens (drawn
// through every sample) must come out the same as well.
const ChartCase kCharts[] = {
    {"p5s1", "pt1000s", "pl1"},
    {"p5s1", "pt100s", "pl1"},
    {"p2s1", "pt10s", "pl1"},
    {"p2s1", "pt20s", "pl3"},
};

// The most pixels in one pixel column of `a` that differ from `b` and have no pixel of their
// colour in `b` within one pixel (the eight around them), and that column. A trace that ends a
// row higher or runs a column further passes; a spike or an extreme that is missing does not.
std::pair<int, int> worstColumn(const QImage& a, const QImage& b) {
    std::vector<int> unmatched(static_cast<std::size_t>(a.width()), 0);
    const auto near = [&](int x, int y, QRgb colour) {
        for (int v = std::max(0, y - 1); v <= std::min(b.height() - 1, y + 1); ++v) {
            const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(v));
            for (int u = std::max(0, x - 1); u <= std::min(b.width() - 1, x + 1); ++u)
                if (q[u] == colour) return true;
        }
        return false;
    };
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (p[x] != q[x] && !near(x, y, p[x])) ++unmatched[static_cast<std::size_t>(x)];
    }
    const auto worst = std::max_element(unmatched.begin(), unmatched.end());
    return {*worst, static_cast<int>(worst - unmatched.begin())};
}

TEST_F(ChartWindowTest, ColumnExtremesDrawTheSamePictureAsEverySample) {
    c().item("pgoff")->trigger();  // grid off: the dots a trace leaves uncovered are no trace
    const int samples = static_cast<int>(s().memorySize) - 1;
    for (const Trace& trace : kTraces) {
        std::mt19937 noise(7);
        std::vector<float> currents(static_cast<std::size_t>(samples));
        std::vector<float> temperatures(currents.size());
        for (int i = 0; i < samples; ++i) {
            currents[i] = trace.current(i, noise);
            temperatures[i] = 40.0f + 20.0f * std::sin(i * 0.0002f) + normal(noise, 3.0f);
        }
        for (const ChartCase& chartCase : kCharts) {
            SCOPED_TRACE(std::string(trace.name) + " on " + chartCase.timePerDivision + " " +
                         chartCase.lineWidth);
            c().item(chartCase.sampleRate)->trigger();  // empties the record
            c().item(chartCase.timePerDivision)->trigger();
            c().item(chartCase.lineWidth)->trigger();
            record(currents, temperatures);
            // A view that starts part-way into a column, as the scroll bar leaves it.
            s().viewStart = 1234.5f;
            s().plotEnd = 1;
            chart().r_line();
            const QImage frame = image().copy();
            s().plotEnd = s().writeIndex;
            chart().r_line();
            const QImage reference = everySampleDrawing(s(), surface(), frame);
            ASSERT_EQ(image().size(), reference.size());
            // Both ways: nothing the reference shows is missing, nothing is added. Each trace may
            // be a pixel off in a column: the raster engine's line steps are exact to a pixel
            // only (a step that stays within one pixel row paints nothing), so even the drawing
            // through every sample shows such gaps in a quiet stretch.
            for (const auto& [a, b] :
                 {std::pair{&image(), &reference}, std::pair{&reference, &image()}}) {
                const auto [worst, column] = worstColumn(*a, *b);
                EXPECT_LE(worst, 2) << "pixel column " << column << " of " << a->width()
                                    << (a == &image() ? " added" : " lost");
            }
        }
    }
}

}  // namespace
}  // namespace orvo::chart::testing
