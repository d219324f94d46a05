// Exit (menu and window close), About and Help.
#include <QCloseEvent>
#include <QFile>
#include <QMenuBar>
#include <functional>

#include "window_fixture.h"

namespace orvo {
namespace {

using CoreCommandsTest = WindowTest;

// The exact count covers all dialogs since the test began, so a second question would fail here
// too. The count is an ASSERT because messages[0] needs an entry; it leaves only this helper, and
// the calling test runs on.
void expectExitDialog(const ScriptedDialogs& dialogs) {
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Save data before exit?");
    EXPECT_EQ(messages[0].title, "Exit Orvo");
    EXPECT_EQ(messages[0].icon, MessageIcon::Question);
    EXPECT_EQ(messages[0].buttons, MessageButtons::YesNoCancel);
}

TEST_F(CoreCommandsTest, ExitAnsweredNoEndsTheProgram) {
    // The answer is queued before the click because the dialog is asked and answered inside it, so
    // the outcome can be checked straight afterwards.
    dialogs.messageAnswers = {MessageAnswer::No};
    click("pexit");
    expectExitDialog(dialogs);
    EXPECT_TRUE(window.hasEnded());
    EXPECT_FALSE(c.Timer3->isActive()) << "no handler runs after the end";
}

TEST_F(CoreCommandsTest, CancelLeavesEverythingRunning) {
    switchOnSimulated();
    press("crec");
    dialogs.messageAnswers = {MessageAnswer::Cancel};
    // A QCloseEvent starts out accepted, so finding it refused below proves that the window called
    // ignore() on it. sendEvent delivers at once and leaves ownership here, which allows an event
    // on the stack.
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    expectExitDialog(dialogs);
    EXPECT_FALSE(close.isAccepted()) << "the close is refused";
    EXPECT_FALSE(window.hasEnded());
    EXPECT_TRUE(c.Timer1->isActive());
    // The captions name what the next press would do: "Stop" means recording goes on, "Off" that
    // the meter is still switched on.
    EXPECT_EQ(c.caption("crec"), "Stop");
    EXPECT_EQ(c.caption("conoff"), "Off");
}

TEST_F(CoreCommandsTest, ClosingWhileRecordingAnsweredYesEnds) {
    switchOnSimulated();
    press("crec");
    // A disabled action does not fire when triggered, so the question has to be reached through
    // the window's close event.
    EXPECT_FALSE(c.item("pexit")->isEnabled()) << "Exit is locked while recording";
    dialogs.messageAnswers = {MessageAnswer::Yes};
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    expectExitDialog(dialogs);
    // An untouched event would pass this check as well; the ended state and the stopped timer show
    // that the Yes was acted on.
    EXPECT_TRUE(close.isAccepted());
    EXPECT_TRUE(window.hasEnded());
    EXPECT_FALSE(c.Timer1->isActive());
}

TEST_F(CoreCommandsTest, AboutShowsTheVersion) {
    click("pabout");
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The version stands in both the text and the title, so a new version changes both
    // expectations.
    EXPECT_EQ(messages[0].text, "Orvo Version 3.2 Quellmark, Inc");
    EXPECT_EQ(messages[0].title, "About Orvo Version 3.2");
    EXPECT_EQ(messages[0].icon, MessageIcon::Information);
    EXPECT_EQ(messages[0].buttons, MessageButtons::Ok);
}

TEST_F(CoreCommandsTest, HelpContentsShowsTheHelpFileBesideTheProgram) {
    const std::string file = window.coreCommands().helpFile();
    EXPECT_EQ(file, s.appDir + "/orvo-help.html");
    ASSERT_TRUE(QFile::exists(QString::fromStdString(file))) << "the build copies the help";
    click("pcont");
    HelpWindow* help = window.coreCommands().helpWindow();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(help->toPlainText().contains("Switching on")) << "the contents page is shown";
}

TEST_F(CoreCommandsTest, TheHelpTellsOfEveryMenuAndEveryCommandLineTool) {
    click("pcont");
    HelpWindow* help = window.coreCommands().helpWindow();
    ASSERT_NE(help, nullptr);
    const QString text = help->toPlainText();
    // Every menu title and item as the window has it. The items of a value group (USB2, 5/sec,
    // 10,000, 0.5 C) are told of as ranges, so captions that begin or end with a digit are left
    // out.
    std::function<void(const QList<QAction*>&)> walk = [&](const QList<QAction*>& actions) {
        for (const QAction* action : actions) {
            if (action->isSeparator()) continue;
            // text() returns a copy, so dropping the mnemonic marks leaves the menu itself
            // unchanged.
            const QString caption = action->text().remove('&').trimmed();
            // front() and back() need a non-empty string, so each action that is not a separator
            // must have a caption.
            if (!caption.front().isDigit() && !caption.back().isDigit()) {
                // The match is case-sensitive: the help has to spell a caption as the menu does.
                EXPECT_TRUE(text.contains(caption))
                    << "the help never names \"" << caption.toStdString() << '"';
            }
            if (action->menu()) walk(action->menu()->actions());
        }
    };
    walk(c.form->menuBar()->actions());
    for (const char* tool : {"orvo-record", "orvo-convert", "qmtool", "kxqmusb", "emu51"})
        EXPECT_TRUE(text.contains(tool)) << "the help never names " << tool;
    EXPECT_FALSE(text.contains("not supported by this version"));
}

TEST_F(CoreCommandsTest, F1OpensTheHelpFromAnywhere) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The key goes to the notes field, not the window, so F1 must work even while a text field
    // receives the typing.
    QTest::keyClick(c.nt1, Qt::Key_F1);
    HelpWindow* help = window.coreCommands().helpWindow();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
}

}  // namespace
}  // namespace orvo
