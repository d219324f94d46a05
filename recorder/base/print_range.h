// What a print dialog was asked to print. The dialog interface hands it back and the printout's
// page arithmetic acts on it, so it sits below both.
#pragma once

namespace orvo::printing {

enum class PrintRange {
    Selection,  // the current view
    All,        // pages 0 to N, the first one starting at record index 1
    PageRange,  // pages F to L, page k starting at record index k x W
    Other,      // a choice this printout does not know: nothing is printed
};

}  // namespace orvo::printing
