/*
 * Builds the chart's parts around the surface p1 and wires them to the window. The constructor
 * fills controls.chart with callbacks, through which code holding only the controls can reach the
 * drawing and scroll bar procedures. connectHandlers then ties menu actions, scroll bars, the
 * wheel and Timer2 to the parts' methods. The callbacks and connections keep this object's
 * address, so it must stay in place while they can still be called.
 */
#include "chart/chart_module.h"

#include <QCoreApplication>
#include <QWheelEvent>
#include <stdexcept>

namespace orvo::chart {

namespace {

ChartSurface& surfaceOf(WindowControls& controls) {
    auto* surface = qobject_cast<ChartSurface*>(controls.p1);
    // qobject_cast gives null both for a missing p1 and for a widget of another class, so either
    // stops the construction here.
    if (!surface) throw std::logic_error("the chart surface p1 must be a ChartSurface");
    return *surface;
}

}  // namespace

// Members are built in the order the class declares them: scrolling_ needs chart_, and scales_
// needs both.
ChartModule::ChartModule(RecorderState& state, WindowControls& controls)
    : controls_(controls),
      surface_(surfaceOf(controls)),
      chart_(state, controls, surface_),
      scrolling_(state, controls, chart_),
      scales_(state, controls, chart_, scrolling_),
      appearance_(state, controls, chart_) {
    controls.chart.d_grad = [this] { chart_.d_grad(); };
    controls.chart.r_line = [this] { chart_.r_line(); };
    controls.chart.r_linef = [this] { chart_.r_linef(); };
    controls.chart.clsp1 = [this] { chart_.clsp1(); };
    controls.chart.resetp = [this] { chart_.resetp(); };
    controls.chart.nhs1_setb = [this] { scrolling_.nhs1_setb(); };
    controls.chart.nhs1_set = [this] { scrolling_.nhs1_set(); };
}

void ChartModule::connectHandlers() {
    QObject* context = controls_.form;
    const auto on = [&](std::string_view name, auto handler) {
        QAction* action = controls_.item(name);
        markHandled(action);
        // Qt flips a checkable action before it emits triggered, so a click on the checked pgon
        // arrives unchecked and is flipped back. setChecked emits toggled but not triggered, so
        // moving marks does not call a handler again.
        QObject::connect(action, &QAction::triggered, context, [action, handler] {
            // Only the handler moves check marks; undo the toggle the click itself made.
            if (action->isCheckable()) action->setChecked(!action->isChecked());
            handler();
        });
    };
    // item refers to the table's own element, so the captured reference outlives the loop.
    for (const TimeDivItem& item : kTimeDivItems)
        on(item.name, [this, &item] { scales_.timeDivision(item); });
    for (const CurrentDivItem& item : kCurrentDivItems)
        on(item.name, [this, &item] { scales_.currentDivision(item); });
    for (const TemperatureDivItem& item : kTemperatureDivItems)
        on(item.name, [this, &item] { scales_.temperatureDivision(item); });

    on("pfit", [this] { scales_.pfit_Click(); });

    // The lambdas capture the object a refers to, appearance_, and stay valid after this function
    // returns.
    Appearance& a = appearance_;
    on("pspa", [&a] { a.pspa_Click(); });
    on("psnm", [&a] { a.psnm_Click(); });
    on("pl1", [&a] { a.pl1_Click(); });
    on("pl2", [&a] { a.pl2_Click(); });
    on("pl3", [&a] { a.pl3_Click(); });
    on("pgon", [&a] { a.pgon_Click(); });
    on("pgoff", [&a] { a.pgoff_Click(); });
    on("ptlon", [&a] { a.ptlon_Click(); });
    on("ptloff", [&a] { a.ptloff_Click(); });
    on("psdcolor", [&a] { a.psdcolor_Click(); });
    on("pcolor", [&a] { a.pcolor_Click(); });
    on("pgcolor", [&a] { a.pgcolor_Click(); });
    on("pcdcolor", [&a] { a.pcdcolor_Click(); });
    on("ptlc", [&a] { a.ptlc_Click(); });

    // The wheel over the chart scrolls through the record as the horizontal bar does: the event
    // goes to the bar, whose move takes the bar's own path to the view (and is ignored while the
    // view follows a recording).
    QObject::connect(&surface_, &ChartSurface::wheelTurned, context, [this](QWheelEvent* event) {
        // sendEvent delivers before it returns, so the copy can live on the stack.
        QWheelEvent forwarded(event->position(), event->globalPosition(), event->pixelDelta(),
                              event->angleDelta(), event->buttons(), event->modifiers(),
                              event->phase(), event->inverted());
        QCoreApplication::sendEvent(controls_.nhs1, &forwarded);
        // Accepted whatever the bar did with its copy, so the wheel event does not travel on to
        // the parent widget.
        event->accept();
    });

    Scrolling& s = scrolling_;
    // valueChanged also fires when the program moves a bar; the updating flags in the state mark
    // such moves.
    QObject::connect(controls_.nhs1, &QScrollBar::valueChanged, context, [&s] { s.nhs1_Change(); });
    QObject::connect(controls_.nvs1, &QScrollBar::valueChanged, context, [&s] { s.nvs1_Change(); });
    QObject::connect(controls_.nvs2, &QScrollBar::valueChanged, context, [&s] { s.nvs2_Change(); });
    QObject::connect(controls_.Timer2, &QTimer::timeout, context,
                     [this] { chart_.Timer2_Timer(); });
}

}  // namespace orvo::chart
