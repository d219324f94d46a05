// The real dialogs: answers map back to the interface's terms, Cancel gives what it promises.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "core/qt_dialogs.h"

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

}  // namespace
}  // namespace orvo
