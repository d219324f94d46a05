#include "base/readout_text.h"

#include "base/numbers.h"

namespace orvo {

float compensatedCurrent(const RecorderState& state, float current, float temperature,
                         bool compensationOn) {
    if (!compensationOn) return current;
    return current - (temperature - state.startPointTemperature) * state.compensationFactor;
}

float nanomolar(const RecorderState& state, float picoamperes) {
    return picoamperes / state.conversionFactor;
}

ReadoutTexts readoutTexts(const RecorderState& state, bool compensationOn, bool displayInPa) {
    const float value =
        compensatedCurrent(state, state.liveCurrent, state.liveTemperature, compensationOn);

    // The x10 range shows whole picoamperes with one more digit; the sign position holds "+" for
    // a value of zero or more and a blank before a negative one, whose minus goes in front.
    const bool x10 = state.rangeX10 != 0.0f;
    const char* paPositive = x10 ? "+0'000'000 pA" : "+000'000.0 pA";
    const char* paNegative = x10 ? " 0'000'000 pA" : " 000'000.0 pA";
    const char* nmPositive = x10 ? "+0'000'000 nM" : "+000'000.0 nM";
    const char* nmNegative = x10 ? " 0'000'000 nM" : " 000'000.0 nM";

    const std::string paText = formatPicture(value, value >= 0.0f ? paPositive : paNegative);
    const float nm = nanomolar(state, value);
    const std::string nmText = formatPicture(nm, nm >= 0.0f ? nmPositive : nmNegative);

    ReadoutTexts texts;
    texts.t2 = displayInPa ? paText : nmText;
    texts.t1 = displayInPa ? nmText : paText;
    texts.t4 = formatPicture(state.liveTemperature, "0.00") + "\u00B0C";
    return texts;
}

}  // namespace orvo
