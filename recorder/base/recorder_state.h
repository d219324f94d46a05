// The recorder's one record of shared variables. Every handler of the main window reads and
// writes it; there is exactly one instance for the life of the program, owned by the window.
//
// Indices, colours and counts are 32-bit floats like the measured values: they are whole numbers
// below 2^24 and so exact. Convert them to integers with orvo::roundHalfEven.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

struct RecorderState {
    // --- Acquisition settings and working values ---
    float sampleInterval = 0.5f;   // seconds between acquisition ticks: 1, 1/2, 1/3, 1/4, 1/5
    std::int16_t filterOrder = 8;  // moving-average length, 1 ("Filter off") to 10
    float filterBuffer[21] = {};   // ring of raw readings; slots 1..filterOrder are used
    std::int16_t filterSlot = 1;   // slot the next raw reading overwrites
    // False until the ring holds a reading of the range in use: the next reading then fills
    // every slot, so no average counts a slot never measured or mixes the two ranges.
    bool filterRingStarted = false;
    bool filterRingX10 = false;       // the range of the readings in the ring
    std::int16_t filterIndex = 0;     // loop index of the averaging step
    float filterSum = 0.0f;           // accumulator of the averaging step
    float sampleCurrent = 0.0f;       // working value, then the last current sample in pA
    float sampleTemperature = 0.0f;   // working value, then the last temperature in C
    float uncorrectedCurrent = 0.0f;  // pA after range scaling, before the zero offset
    float rangeX10 = 0.0f;            // 1.0 when the last sample came on the x10 range
    float currentChannelValid = 0.0f;
    float temperatureChannelValid = 0.0f;
    std::int16_t zeroState = 0;  // 0 off (clear at next data), 1 capture requested, 2 holding
    float zeroOffset = 0.0f;     // pA, held in normal-range units
    std::int16_t markerPending = 0;
    std::uint8_t usbDevice = 1;    // module unit 1..4
    float liveCurrent = 0.0f;      // pA, shown by the readouts
    float liveTemperature = 0.0f;  // C
    // True once a frame has come since the system was switched on: until then there is no
    // sample to repeat, and a tick without one stores nothing.
    bool frameSinceSwitchOn = false;
    // True once a valid temperature has come in this switch-on: a frame whose temperature is
    // marked not valid then repeats the last one instead of the raw 0.
    bool temperatureSinceSwitchOn = false;

    // --- Conversion and compensation ---
    float conversionFactor = 1.0f;         // pA per nM
    float startPointTemperature = 24.55f;  // C, reference of the compensation
    float compensationFactor = 100.0f;     // pA per C

    // --- Recording: bounds 0..memorySize, index 0 unused, samples 1..writeIndex-1 ---
    std::vector<float> recordCurrent;      // pA, uncompensated, offset and markers included
    std::vector<float> recordTemperature;  // C
    float memorySize = 100000.0f;
    float writeIndex = 1.0f;

    // --- Chart view ---
    float chartSamples = 400.0f;   // samples across the chart width (20 divisions)
    float currentSpan = 2000.0f;   // pA or nM over the chart height
    float currentOffset = 200.0f;  // added to a current before plotting: the zero line's height
    std::int16_t temperatureSpan = 100;  // C over the chart height
    float temperatureBase = 0.0f;        // C at the chart's bottom edge
    float viewStart = 1.0f;              // record index at the chart's left edge
    float plotEnd = 1.0f;                // record index up to which the traces are drawn
    float plotColumn = 1.0f;             // chart column of the next live point
    float lastPlotX = 0.0f;
    float lastPlotCurrent = 0.0f;
    float lastPlotTemperature = 0.0f;
    std::int16_t redrawing = 0;          // 1 while the chart is redrawn whole
    float chartBackColor = 16777215.0f;  // 0x00BBGGRR; start-up takes it from the chart surface
    float gridColor = 0.0f;
    float currentTraceColor = 16711680.0f;  // blue
    float temperatureTraceColor = 255.0f;   // red
    std::int16_t hScrollUpdating = 0;
    std::int16_t vScroll1Updating = 0;
    std::int16_t vScroll2Updating = 0;
    std::int16_t hScrollChanged = 0;
    std::int16_t vScroll1Changed = 0;
    std::int16_t vScroll2Changed = 0;
    std::int16_t hScrollValue = 0;
    std::int16_t vScroll1Value = 0;
    std::string timeDivText;
    std::string currentDivText;
    std::string temperatureDivText;

    // --- Pointer analysis and clipboard ---
    float mouseButtonDown = 0.0f;
    float markStart = 0.0f;  // chart positions, in samples from the left edge
    float markEnd = 0.0f;
    float downX = 0.0f;
    float downValue = 0.0f;
    std::string pointerReadout;
    float integralBase = 0.0f;
    std::vector<float> clipCurrent;
    std::vector<float> clipTemperature;
    float clipCount = 0.0f;

    // --- Files and window (texts are UTF-8; geometry in twips) ---
    std::string appDir;
    std::string filePath;
    std::string windowTitle;
    // The notes box's text as data files carry it (UTF-8, lines ending in '\n'): the file
    // commands copy it from the box before saving and into the box after opening.
    std::string notes = "Notes:";
    float normalTop = 0.0f;
    float normalLeft = 0.0f;
    float normalHeight = 0.0f;
    float normalWidth = 0.0f;

    // The upper bound of the recording arrays for memorySize: rounded to nearest, halves to
    // even, like every float index. A negative or NaN size (only a damaged file could give one)
    // gives bound 0, where nothing can be stored; a size beyond 2^24, where floats stop counting
    // whole samples, is held at 2^24.
    std::size_t recordArrayBound() const {
        constexpr float kLargest = 16777216.0f;
        if (!(memorySize > 0.0f)) return 0;
        const float bounded = memorySize < kLargest ? memorySize : kLargest;
        return static_cast<std::size_t>(std::nearbyint(bounded));
    }

    // Re-creates both recording arrays, all zero, with bounds 0..memorySize.
    void createRecordArrays() {
        const std::size_t size = recordArrayBound() + 1;
        recordCurrent.assign(size, 0.0f);
        recordTemperature.assign(size, 0.0f);
    }

    // The view start that shows the newest sample with a tenth of the chart free beyond it:
    // writeIndex - 0.9 x chartSamples, formed in double and rounded once to a float, or 1 while
    // the record is shorter than the chart. Run control and the chart both use it, so the view
    // lands on the same index whoever anchors it.
    float viewStartOnNewest() const {
        if (writeIndex > chartSamples)
            return static_cast<float>(static_cast<double>(writeIndex) -
                                      0.9 * static_cast<double>(chartSamples));
        return 1.0f;
    }
};

}  // namespace orvo
