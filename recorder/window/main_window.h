// The recorder's main window. It owns the controls (WindowControls), the three timers, the shared
// RecorderState and one small object per subsystem, and wires every event to its handler. The
// handlers themselves live in the subsystems.
#pragma once

#include <QMainWindow>
#include <memory>

#include "acquisition/run_control.h"
#include "analysis/pointer_analysis.h"
#include "base/dialogs.h"
#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "chart/chart_module.h"
#include "editing/edit_commands.h"
#include "files/file_commands.h"
#include "printing/printing.h"
#include "window/core_commands.h"
#include "window/readouts.h"
#include "window/settings_file.h"

namespace orvo {

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // With no dialogs given the window uses Qt's own; tests pass scripted ones (not owned).
    // `settingsDirectory` replaces the folder of the settings file and the recovery journals
    // (beside the program, or the user's configuration and state folders when that cannot be
    // written); tests give each window a folder of its own. `instance` is which recorder of this
    // user on this desktop the window is (1 for the first): it names the start-up data file and
    // offsets a later recorder's window from the first one's.
    explicit MainWindow(Dialogs* dialogs = nullptr, std::string settingsDirectory = {},
                        int instance = 1);
    ~MainWindow() override;

    RecorderState& state() { return state_; }
    WindowControls& controls() { return controls_; }
    RunControl& runControl() { return *runControl_; }
    Readouts& readouts() { return *readouts_; }
    CoreCommands& coreCommands() { return *coreCommands_; }
    chart::ChartModule& chartModule() { return *chartModule_; }
    analysis::PointerAnalysis& pointerAnalysis() { return *pointerAnalysis_; }
    editing::EditCommands& editCommands() { return *editCommands_; }
    printing::Printing& printing() { return *printing_; }
    FileCommands& fileCommands() { return *fileCommands_; }
    SettingsFile& settingsFile() { return *settings_; }

    // True once Exit (or closing the window) has ended the program.
    bool hasEnded() const { return ended_; }

    // Ends the program without a question, as for a signal to end: an unsaved record stays in
    // its recovery journal (flushed to disk), the settings are written.
    void quietExit();

    // The start-up sequence; runs once from the constructor, before the window is shown.
    void Form_Load();
    // File, Save (the file commands' handler).
    void psave_Click() { fileCommands_->psave_Click(); }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void clientResized();
    void placeAtFirstStart();
    void placeOnScreen();
    static QPoint placedOnScreen(const QRect& window);
    void wireTimers();
    void wireRunControl();
    void wireCoreCommands();
    void wireChart();
    void wireAnalysisAndEditing();
    void wirePrinting();
    void wireFileCommands();
    void onClick(std::string_view item, std::function<void()> handler);
    void onButton(std::string_view button, std::function<void()> handler);
    void makeUnwiredItemsInert();
    void endProgram();

    RecorderState state_;
    WindowControls controls_;
    std::unique_ptr<Dialogs> ownDialogs_;
    std::unique_ptr<SettingsFile> settings_;
    std::unique_ptr<chart::ChartModule> chartModule_;
    std::unique_ptr<RunControl> runControl_;
    std::unique_ptr<Readouts> readouts_;
    std::unique_ptr<CoreCommands> coreCommands_;
    std::unique_ptr<analysis::PointerAnalysis> pointerAnalysis_;
    std::unique_ptr<editing::EditCommands> editCommands_;
    std::unique_ptr<printing::Printing> printing_;
    std::unique_ptr<FileCommands> fileCommands_;
    int instance_ = 1;
    std::string dataDirectory_;  // where the start-up data file is named and the dialogs open
    bool ended_ = false;
    bool framedOnce_ = false;  // the frame was brought onto the screen once
    QSize laidOutFrame_;       // the frame's share of the outer size at the last layout
};

}  // namespace orvo
