#include "window/readouts.h"

#include "base/readout_text.h"

namespace orvo {

void Readouts::Timer3_Timer() {
    const ReadoutTexts texts = readoutTexts(state_, c_.checked("ptcmo"), c_.checked("pspa"));
    c_.t2->setText(QString::fromStdString(texts.t2));
    c_.t1->setText(QString::fromStdString(texts.t1));
    c_.t4->setText(QString::fromStdString(texts.t4));
    dimWhenOff();
}

void Readouts::dimWhenOff() {
    // While the system is off, or on with its link lost, the readouts keep the last values;
    // dimmed, so that nobody reads a stale value as a live one.
    const bool live = c_.caption("conoff") == "Off" && !stale_;
    for (QLabel* label : {c_.t1, c_.t2, c_.t4}) {
        if (!label) continue;
        if (!label->property("liveColour").isValid())
            label->setProperty("liveColour", label->palette().color(QPalette::WindowText));
        const QColor liveColour = label->property("liveColour").value<QColor>();
        const QColor shown = live ? liveColour : liveColour.darker(250);
        if (label->palette().color(QPalette::WindowText) != shown) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, shown);
            label->setPalette(palette);
        }
    }
}

}  // namespace orvo
