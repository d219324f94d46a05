// The notes printout: the text of the notes box on portrait pages, 12-point type, starting 400
// twips right of and 600 twips below the corner of the printable area, line breaks kept.
#pragma once

#include <QPrinter>
#include <QString>

namespace orvo::printing {

inline constexpr double kNotesLeftTwips = 400;
inline constexpr double kNotesTopTwips = 600;
inline constexpr double kNotesPoints = 12;

// Prints `text` on the printer, which must not be printing yet, and ends the document. Lines too
// long for the page wrap at the right margin (as wide as the left one) and text longer than a
// page goes on to further pages, so nothing of the notes is cut off. False when the printer could
// not start, take a page or finish the document.
bool printNotes(QPrinter& printer, const QString& text);

}  // namespace orvo::printing
