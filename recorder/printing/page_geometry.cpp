#include "printing/page_geometry.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "chart/frame_geometry.h"

namespace orvo::printing {

std::int64_t highestPage(float plotEnd, float chartSamples) {
    const float ratio = plotEnd / chartSamples;
    // A zero-width chart (NaN or infinite ratio) cannot come from the menus; it prints one page.
    if (!(ratio >= 1.0f) || !std::isfinite(ratio)) return 0;
    return roundHalfEven(ratio);
}

std::vector<float> pageStarts(PrintRange range, std::int64_t highest, std::int64_t firstPage,
                              std::int64_t lastPage, float viewStart, float chartSamples) {
    std::vector<float> starts;
    switch (range) {
        case PrintRange::Selection:
            starts.push_back(viewStart);
            break;
        case PrintRange::All: {
            float start = 1.0f;
            for (std::int64_t i = 0; i <= highest; ++i) {
                starts.push_back(start);
                start += chartSamples;
            }
            break;
        }
        case PrintRange::PageRange: {
            if (lastPage < firstPage) break;
            float start = static_cast<float>(firstPage) * chartSamples;
            for (std::int64_t i = firstPage; i <= lastPage; ++i) {
                starts.push_back(start);
                start += chartSamples;
            }
            break;
        }
        case PrintRange::Other:
            break;
    }
    return starts;
}

PageScale pageScale(bool landscape, float chartSamples, float currentSpan) {
    const double W = chartSamples;
    const double S = currentSpan;
    // Portrait keeps a band of 0.1 S above the chart and 0.8 S below it; landscape fills its
    // height with the chart, the labels and the footer.
    if (landscape) return {-0.15 * W, S, 1.15 * W, -1.15 * S};
    return {-0.15 * W, 1.1 * S, 1.15 * W, -1.9 * S};
}

std::string footerText(const RecorderState& state) {
    return state.timeDivText + "  " + state.currentDivText + "  " + state.temperatureDivText +
           "  " + state.filePath;
}

PageLabels pageLabels(const RecorderState& state, int nvs1Position, bool landscape) {
    const double W = state.chartSamples;
    const double S = state.currentSpan;
    // The screen's frame supplies the texts in a fixed order: five time labels, six current
    // labels, six temperature labels. Its places are window twips and of no use here.
    const chart::FrameDecoration frame = chart::frameDecoration(state, nvs1Position, {});
    PageLabels out;

    const double timeX[2][5] = {{0, 0.21, 0.46, 0.71, 0.88}, {-0.01, 0.21, 0.46, 0.71, 0.9}};
    for (int k = 0; k < 5; ++k)
        out.time.push_back({timeX[landscape][k] * W, -0.03 * S, frame.labels[k].text});

    const double currentY[6] = {landscape ? 0.99 : 1.0, 0.83, 0.63, 0.43, 0.23, 0.04};
    const double temperatureY[6] = {landscape ? 0.96 : 0.97, 0.8, 0.6, 0.4, 0.2, 0.01};
    for (int k = 0; k < 6; ++k) {
        out.current.push_back({-0.1 * W, currentY[k] * S, frame.labels[5 + k].text});
        out.temperature.push_back({-0.1 * W, temperatureY[k] * S, frame.labels[11 + k].text});
    }
    out.footer = {0, -0.09 * S, footerText(state)};
    return out;
}

}  // namespace orvo::printing
