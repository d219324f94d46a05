#include "core/settings_file.h"

#include "core/numbers.h"

namespace orvo {

std::string scaleStatusText(const RecorderState& state) {
    return " " + state.timeDivText + ", " + state.currentDivText + ", " + state.temperatureDivText +
           ",";
}

void SettingsFile::orvoopen() {
    state_.createRecordArrays();

    const float secondsPerDivision = state_.chartSamples / ((1.0f / state_.sampleInterval) * 20.0f);
    state_.timeDivText = "Time/DIV " + shortestFloat(secondsPerDivision) + "s";
    state_.currentDivText = "pA_nM/DIV " + shortestFloat(state_.currentSpan / 10.0f);
    state_.temperatureDivText =
        "Temp/DIV " + shortestFloat(static_cast<float>(state_.temperatureSpan) / 10.0f) + "\u00B0C";
    c_.st1->showMessage(QString::fromStdString(scaleStatusText(state_)));
}

void SettingsFile::orvosave() {
    // Nothing is stored between runs yet.
}

}  // namespace orvo
