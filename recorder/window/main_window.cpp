#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <cstdio>

#include "base/numbers.h"
#include "files/settings_record.h"
#include "files/user_places.h"
#include "window/qt_dialogs.h"
#include "window/window_builder.h"

namespace orvo {
namespace {

// The window's client area: paints what was drawn on the window itself (formLayer) under the
// controls, and reports its size changes.
class FormSurface : public QWidget {
  public:
    FormSurface(WindowControls& controls, std::function<void()> resized)
        : controls_(controls), resized_(std::move(resized)) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (!controls_.formLayer.isNull()) painter.drawImage(0, 0, controls_.formLayer);
    }
    void resizeEvent(QResizeEvent*) override { resized_(); }

  private:
    WindowControls& controls_;
    std::function<void()> resized_;
};

}  // namespace

MainWindow::MainWindow(Dialogs* dialogs, std::string settingsDirectory, int instance)
    : instance_(std::max(1, instance)) {
    setObjectName("form");
    controls_.form = this;
    auto* client = new FormSurface(controls_, [this] { clientResized(); });
    client->setObjectName("client");
    setCentralWidget(client);
    controls_.client = client;
    controls_.updateForm = [client] { client->update(); };
    if (!dialogs) {
        ownDialogs_ = std::make_unique<QtDialogs>(this);
        dialogs = ownDialogs_.get();
    }
    controls_.dialogs = dialogs;

    controls_.p1 = new chart::ChartSurface(client);
    buildWindowControls(controls_);
    placeAtFirstStart();

    chartModule_ = std::make_unique<chart::ChartModule>(state_, controls_);
    const std::string programDirectory = QCoreApplication::applicationDirPath().toStdString();
    // A folder given by the caller holds the settings and the journals together; otherwise each
    // goes where the desktop keeps such files (files/user_places.h).
    std::string journalDirectory = settingsDirectory;
    if (settingsDirectory.empty()) {
        settingsDirectory = files::settingsDirectory(programDirectory);
        journalDirectory = files::journalDirectory(programDirectory);
        // An earlier version kept an installed recorder's journals beside its settings.
        files::adoptJournalsFrom(settingsDirectory, journalDirectory);
    }
    dataDirectory_ = files::dataDirectory(programDirectory);
    settings_ = std::make_unique<SettingsFile>(state_, controls_);
    settings_->setDirectory(settingsDirectory);
    runControl_ = std::make_unique<RunControl>(state_, controls_);
    runControl_->setInstanceNumber(instance_);
    settings_->setRunControl(runControl_.get());
    readouts_ = std::make_unique<Readouts>(state_, controls_);
    fileCommands_ = std::make_unique<FileCommands>(state_, controls_, journalDirectory);
    coreCommands_ = std::make_unique<CoreCommands>(
        state_, controls_, *settings_,
        [this] {
            fileCommands_->psave_Click();
            return fileCommands_->lastSaveWrote();
        },
        [this] { endProgram(); });
    pointerAnalysis_ =
        std::make_unique<analysis::PointerAnalysis>(state_, controls_, chartModule_->surface());
    // Cut, Paste, Delete and Delete all change the record: this is where the file commands'
    // unsaved mark and recovery journal hear of it.
    editCommands_ =
        std::make_unique<editing::EditCommands>(state_, controls_, chartModule_->surface());
    printing_ = std::make_unique<printing::Printing>(state_, controls_, *chartModule_);
    // An emptied record (Delete all) leaves nothing unsaved, so its journal goes as well.
    editCommands_->setRecordChanged([this] { controls_.recordChanged(); });
    editCommands_->setRecordEdited(
        [this](std::int64_t at, std::int64_t removed, std::int64_t inserted) {
            fileCommands_->keeper().edited(static_cast<int>(at), static_cast<int>(removed),
                                           static_cast<int>(inserted));
        });
    // An undo that brings the record back to what its file holds leaves nothing to protect.
    editCommands_->setSavedState([this] { return fileCommands_->keeper().unsaved(); },
                                 [this](bool unsaved) {
                                     if (unsaved) {
                                         controls_.recordChanged();
                                     } else {
                                         state_.notes = controls_.nt1->toPlainText().toStdString();
                                         fileCommands_->keeper().saved();
                                     }
                                 });
    // A record emptied or replaced other than by an edit (New, Open, a memory or sample rate
    // change) is not the one the undo steps were taken from.
    controls_.record.discarded = [this, discarded = controls_.record.discarded] {
        WindowControls::run(discarded);
        editCommands_->clearHistory();
    };

    wireTimers();
    wireRunControl();
    wireCoreCommands();
    wireChart();
    wireAnalysisAndEditing();
    wirePrinting();
    wireFileCommands();
    makeUnwiredItemsInert();
    Form_Load();
    placeOnScreen();
    readouts_->dimWhenOff();
    runControl_->updateStateLine();
    // A recording that a crashed recorder left unsaved is offered once the window is set up.
    fileCommands_->offerRecovery();
}

MainWindow::~MainWindow() {
    runControl_->shutdown();
}

void MainWindow::Form_Load() {
    WindowControls& c = controls_;
    RecorderState& s = state_;
    s.appDir = QCoreApplication::applicationDirPath().toStdString();

    s.usbDevice = 1;
    s.conversionFactor = 1.0f;
    s.sampleInterval = 0.5f;
    c.Timer1->setInterval(static_cast<int>(roundHalfEven(s.sampleInterval * 1000.0f)));

    s.zeroState = 0;
    s.markerPending = 0;
    s.zeroOffset = 0.0f;
    s.redrawing = 0;

    s.memorySize = 100000.0f;
    s.writeIndex = 1.0f;
    s.plotEnd = 1.0f;
    s.viewStart = 1.0f;

    // The chart shows the cross-hair whenever it is not following a recording.
    c.p1->setCursor(Qt::CrossCursor);

    s.mouseButtonDown = 0.0f;
    s.markStart = 0.0f;
    s.markEnd = 0.0f;
    s.integralBase = 0.0f;
    s.startPointTemperature = 24.55f;
    s.compensationFactor = 100.0f;
    s.filterOrder = 8;
    s.filterSlot = 1;

    s.chartBackColor = chartModule_->surface().backColor();
    s.gridColor = chartModule_->surface().foreColor();
    s.currentTraceColor = 16711680.0f;
    s.temperatureTraceColor = 255.0f;

    s.plotColumn = 1.0f;
    s.chartSamples = 400.0f;
    s.currentSpan = 2000.0f;
    s.temperatureSpan = 100;
    c.checkOnly("pt10",
                {"pt01", "pt02", "pt05", "pt1", "pt2", "pt5", "pt10", "pt12", "pt15", "pt20"});

    s.vScroll1Updating = 1;
    s.currentOffset = s.currentSpan * 0.1f;
    c.nvs1->setValue(-10);
    s.vScroll1Updating = 0;
    s.hScrollChanged = 0;
    s.vScroll2Updating = 0;

    WindowControls::run(c.chart.nhs1_setb);

    settings_->orvoopen();

    // A second recorder of this user starts on a name of its own, so that its Save cannot
    // replace the first one's recording.
    s.filePath = dataDirectory_ + "/file" + std::to_string(instance_) + ".orv";
    s.windowTitle = "Orvo [ " + s.filePath + " ]";
    setWindowTitle(QString::fromStdString(s.windowTitle));
}

void MainWindow::placeAtFirstStart() {
    // A comfortable size, about 1000 x 700 pixels outside, never below the 9000 x 6500 twip
    // minimum nor beyond the screen, centred. The settings file may then restore the user's own.
    const WindowControls& c = controls_;
    QSize size(std::max(1000, c.pixelsX(9000)), std::max(700, c.pixelsY(6500)));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        size = size.boundedTo(available.size()).expandedTo(QSize(c.pixelsX(9000), c.pixelsY(6500)));
        resize(size);
        move(available.center() - QPoint(size.width() / 2, size.height() / 2));
    } else {
        resize(size);
    }
}

void MainWindow::placeOnScreen() {
    // Moving a window drops its maximized state: the normal geometry is placed first and the
    // window maximized again afterwards.
    const bool maximized = windowState() & Qt::WindowMaximized;
    if (maximized) setWindowState(windowState() & ~Qt::WindowMaximized);
    // A later recorder of this user opens below and to the right of the first one, not exactly
    // on top of it, where it would hide it.
    if (instance_ > 1) {
        const int step = std::max(24, 2 * fontMetrics().height());
        move(pos() + QPoint(step, step) * std::min(instance_ - 1, 8));
    }
    // A position saved on a larger screen, or on a screen that is no longer there, is brought
    // back onto a screen; the frame, unknown until the window manager adds it, is taken into
    // account once it is there (moveEvent).
    const QPoint onScreen = placedOnScreen(QRect(pos(), size()));
    if (onScreen != pos()) move(onScreen);
    // A window that starts maximized is never seen in the normal state before it is maximized,
    // so the resize handler cannot note its normal geometry: it is the geometry just applied,
    // which Exit keeps for the next start.
    if (maximized) {
        const WindowControls& c = controls_;
        state_.normalTop = static_cast<float>(c.twipsY(y()));
        state_.normalLeft = static_cast<float>(c.twipsX(x()));
        state_.normalHeight = static_cast<float>(c.twipsY(height()));
        state_.normalWidth = static_cast<float>(c.twipsX(width()));
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

QPoint MainWindow::placedOnScreen(const QRect& window) {
    // The screen that shows most of the window (the primary one when none does): the whole
    // window when it fits, its top left corner and title bar at least.
    QScreen* best = nullptr;
    long long bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry() & window;
        const long long area = common.isEmpty() ? 0 : 1LL * common.width() * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    if (!best) best = QGuiApplication::primaryScreen();
    if (!best) return window.topLeft();
    const QRect available = best->availableGeometry();
    return {std::clamp(window.x(), available.left(),
                       std::max(available.left(), available.right() + 1 - window.width())),
            std::clamp(window.y(), available.top(),
                       std::max(available.top(), available.bottom() + 1 - window.height()))};
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The first time the window manager's frame is known, the whole frame is brought onto the
    // screen (placeOnScreen could only place the window without it).
    if (!framedOnce_ && !isMaximized() && !isFullScreen() && frameGeometry().size() != size()) {
        framedOnce_ = true;
        const QPoint onScreen = placedOnScreen(frameGeometry());
        if (onScreen != frameGeometry().topLeft()) move(onScreen);
    }
    // A window manager adds its frame after the window is shown, which moves the window but does
    // not resize its client area: lay out again when the outer size has changed that way.
    const QSize frame = frameGeometry().size() - size();
    if (frame != laidOutFrame_) {
        laidOutFrame_ = frame;
        clientResized();
    }
}

void MainWindow::clientResized() {
    WindowControls& c = controls_;
    QImage layer(c.client->size(), QImage::Format_RGB32);
    layer.fill(c.formBackColor);
    c.formLayer = std::move(layer);
    if (chartModule_) chartModule_->appearance().Form_Resize();
}

void MainWindow::onClick(std::string_view name, std::function<void()> handler) {
    QAction* action = controls_.item(name);
    markHandled(action);
    connect(action, &QAction::triggered, this, [action, handler = std::move(handler)] {
        // A click must not move a check mark by itself: only the handler puts marks.
        if (action->isCheckable()) action->setChecked(!action->isChecked());
        handler();
    });
}

void MainWindow::makeUnwiredItemsInert() {
    // A checkable item whose subsystem is not built yet has no handler to put its mark: without
    // one, Qt's own toggle would leave two marks in a group. Such an item changes nothing.
    for (const auto& [name, action] : controls_.items) {
        if (!action->isCheckable() || isHandled(action)) continue;
        markHandled(action);
        connect(action, &QAction::triggered, this,
                [action] { action->setChecked(!action->isChecked()); });
    }
}

void MainWindow::onButton(std::string_view name, std::function<void()> handler) {
    connect(controls_.button(name), &QPushButton::clicked, this,
            [handler = std::move(handler)] { handler(); });
}

void MainWindow::wireTimers() {
    connect(controls_.Timer1, &QTimer::timeout, this, [this] {
        const float before = state_.writeIndex;
        runControl_->Timer1_Timer();
        if (runControl_->linkLost() != readouts_->stale()) {
            readouts_->setStale(runControl_->linkLost());
            readouts_->dimWhenOff();
        }
        // Every stored sample also goes to the recovery journal.
        if (state_.writeIndex > before) {
            fileCommands_->keeper().samplesStored(static_cast<int>(roundHalfEven(before)));
            // The undo steps know nothing of samples stored after them.
            editCommands_->clearHistory();
        }
    });
    connect(controls_.Timer3, &QTimer::timeout, this, [this] {
        readouts_->Timer3_Timer();
        runControl_->updateStateLine();
        chartModule_->scrolling().Timer3_Timer();
    });
    controls_.Timer2->start();
    controls_.Timer3->start();
}

void MainWindow::wireRunControl() {
    RunControl& r = *runControl_;
    onButton("conoff", [&r] { r.conoff_Click(); });
    onButton("crec", [&r] { r.crec_Click(); });
    onButton("cre", [&r] { r.cre_Click(); });
    onButton("czero", [&r] { r.czero_Click(); });
    onButton("coz", [&r] { r.coz_Click(); });
    onButton("ccal", [&r] { r.ccal_Click(); });
    onButton("cmarker", [&r] { r.cmarker_Click(); });

    onClick("pusb1", [&r] { r.pusb1_Click(); });
    onClick("pusb2", [&r] { r.pusb2_Click(); });
    onClick("pusb3", [&r] { r.pusb3_Click(); });
    onClick("pusb4", [&r] { r.pusb4_Click(); });
    onClick("pcom1", [&r] { r.pcom1_Click(); });
    onClick("pcom2", [&r] { r.pcom2_Click(); });
    onClick("pcom3", [&r] { r.pcom3_Click(); });
    onClick("pcom4", [&r] { r.pcom4_Click(); });
    onClick("p1s1", [&r] { r.p1s1_Click(); });
    onClick("p2s1", [&r] { r.p2s1_Click(); });
    onClick("p3s1", [&r] { r.p3s1_Click(); });
    onClick("p4s1", [&r] { r.p4s1_Click(); });
    onClick("p5s1", [&r] { r.p5s1_Click(); });
    onClick("porder1", [&r] { r.porder1_Click(); });
    onClick("porder2", [&r] { r.porder2_Click(); });
    onClick("porder3", [&r] { r.porder3_Click(); });
    onClick("porder4", [&r] { r.porder4_Click(); });
    onClick("porder5", [&r] { r.porder5_Click(); });
    onClick("porder6", [&r] { r.porder6_Click(); });
    onClick("porder7", [&r] { r.porder7_Click(); });
    onClick("porder8", [&r] { r.porder8_Click(); });
    onClick("porder9", [&r] { r.porder9_Click(); });
    onClick("porder10", [&r] { r.porder10_Click(); });
    onClick("pr100", [&r] { r.pr100_Click(); });
    onClick("pr200", [&r] { r.pr200_Click(); });
    onClick("pr500", [&r] { r.pr500_Click(); });
    onClick("pr1m", [&r] { r.pr1m_Click(); });
    onClick("pr2m", [&r] { r.pr2m_Click(); });
    onClick("pr5m", [&r] { r.pr5m_Click(); });
    onClick("ptcmo", [&r] { r.ptcmo_Click(); });
    onClick("ptcmf", [&r] { r.ptcmf_Click(); });
    onClick("pspts", [&r] { r.pspts_Click(); });
    onClick("pcss", [&r] { r.pcss_Click(); });
}

void MainWindow::wireCoreCommands() {
    CoreCommands& k = *coreCommands_;
    onClick("pexit", [&k] { k.pexit_Click(); });
    onClick("pabout", [&k] { k.pabout_Click(); });
    onClick("pcont", [&k] { k.pcont_Click(); });

    // F1 anywhere in the program opens the help.
    auto* help = new QAction(this);
    help->setShortcut(Qt::Key_F1);
    help->setShortcutContext(Qt::ApplicationShortcut);
    connect(help, &QAction::triggered, this, [&k] { k.showHelp(); });
    addAction(help);
}

void MainWindow::wireFileCommands() {
    FileCommands& f = *fileCommands_;
    onClick("pnew", [&f] { f.pnew_Click(); });
    onClick("popen", [&f] { f.popen_Click(); });
    onClick("psave", [&f] { f.psave_Click(); });
    onClick("psaveas", [&f] { f.psaveas_Click(); });
    onButton("copen", [&f] { f.popen_Click(); });
    onButton("csave", [&f] { f.psave_Click(); });
}

void MainWindow::wireChart() {
    // The scale menus, the View menu's choices, the scroll bars and the plotting timer; the
    // resize event and the readout timer reach the chart through clientResized and wireTimers.
    chartModule_->connectHandlers();
}

void MainWindow::wireAnalysisAndEditing() {
    // The chart's mouse events and the Calculate menu; the Edit menu and its tool buttons.
    pointerAnalysis_->connectHandlers(this);
    editCommands_->connectHandlers(this);
    // A new recording starts a new history: the edits are locked while it runs, so nothing is
    // left to undo until it stops.
    connect(controls_.button("crec"), &QPushButton::clicked, this, [this] {
        if (controls_.caption("crec") == "Stop") editCommands_->clearHistory();
    });
    // The pointer readout's time as the clock showed it, where the notes say when recording began.
    QAction* clock = controls_.item("pclock");
    onClick("pclock", [clock] { clock->setChecked(!clock->isChecked()); });
}

void MainWindow::wirePrinting() {
    printing::Printing& p = *printing_;
    onClick("pprint", [&p] { p.pprint_Click(); });
    onButton("cprint", [&p] { p.cprint_Click(); });
    onClick("ppnotes", [&p] { p.ppnotes_Click(); });
    onClick("pnoteson", [&p] { p.pnoteson_Click(); });
    onClick("pnotesoff", [&p] { p.pnotesoff_Click(); });
}

void MainWindow::quietExit() {
    if (ended_) return;
    fileCommands_->keeper().close();
    std::string reason;
    if (!settings_->orvosave(reason))
        std::fprintf(stderr, "Orvo: the settings could not be saved: %s\n", reason.c_str());
    endProgram();
}

void MainWindow::endProgram() {
    ended_ = true;
    controls_.Timer1->stop();
    controls_.Timer2->stop();
    controls_.Timer3->stop();
    runControl_->shutdown();
    hide();
    QCoreApplication::exit(0);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The controls learn their sizes only as they are shown, after the client area's own resize
    // event; lay out and redraw once more now that the chart surface has its real size.
    if (!event->spontaneous()) clientResized();
}

bool MainWindow::event(QEvent* event) {
    // The status bar's one line belongs to the program (the scale texts); hovering a menu item
    // must not replace it with the item's empty status tip.
    if (event->type() == QEvent::StatusTip) return true;
    return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (ended_) {
        event->accept();
        return;
    }
    bool cancel = false;
    coreCommands_->Form_QueryUnload(cancel);
    if (cancel)
        event->ignore();
    else
        event->accept();
}

}  // namespace orvo
