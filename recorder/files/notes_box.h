// The notes box holds only what a data file can carry: 2000 bytes of the Windows-1252 code page,
// a line break taking two of them (CR LF). A character the file cannot hold, or text past its
// room, is refused as it is typed or pasted, with a note at the cursor, so that nothing is
// changed or dropped later on the way into the file without a word.
#pragma once

#include <QString>

class QTextEdit;

namespace orvo {

// The box's text as the user typed it, lines ending in '\n'. (QTextEdit::toPlainText would turn
// a non-breaking space into a plain one, which the file then stores as a different byte.)
QString notesText(const QTextEdit& box);

// Makes the box refuse what the file cannot hold. The box's property "refusal" carries the last
// note shown, for whoever wants to know what was refused.
void guardNotesBox(QTextEdit& box);

}  // namespace orvo
