/*
 * Watches a text box's document and, after each change that adds text, takes out again whatever
 * the notes cannot store. Because the check runs after the insertion, typing and pasting take the
 * same path: the added range is read back, filtered, cut to the room left and put in place of
 * itself. A label in the corner and a property on the box tell what was refused. The guard belongs
 * to the box and needs no further calls.
 */
#include "files/notes_box.h"

#include <QApplication>
#include <QLabel>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <string>

#include "base/cp1252.h"
#include "files/data_file.h"

namespace orvo {
namespace {

bool isLineBreak(char32_t cp) {
    return cp == '\n' || cp == QChar::ParagraphSeparator || cp == QChar::LineSeparator;
}

// Must agree with notesByteCount, which counts the whole box, since the two are subtracted from
// each other.
std::size_t bytesOf(char32_t cp) {
    return isLineBreak(cp) ? 2 : 1;
}

class NotesGuard : public QObject {
  public:
    explicit NotesGuard(QTextEdit& box) : QObject(&box), box_(box), note_(new QLabel(&box)) {
        connect(box.document(), &QTextDocument::contentsChange, this,
                [this](int from, int removed, int added) { changed(from, removed, added); });
        // A tooltip would vanish with the very key release that follows the refused press: the
        // note is a label of its own in the box's corner, in the tooltip's colours, for a while.
        note_->setObjectName("notesRefusal");
        note_->setPalette(QToolTip::palette());
        note_->setAutoFillBackground(true);
        note_->setFrameShape(QFrame::Box);
        note_->setMargin(2);
        note_->hide();
        hideNote_.setSingleShot(true);
        hideNote_.setInterval(6000);
        connect(&hideNote_, &QTimer::timeout, note_, &QLabel::hide);
    }

  private:
    void changed(int from, int /*removed*/, int added) {
        // A pure deletion cannot break the limits, and the guard's own replacement, made while
        // busy_ is set, must not be checked again.
        if (busy_ || added <= 0) return;
        QTextDocument* doc = box_.document();
        // The document counts a last paragraph end that no cursor can select.
        const int end = std::min(from + added, doc->characterCount() - 1);
        if (end <= from) return;
        QTextCursor cursor(doc);
        cursor.setPosition(from);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        // selectedText gives paragraph ends as U+2029 rather than '\n'. Going through UTF-32 makes
        // one element one character, so a surrogate pair is refused as a whole.
        const std::u32string inserted = cursor.selectedText().toStdU32String();

        std::u32string kept;
        char32_t refused = 0;
        for (char32_t cp : inserted) {
            if (isLineBreak(cp) || cp1252Holds(cp))
                kept.push_back(cp);
            else if (!refused)
                refused = cp;
        }
        std::size_t insertedBytes = 0, keptBytes = 0;
        for (char32_t cp : inserted) insertedBytes += bytesOf(cp);
        for (char32_t cp : kept) keptBytes += bytesOf(cp);
        // The box already contains the insertion, so its bytes come off to leave those of the
        // surrounding text.
        const std::size_t before =
            files::notesByteCount(notesText(box_).toStdString()) - insertedBytes;
        bool full = false;
        // Text is dropped from the end of the insertion, never from what stood there before. With
        // 1998 bytes before and "abc" inserted, 2001 exceeds 2000, so "c" goes and "ab" stays.
        while (!kept.empty() && before + keptBytes > files::kNotesBytes) {
            keptBytes -= bytesOf(kept.back());
            kept.pop_back();
            full = true;
        }
        if (kept.size() == inserted.size()) return;

        busy_ = true;
        // Replaces the selected insertion; an empty kept simply deletes it. This emits
        // contentsChange again, hence busy_ around it.
        cursor.insertText(QString::fromStdU32String(kept));
        busy_ = false;
        box_.setTextCursor(cursor);

        QString note;
        if (refused)
            note = QString(
                       "The notes cannot hold \"%1\": a data file keeps its notes in the "
                       "Windows-1252 character set.")
                       .arg(QString::fromStdU32String(std::u32string(1, refused)));
        if (full) {
            if (!note.isEmpty()) note += "\n";
            note += QString(
                        "The notes are full: a data file holds %1 characters of notes, a "
                        "line break counting two.")
                        .arg(files::kNotesBytes);
        }
        box_.setProperty("refusal", note);
        QApplication::beep();
        note_->setText(note);
        note_->adjustSize();
        // A note wider than the box starts at its left edge instead of being cut off there.
        note_->move(std::max(0, box_.width() - note_->width() - 2), 2);
        note_->show();
        note_->raise();
        // Restarts the six seconds when a note is already showing.
        hideNote_.start();
    }

    QTextEdit& box_;
    QLabel* note_;
    QTimer hideNote_;
    bool busy_ = false;
};

}  // namespace

QString notesText(const QTextEdit& box) {
    QString text = box.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, '\n');
    text.replace(QChar::LineSeparator, '\n');
    return text;
}

void guardNotesBox(QTextEdit& box) {
    // The box is the QObject parent and deletes the guard, so the pointer is not kept.
    new NotesGuard(box);
}

}  // namespace orvo
