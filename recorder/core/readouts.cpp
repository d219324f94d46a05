/*
 * Refreshes the three live readouts on a tick, reading the menu marks afresh so a changed unit
 * shows at the next one.
 */
#include "core/readouts.h"

#include "core/readout_text.h"

namespace orvo {

void Readouts::Timer3_Timer() {
    const ReadoutTexts texts = readoutTexts(state_, c_.checked("ptcmo"), c_.checked("pspa"));
    c_.t2->setText(QString::fromStdString(texts.t2));
    c_.t1->setText(QString::fromStdString(texts.t1));
    c_.t4->setText(QString::fromStdString(texts.t4));
}

}  // namespace orvo
