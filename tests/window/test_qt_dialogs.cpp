// The real dialogs: answers map back to the interface's terms, Cancel gives what it promises.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "window/main_window.h"
#include "window/qt_dialogs.h"

namespace orvo {
namespace {

// Acts on the modal dialog once it is open, from inside its own event loop.
void whenDialogOpens(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(dialog);
        }
    });
    timer->start();
}

TEST(QtDialogs, MessageBoxShowsTextTitleIconAndReturnsThePressedButton) {
    QWidget parent;
    QtDialogs dialogs(&parent);
    const std::pair<QMessageBox::StandardButton, MessageAnswer> kPresses[] = {
        {QMessageBox::Yes, MessageAnswer::Yes},
        {QMessageBox::No, MessageAnswer::No},
        {QMessageBox::Cancel, MessageAnswer::Cancel},
    };
    for (const auto& [press, answer] : kPresses) {
        QString seenText, seenTitle;
        QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
        whenDialogOpens([&, press = press](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            seenText = box->text();
            seenTitle = box->windowTitle();
            seenIcon = box->icon();
            box->button(press)->click();
        });
        EXPECT_EQ(dialogs.message("Save data before exit?", "Exit Orvo", MessageIcon::Question,
                                  MessageButtons::YesNoCancel),
                  answer);
        EXPECT_EQ(seenText, "Save data before exit?");
        EXPECT_EQ(seenTitle, "Exit Orvo");
        EXPECT_EQ(seenIcon, QMessageBox::Question);
    }
}

TEST(QtDialogs, InputBoxGivesTheTextOrNothingOnCancel) {
    QWidget parent;
    QtDialogs dialogs(&parent);
    whenDialogOpens([](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->textValue(), "24.55");
        EXPECT_EQ(input->labelText(), "Input start point temperature value (C): ");
        input->setTextValue("30.5");
        input->accept();
    });
    EXPECT_EQ(dialogs.inputBox("Input start point temperature value (C): ",
                               "Start point temperature setup", "24.55"),
              "30.5");
    whenDialogOpens([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    EXPECT_EQ(dialogs.inputBox("Input start point temperature value (C): ",
                               "Start point temperature setup", "24.55"),
              "");
}

TEST(QtDialogs, ColourDialogGivesTheColourValueOrNothingOnCancel) {
    QWidget parent;
    QtDialogs dialogs(&parent);
    whenDialogOpens([](QWidget* w) {
        auto* dialog = qobject_cast<QColorDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        dialog->setCurrentColor(QColor(255, 0, 0));
        dialog->accept();
    });
    EXPECT_EQ(dialogs.chooseColor(12648447), 255u) << "red is 255 in 0x00BBGGRR";
    whenDialogOpens([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    EXPECT_EQ(dialogs.chooseColor(12648447), std::nullopt);
}

// New only names the file that a later Save writes, so the name need not exist yet: the real
// window's New dialog takes a new name (with the data file extension added) instead of refusing
// it with "File not found", which left the user only existing files to overwrite.
TEST(QtDialogs, NewTakesTheNameOfAFileThatDoesNotExistYet) {
    QTemporaryDir dir;
    MainWindow window(nullptr, (dir.path() + "/settings").toStdString());
    const QString typed = dir.path() + "/experiment-2";
    bool refused = false;
    whenDialogOpens([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Open a new file and delete all the data !");
        // A dialog that insists on an existing file answers with a warning of its own and
        // stays open: note that, close the warning and cancel.
        auto* watch = new QTimer;
        watch->setInterval(10);
        QObject::connect(watch, &QTimer::timeout, [&, dialog] {
            QWidget* top = QApplication::activeModalWidget();
            if (!top || top == dialog) return;
            refused = true;
            qobject_cast<QDialog*>(top)->reject();
        });
        watch->start();
        dialog->selectFile(typed);
        static_cast<QDialog*>(dialog)->accept();  // as the dialog's Open button does
        delete watch;
        if (dialog->isVisible()) dialog->reject();
    });
    window.controls().item("pnew")->trigger();
    EXPECT_FALSE(refused) << "the dialog refused a name that does not exist";
    EXPECT_EQ(window.state().filePath, (typed + ".orv").toStdString());
    EXPECT_EQ(window.windowTitle().toStdString(),
              ("Orvo Model_K [ " + typed + ".orv ]").toStdString());
    EXPECT_FALSE(QFile::exists(typed + ".orv")) << "New writes nothing";
}

}  // namespace
}  // namespace orvo
