#include "printing/printing.h"

#include <QApplication>
#include <QPainter>
#include <QPrinterInfo>
#include <ctime>
#include <filesystem>

#include "base/dialogs.h"
#include "files/notes_lines.h"
#include "printing/notes_page.h"

namespace orvo::printing {

namespace {

// The hourglass over the screen, the window and the chart while a long command runs; the
// default pointer and the chart's cross-hair come back however the command ends.
class HourglassPointer {
  public:
    explicit HourglassPointer(QWidget* chart) : chart_(chart) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~HourglassPointer() {
        QApplication::restoreOverrideCursor();
        if (chart_) chart_->setCursor(Qt::CrossCursor);
    }
    HourglassPointer(const HourglassPointer&) = delete;
    HourglassPointer& operator=(const HourglassPointer&) = delete;

  private:
    QWidget* chart_;
};

// The view start goes back to what it was however the printout ends.
class KeepViewStart {
  public:
    explicit KeepViewStart(RecorderState& state) : state_(state), saved_(state.viewStart) {}
    ~KeepViewStart() { state_.viewStart = saved_; }
    KeepViewStart(const KeepViewStart&) = delete;
    KeepViewStart& operator=(const KeepViewStart&) = delete;

  private:
    RecorderState& state_;
    float saved_;
};

bool printerInstalled() {
    return !QPrinterInfo::availablePrinterNames().isEmpty();
}

const char kPrintTitle[] = "Print";
constexpr std::int64_t kHighestPage = 32767;
const char kNotesTitle[] = "Print notes";

}  // namespace

Printing::Printing(RecorderState& state, WindowControls& controls, chart::ChartModule& chart)
    : state_(state), controls_(controls), chart_(chart) {}

ChartPageChoices Printing::pageChoices() const {
    ChartPageChoices c;
    c.grid = controls_.checked("pgon");
    c.temperatureLine = controls_.checked("ptlon");
    c.compensation = controls_.checked("ptcmo");
    c.displayInNm = !controls_.checked("pspa");
    c.nvs1Position = controls_.nvs1->value();
    c.gridColumns = chart_.surface().scaleWidth();
    c.gridHeight = -chart_.surface().scaleHeight();
    c.currentColour = chart::colourFromValue(state_.currentTraceColor);
    c.temperatureColour = chart::colourFromValue(state_.temperatureTraceColor);
    c.fileName = std::filesystem::path(state_.filePath).filename().string();
    if (c.fileName.empty()) c.fileName = "(no file)";
    // The box as the user sees it now: a start line typed or recorded since the last Open counts.
    const std::string notes =
        controls_.nt1 ? controls_.nt1->toPlainText().toStdString() : state_.notes;
    if (const auto start = files::recordingStartFromNotes(notes)) c.recordedFrom = start->text;
    c.printedAt = files::localTimeText(std::time(nullptr));
    return c;
}

bool Printing::printPages(QPrinter& printer, const std::vector<float>& starts, bool landscape) {
    printer.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    ChartPageChoices choices = pageChoices();
    choices.colour = printer.colorMode() == QPrinter::Color;
    // A PDF's title and creator, and a print queue's job name.
    printer.setDocName(QString::fromStdString("Orvo chart of " + choices.fileName));
    printer.setCreator(QStringLiteral("Orvo " ORVO_VERSION " chart recorder"));
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    ChartPage page(painter, state_, choices);
    bool ok = true;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        if (k > 0 && !printer.newPage()) {
            ok = false;  // end the document anyway, so the pages so far are released
            break;
        }
        state_.viewStart = starts[k];
        if (landscape)
            page.pprint2();
        else
            page.pprint1();
    }
    if (!painter.end()) ok = false;
    return ok && printer.printerState() != QPrinter::Error;
}

void Printing::pprint_Click() {
    KeepViewStart keep(state_);
    const std::int64_t highest = highestPage(state_.plotEnd, state_.chartSamples);
    if (!printerInstalled()) {
        controls_.dialogs->message(
            "No printer is installed. The chart can still be printed to a PDF file.", kPrintTitle,
            MessageIcon::Information, MessageButtons::Ok);
    }

    QPrinter printer(QPrinter::HighResolution);
    printer.setResolution(kPrinterDotsPerInch);
    printer.setPrintRange(QPrinter::Selection);
    printer.setPageOrientation(QPageLayout::Landscape);
    // The dialog's page numbers are 16-bit, as they always were.
    const int dialogHighest = static_cast<int>(std::min<std::int64_t>(highest, kHighestPage));
    const std::optional<Dialogs::PrintChoice> choice =
        controls_.dialogs->choosePrint(printer, dialogHighest);
    if (!choice) return;

    // All pages stay within the page numbers the dialog offers: a chart only a fraction of a
    // sample wide (from a file, not from a menu) would otherwise mean billions of pages.
    if (choice->range == PrintRange::All && highest > kHighestPage) {
        controls_.dialogs->message(
            "All pages would be " + std::to_string(highest + 1) +
                " pages at this chart width, more than a printout can number (32768). Print a "
                "range of pages, or choose a longer Time/DIV first.",
            kPrintTitle, MessageIcon::Information, MessageButtons::Ok);
        return;
    }
    HourglassPointer hourglass(controls_.p1);
    const std::vector<float> starts =
        pageStarts(choice->range, highest, choice->fromPage, choice->toPage, state_.viewStart,
                   state_.chartSamples);
    // A range that ends before it begins prints nothing; no empty sheet goes to the printer.
    if (starts.empty()) return;
    if (!printPages(printer, starts, choice->landscape)) {
        controls_.dialogs->message(
            "The chart could not be printed completely: the printer or the output file reported "
            "an error.",
            kPrintTitle, MessageIcon::Critical, MessageButtons::Ok);
    }
}

void Printing::notesSwitch(bool shown) {
    controls_.checkOnly(shown ? "pnoteson" : "pnotesoff", {"pnoteson", "pnotesoff"});
    if (controls_.nt1) controls_.nt1->setVisible(shown);
    chart_.appearance().notesLayout();
}

void Printing::pnoteson_Click() {
    notesSwitch(true);
}

void Printing::pnotesoff_Click() {
    notesSwitch(false);
}

void Printing::ppnotes_Click() {
    if (!printerInstalled()) {
        controls_.dialogs->message("No printer is installed. The notes cannot be printed.",
                                   kNotesTitle, MessageIcon::Information, MessageButtons::Ok);
        return;
    }
    // The notes go to the default printer without a dialog; with none chosen as the default,
    // to the first one installed.
    QString name = QPrinterInfo::defaultPrinterName();
    if (name.isEmpty()) name = QPrinterInfo::availablePrinterNames().value(0);
    QPrinter printer(QPrinter::HighResolution);
    printer.setResolution(kPrinterDotsPerInch);
    printer.setOutputFormat(QPrinter::NativeFormat);
    printer.setPrinterName(name);
    const QString text = controls_.nt1 ? controls_.nt1->toPlainText() : QStringLiteral("Notes:");
    if (!printNotes(printer, text)) {
        controls_.dialogs->message("The notes could not be printed: the printer reported an error.",
                                   kNotesTitle, MessageIcon::Critical, MessageButtons::Ok);
    }
}

}  // namespace orvo::printing
