// From recorded samples to heights on the chart: conversion to nM, temperature compensation and
// the two vertical offsets. The heights are 32-bit floats, as the traces have always been drawn.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/numbers.h"
#include "base/recorder_state.h"

namespace orvo::chart {

// The display choices that change what a sample's height is.
struct TraceMapping {
    bool compensation = false;  // "Temperature compensation mode on" is checked
    bool displayInNm = false;   // "Display in pA" is not checked
    float conversionFactor = 1.0f;
    float startPointTemperature = 24.55f;
    float compensationFactor = 100.0f;
    float currentOffset = 200.0f;
    float temperatureBase = 0.0f;
    float temperatureRatio = 20.0f;  // currentSpan / temperatureSpan: chart units per degree

    static TraceMapping from(const RecorderState& state, bool compensation, bool displayInNm) {
        TraceMapping m;
        m.compensation = compensation;
        m.displayInNm = displayInNm;
        m.conversionFactor = state.conversionFactor;
        m.startPointTemperature = state.startPointTemperature;
        m.compensationFactor = state.compensationFactor;
        m.currentOffset = state.currentOffset;
        m.temperatureBase = state.temperatureBase;
        m.temperatureRatio = state.currentSpan / static_cast<float>(state.temperatureSpan);
        return m;
    }

    float currentHeight(float current, float temperature) const {
        float c = current;
        if (compensation) c = current - (temperature - startPointTemperature) * compensationFactor;
        if (displayInNm) c = c / conversionFactor;
        return c + currentOffset;
    }

    float temperatureHeight(float temperature) const {
        return (temperature - temperatureBase) * temperatureRatio;
    }
};

// Heights far off the chart (NaN and huge values from a damaged file) are kept within a thousand
// chart heights of it, well inside the coordinates a rasteriser, a PDF or a printer handles; a
// line to such a point leaves the chart where the true line would, to a thousandth of a column.
inline float drawableLimit(float currentSpan) {
    const float span = std::fabs(currentSpan);
    return std::isfinite(span) && span >= 1.0f ? 1000.0f * span : 1000.0f;
}
inline float drawable(float y, float limit) {
    if (std::isnan(y)) return 0.0f;
    return std::clamp(y, -limit, limit);
}

// The record index shown at a chart position: round(viewStart + column), halves to even.
inline std::int64_t recordIndex(float viewStart, float column) {
    return roundHalfEven(viewStart + column);
}

// A sample that is read from outside the arrays reads as 0. A view start restored from a file or
// left behind by an edit may point past the record; the redraw then shows no trace there
// instead of reading memory it does not own.
inline float sampleAt(const std::vector<float>& samples, std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(samples.size())) return 0.0f;
    return samples[static_cast<std::size_t>(index)];
}

}  // namespace orvo::chart
