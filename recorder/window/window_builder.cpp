#include "window/window_builder.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPalette>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionMenuItem>
#include <algorithm>

#include "files/notes_box.h"

namespace orvo {
namespace {

// One line of the menu tree: depth 0 is a menu title, 1 an item of it, 2 an item of a submenu.
// An item with children is a submenu; an empty name is a separator.
struct MenuLine {
    int depth;
    const char* name;
    const char* caption;
    bool checkable = false;
    bool checked = false;
};

constexpr bool C = true;  // the item takes part in a check-mark group
constexpr bool X = true;  // the item carries the mark when the window opens

const MenuLine kMenuTree[] = {
    {0, "pfile", "File"},
    {1, "pnew", "New"},
    {1, "popen", "Open"},
    {1, "psave", "Save"},
    {1, "psaveas", "Save as"},
    {1, "", ""},
    {1, "pprint", "Print"},
    {1, "ppnotes", "Print notes"},
    {1, "", ""},
    {1, "pexit", "Exit"},

    {0, "psetup", "Setup"},
    {1, "pcop", "COM Port"},
    {2, "pusb1", "USB1", C, X},
    {2, "pusb2", "USB2", C},
    {2, "pusb3", "USB3", C},
    {2, "pusb4", "USB4", C},
    {2, "pcom1", "COM1", C},
    {2, "pcom2", "COM2", C},
    {2, "pcom3", "COM3", C},
    {2, "pcom4", "COM4", C},
    {1, "psr", "Sample rate"},
    {2, "p5s1", "5/sec", C},
    {2, "p4s1", "4/sec", C},
    {2, "p3s1", "3/sec", C},
    {2, "p2s1", "2/sec", C, X},
    {2, "p1s1", "1/sec", C},
    {1, "pfilter", "Filters"},
    {2, "porder1", "Filter off", C},
    {2, "porder2", "2 order", C},
    {2, "porder3", "3 order", C},
    {2, "porder4", "4 order", C},
    {2, "porder5", "5 order", C},
    {2, "porder6", "6 order", C},
    {2, "porder7", "7 order", C},
    {2, "porder8", "8 order", C, X},
    {2, "porder9", "9 order", C},
    {2, "porder10", "10 order", C},
    {1, "psrs", "Recording Memory"},
    {2, "pr100", "100K", C, X},
    {2, "pr200", "200K", C},
    {2, "pr500", "500K", C},
    {2, "pr1m", "1M", C},
    {2, "pr2m", "2M", C},
    {2, "pr5m", "5M", C},

    {0, "ptcal", "Temp_Comp"},
    {1, "ptcmo", "Temperature compensation mode on", C},
    {1, "ptcmf", "Temperature compensation mode off", C, X},
    {1, "", ""},
    {1, "pspts", "Start point temperature setup"},
    {1, "pcss", "Conversion factor setup"},

    {0, "ptdiv", "Time/DIV"},
    {1, "pt1s", "1s", C},
    {1, "pt2s", "2s", C},
    {1, "pt5s", "5s", C},
    {1, "pt10s", "10s", C, X},
    {1, "pt20s", "20s", C},
    {1, "pt50s", "50s", C},
    {1, "pt100s", "100s", C},
    {1, "pt200s", "200s", C},
    {1, "pt500s", "500s", C},
    {1, "pt1000s", "1000s", C},

    {0, "ppnd", "pA_nM/DIV"},
    {1, "ppn10", "10", C},
    {1, "ppn20", "20", C},
    {1, "ppn50", "50", C},
    {1, "ppn100", "100", C},
    {1, "ppn200", "200", C, X},
    {1, "ppn500", "500", C},
    {1, "ppn1000", "1000", C},
    {1, "ppn2000", "2000", C},
    {1, "ppn5000", "5000", C},
    {1, "ppn10000", "10,000", C},
    {1, "ppn20000", "20,000", C},
    {1, "ppn50000", "50,000", C},
    {1, "ppn100000", "100,000", C},
    {1, "ppn200000", "200,000", C},
    {1, "ppn500000", "500,000", C},

    // No mark at design: start-up puts it on "10 C".
    {0, "ptempd", "Temp/DIV"},
    {1, "pt01", "0.1 C", C},
    {1, "pt02", "0.2 C", C},
    {1, "pt05", "0.5 C", C},
    {1, "pt1", "1 C", C},
    {1, "pt2", "2 C", C},
    {1, "pt5", "5 C", C},
    {1, "pt10", "10 C", C},
    {1, "pt12", "12 C", C},
    {1, "pt15", "15 C", C},
    {1, "pt20", "20 C", C},

    {0, "pedit", "Edit"},
    {1, "pcut", "Cut and Cut to Clipboard"},
    {1, "pcopy", "Copy and Copy to Clipboard"},
    {1, "pcwg", "Copy Wave Graph to Clipboard"},
    {1, "ppaste", "Paste"},
    {1, "pdelete", "Delete"},
    {1, "", ""},
    {1, "pcleara", "Delete all"},
    {1, "", ""},
    {1, "pundo", "Undo"},
    {1, "predo", "Redo"},

    {0, "pview", "View"},
    {1, "pspa", "Display in pA", C, X},
    {1, "psnm", "Display in nM", C},
    {1, "", ""},
    {1, "pnoteson", "Notes on", C},
    {1, "pnotesoff", "Notes off", C, X},
    {1, "pclock", "Clock time", C},
    {1, "", ""},
    {1, "pline", "Line width"},
    {2, "pl1", "1", C, X},
    {2, "pl2", "2", C},
    {2, "pl3", "3", C},
    {1, "pgrid", "Grid on/off"},
    {2, "pgon", "On", C, X},
    {2, "pgoff", "Off", C},
    {1, "ptloo", "Temperature line on/off"},
    {2, "ptlon", "On", C, X},
    {2, "ptloff", "Off", C},
    {1, "", ""},
    {1, "psdcolor", "System default color"},
    {1, "pcolor", "Chart backcolor"},
    {1, "pgcolor", "Grid color"},
    {1, "pcdcolor", "pA_nM line color"},
    {1, "ptlc", "Temp line color"},
    {1, "", ""},
    {1, "pfit", "Fit traces"},

    {0, "pcal", "Calculate"},
    {1, "pvalue", "Delta", C, X},
    {1, "pmax", "Maximum", C},
    {1, "pmin", "Minimum", C},
    {1, "paver", "Average", C},
    {1, "psample", "Sample", C},
    {1, "", ""},
    {1, "pinter", "Integral", C},
    {1, "pintset", "Integral setup"},

    {0, "phelp", "Help"},
    {1, "pcont", "Contents"},
    {1, "pabout", "About Orvo "},
};

// Alt+letter for each menu title: the letter the caption marks (shown underlined).
constexpr std::pair<std::string_view, const char*> kMenuMnemonics[] = {
    {"pfile", "&File"},     {"psetup", "&Setup"},   {"ptcal", "Temp_&Comp"},
    {"ptdiv", "T&ime/DIV"}, {"ppnd", "&pA_nM/DIV"}, {"ptempd", "Te&mp/DIV"},
    {"pedit", "&Edit"},     {"pview", "&View"},     {"pcal", "C&alculate"},
    {"phelp", "&Help"},
};

// The standard keys of the file and edit commands; an item does nothing until it is handled.
const std::pair<std::string_view, QKeySequence::StandardKey> kItemKeys[] = {
    {"pnew", QKeySequence::New},     {"popen", QKeySequence::Open},
    {"psave", QKeySequence::Save},   {"psaveas", QKeySequence::SaveAs},
    {"pprint", QKeySequence::Print}, {"pexit", QKeySequence::Quit},
    {"pcut", QKeySequence::Cut},     {"pcopy", QKeySequence::Copy},
    {"ppaste", QKeySequence::Paste}, {"pdelete", QKeySequence::Delete},
    {"pundo", QKeySequence::Undo},
};

// Keys of the items that have no standard key.
const std::pair<std::string_view, QKeyCombination> kOwnItemKeys[] = {
    {"pfit", Qt::CTRL | Qt::Key_F},
};

// A menu that draws the exclusive choices as radio items. Qt draws radio items only for actions
// in an exclusive action group, which would move the marks by itself; here the marks stay with
// the handlers and only the drawing changes.
class ChoiceMenu : public QMenu {
  public:
    using QMenu::QMenu;

  protected:
    void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
        QMenu::initStyleOption(option, action);
        if (action->isCheckable() && action->property("orvoRadio").toBool())
            option->checkType = QStyleOptionMenuItem::Exclusive;
    }
};

// Gives every item of a menu, and of its submenus, a mnemonic: the first letter or digit of a word
// of its caption that no other item of that menu uses yet, else any such character, else (a menu
// of more items than characters, such as COM1 to COM4 after USB1 to USB4) its first character
// again: pressing a key that several items share moves between them. The caption shown is
// unchanged except for the underline.
void assignMnemonics(QMenu* menu) {
    QString used;
    const auto pick = [&used](const QString& text, bool wordStartsOnly) -> qsizetype {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar ch = text[i];
            if (!ch.isLetterOrNumber() || used.contains(ch.toLower())) continue;
            if (wordStartsOnly && i > 0 && text[i - 1].isLetterOrNumber()) continue;
            return i;
        }
        return -1;
    };
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        QString text = action->text();
        if (text.contains('&')) continue;
        qsizetype at = pick(text, true);
        if (at < 0) at = pick(text, false);
        if (at < 0) {
            used.clear();
            at = pick(text, false);
        }
        if (at >= 0) {
            used += text[at].toLower();
            text.insert(at, '&');
            action->setText(text);
        }
        if (action->menu()) assignMnemonics(action->menu());
    }
}

// The status bar's state line: the whole text when there is room, otherwise as much as fits with
// an ellipsis (the tooltip and a wider window show the rest), never drawn over the scale texts.
class StateLineLabel : public QLabel {
  public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QStringLiteral("On\u2026")),
                QLabel::minimumSizeHint().height()};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = contentsRect();
        p.setPen(palette().color(foregroundRole()));
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
    }
};

// The status bar shares its width between the scale texts (or the pointer readout) on the left
// and the state line on the right: each keeps at least half when both are too long, and a text
// that does not fit ends in an ellipsis instead of running into the other.
class SharedStatusBar : public QStatusBar {
  public:
    explicit SharedStatusBar(QWidget* parent) : QStatusBar(parent) {
        connect(this, &QStatusBar::messageChanged, this, [this] { share(); });
    }
    void setStateLine(QLabel* label) {
        stateLine_ = label;
        addPermanentWidget(label);
        share();
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QStatusBar::resizeEvent(event);
        share();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOption frame;
        frame.initFrom(this);
        if (stateLine_ && stateLine_->isVisible()) {
            frame.rect = stateLine_->geometry();
            style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &p, stateLine_);
        }
        const QString message = currentMessage();
        if (message.isEmpty()) return;
        const QRect r = messageRect();
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(r, Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(message, Qt::ElideRight, r.width()));
    }

  private:
    QRect messageRect() const {
        int right = width() - 12;
        if (stateLine_ && stateLine_->isVisible()) right = std::min(right, stateLine_->x() - 8);
        return {6, 0, std::max(0, right - 6), height()};
    }
    void share() {
        if (!stateLine_) return;
        const int messageNeeds = fontMetrics().horizontalAdvance(currentMessage()) + 40;
        stateLine_->setMaximumWidth(std::max(width() / 2, width() - messageNeeds));
        setToolTip(messageRect().width() < fontMetrics().horizontalAdvance(currentMessage())
                       ? currentMessage()
                       : QString());
        update();
    }

    QLabel* stateLine_ = nullptr;
};

// Ctrl+Tab and Ctrl+Shift+Tab move the focus out of the notes box as Tab and Shift+Tab do.
class NotesTabKeys : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!(key->modifiers() & Qt::ControlModifier)) return false;
        if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
        // The same key without Ctrl, which the box (changing focus on Tab) passes on.
        QKeyEvent plain(QEvent::KeyPress, key->key(), key->modifiers() & Qt::ShiftModifier);
        QCoreApplication::sendEvent(watched, &plain);
        return true;
    }
};

QString titleCaption(std::string_view name, const QString& caption) {
    for (const auto& [item, text] : kMenuMnemonics)
        if (item == name) return QString::fromUtf8(text);
    return caption;
}

void buildMenuTree(WindowControls& c) {
    QMenuBar* bar = c.form->menuBar();
    QMenu* parents[3] = {nullptr, nullptr, nullptr};
    const std::size_t count = std::size(kMenuTree);
    for (std::size_t i = 0; i < count; ++i) {
        const MenuLine& line = kMenuTree[i];
        const QString caption = QString::fromUtf8(line.caption);
        const bool hasChildren = i + 1 < count && kMenuTree[i + 1].depth > line.depth;
        if (line.depth == 0) {
            QMenu* menu = new ChoiceMenu(titleCaption(line.name, caption), bar);
            bar->addMenu(menu);
            menu->setObjectName(line.name);
            menu->menuAction()->setObjectName(line.name);
            parents[1] = menu;
            c.menus.emplace(line.name, menu);
            c.items.emplace(line.name, menu->menuAction());
        } else if (line.name[0] == '\0') {
            parents[line.depth]->addSeparator();
        } else if (hasChildren) {
            QMenu* menu = new ChoiceMenu(caption, parents[line.depth]);
            parents[line.depth]->addMenu(menu);
            menu->setObjectName(line.name);
            menu->menuAction()->setObjectName(line.name);
            parents[line.depth + 1] = menu;
            c.menus.emplace(line.name, menu);
            c.items.emplace(line.name, menu->menuAction());
        } else {
            QAction* action = parents[line.depth]->addAction(caption);
            action->setObjectName(line.name);
            action->setCheckable(line.checkable);
            action->setChecked(line.checked);
            // Every checkable item is one choice of a group whose handlers keep exactly one mark
            // (Integral too: it takes the mark from Delta to Sample), so all are radio items.
            if (line.checkable) action->setProperty("orvoRadio", true);
            for (const auto& [item, key] : kItemKeys)
                if (item == line.name) action->setShortcut(key);
            for (const auto& [item, key] : kOwnItemKeys)
                if (item == line.name) action->setShortcut(QKeySequence(key));
            // Redo answers both keys people bring from other programs, whatever the desktop's
            // own standard is.
            if (std::string_view(line.name) == "predo")
                action->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
                                      QKeySequence(Qt::CTRL | Qt::Key_Y)});
            c.items.emplace(line.name, action);
        }
    }
    for (auto* title : bar->actions())
        if (title->menu()) assignMnemonics(title->menu());
}

struct ButtonLine {
    const char* name;
    const char* caption;  // empty: a picture button
    QStyle::StandardPixmap picture;
    const char* tooltip;
    bool enabled;
    double widthTwips;
};

const ButtonLine kButtons[] = {
    {"copen", "", QStyle::SP_DialogOpenButton, "Open file", true, 372},
    {"csave", "", QStyle::SP_DialogSaveButton, "Save file", true, 372},
    {"ccut", "", QStyle::SP_CustomBase, "Cut and Cut to Clipboard", true, 372},
    {"ccopy", "", QStyle::SP_CustomBase, "Copy and Copy to Clipboard", true, 372},
    {"cpaste", "", QStyle::SP_CustomBase, "Paste", true, 372},
    {"cdeleta", "", QStyle::SP_TrashIcon, "Delete", true, 372},
    {"cprint", "", QStyle::SP_CustomBase, "Print", true, 372},
    {"conoff", "On", QStyle::SP_CustomBase, "System on/off ", true, 600},
    {"crec", "Rec", QStyle::SP_CustomBase, "Start/stop recording  ", false, 600},
    {"cre", "exam", QStyle::SP_CustomBase, "Choose run-time exam mode/back to normal ", false, 600},
    {"czero", "Zero", QStyle::SP_CustomBase, "Zero input offset", false, 600},
    {"coz", "Off Z", QStyle::SP_CustomBase, "Turn off zero offset", false, 600},
    {"ccal", "Conv", QStyle::SP_CustomBase, "Conversion of pA to nM", false, 600},
    {"cmarker", "Mkr", QStyle::SP_CustomBase, "Marker", false, 600},
};

// Small pictures for the buttons that have no standard icon: drawn, so that the program needs no
// image files and looks the same under every style.
QIcon drawnIcon(std::string_view name) {
    // Drawn at the screen's pixel density, so that a scaled desktop shows them sharp.
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap(QSize(16, 16) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1.2));
    if (name == "ccut") {
        p.drawEllipse(QRectF(2, 10, 4, 4));
        p.drawEllipse(QRectF(10, 10, 4, 4));
        p.drawLine(QPointF(5, 10), QPointF(11, 2));
        p.drawLine(QPointF(11, 10), QPointF(5, 2));
    } else if (name == "ccopy") {
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2, 2, 8, 10));
        p.drawRect(QRectF(6, 5, 8, 10));
    } else if (name == "cpaste") {
        p.setBrush(QColor(200, 160, 90));
        p.drawRect(QRectF(2, 3, 10, 12));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(7, 7, 7, 8));
    } else if (name == "cprint") {
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4, 1, 8, 5));
        p.setBrush(Qt::lightGray);
        p.drawRect(QRectF(1, 6, 14, 6));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4, 10, 8, 5));
    }
    return QIcon(pixmap);
}

// Keys of the run buttons: On/Off, Rec/Stop, exam/norm and Mkr.
constexpr std::pair<std::string_view, int> kButtonKeys[] = {
    {"conoff", Qt::Key_F5}, {"crec", Qt::Key_F6}, {"cre", Qt::Key_F7}, {"cmarker", Qt::Key_F8}};

// A picture that looks plainly unavailable when its button is disabled: faded to a third, as
// some styles leave a drawn picture almost unchanged.
QIcon withDisabledLook(const QIcon& icon) {
    QIcon out;
    const QPixmap normal = icon.pixmap(16, 16);
    out.addPixmap(normal, QIcon::Normal);
    QPixmap faded(normal.size());
    faded.setDevicePixelRatio(normal.devicePixelRatio());
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(0.3);
    p.drawPixmap(0, 0, normal);
    p.end();
    out.addPixmap(faded, QIcon::Disabled);
    return out;
}

void buildButtons(WindowControls& c) {
    double left = 0;
    for (const ButtonLine& line : kButtons) {
        auto* button = new QPushButton(c.sp1);
        button->setObjectName(line.name);
        if (line.caption[0] != '\0') {
            button->setText(QString::fromUtf8(line.caption));
        } else if (line.picture != QStyle::SP_CustomBase) {
            button->setIcon(withDisabledLook(c.form->style()->standardIcon(line.picture)));
        } else {
            button->setIcon(withDisabledLook(drawnIcon(line.name)));
        }
        QString tooltip = QString::fromUtf8(line.tooltip);
        for (const auto& [name, key] : kButtonKeys) {
            if (name != line.name) continue;
            // The key belongs to the window, not to the button: a button's own key is replaced
            // by its caption's mnemonic (none) as soon as the caption changes, so F5 would work
            // for On but never for Off. The click is immediate, and a disabled button's key does
            // nothing, as with the mouse.
            auto* action = new QAction(c.form);
            action->setObjectName(QString::fromUtf8(line.name) + "Key");
            action->setShortcut(QKeySequence(key));
            action->setShortcutContext(Qt::WindowShortcut);
            QObject::connect(action, &QAction::triggered, button, [button] {
                if (button->isEnabled()) button->click();
            });
            c.form->addAction(action);
            // The key is named after the design text, which ends in a blank or gets one.
            if (!tooltip.endsWith(' ')) tooltip += ' ';
            tooltip += "(" + QKeySequence(key).toString(QKeySequence::NativeText) + ")";
        }
        button->setToolTip(tooltip);
        button->setEnabled(line.enabled);
        // Reached with Tab (Space presses it), but a click leaves the focus where it was, in
        // the notes box for one.
        button->setFocusPolicy(Qt::TabFocus);
        c.placeTwips(button, left, 0, line.widthTwips, 372);
        left += line.widthTwips;
        c.buttons.emplace(line.name, button);
    }
}

// Sets both colours of an area whose colours the recorder fixes, so that a desktop theme (a dark
// one above all) changes neither: a fixed foreground on a theme's background, or the reverse, can
// come out unreadable.
void fixColours(QWidget* widget, const QColor& back, const QColor& fore) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, back);
    palette.setColor(QPalette::WindowText, fore);
    widget->setPalette(palette);
}

QLabel* readoutLabel(WindowControls& c, const char* name, const char* caption, double pointSize,
                     const QColor& back) {
    auto* label = new QLabel(QString::fromUtf8(caption), c.sp2);
    label->setObjectName(name);
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(pointSize);
    label->setFont(font);
    fixColours(label, back, colorFromValue(16776960));  // cyan
    label->setAutoFillBackground(true);
    return label;
}

QLabel* plainLabel(QWidget* parent, const char* name, const char* caption) {
    auto* label = new QLabel(QString::fromUtf8(caption), parent);
    label->setObjectName(name);
    return label;
}

}  // namespace

void buildWindowControls(WindowControls& c) {
    // The chart's ticks are drawn in black and its value labels in the trace colours on the window
    // itself, so the window's own background is fixed too (the light grey of a classic window),
    // with black text for the labels that sit on it.
    c.formBackColor = kFormBackColor;
    fixColours(c.client, kFormBackColor, Qt::black);
    buildMenuTree(c);

    c.sp1 = new QWidget(c.client);
    c.sp1->setObjectName("sp1");
    c.placeTwips(c.sp1, 0, 0, 8772, 372);
    // The buttons carry pictures drawn in black: their faces are fixed light as well.
    {
        QPalette palette = c.sp1->palette();
        palette.setColor(QPalette::Button, kFormBackColor);
        palette.setColor(QPalette::ButtonText, Qt::black);
        c.sp1->setPalette(palette);
    }
    buildButtons(c);

    // The conversion panel sits on the button row, right of the buttons; hidden until "Conv".
    c.ct1 = new QLineEdit(c.sp1);
    c.ct1->setObjectName("ct1");
    c.placeTwips(c.ct1, 6800, 20, 700, 330);
    c.cl1 = plainLabel(c.sp1, "cl1", "pA = ");
    c.placeTwips(c.cl1, 7520, 20, 420, 330);
    c.ct2 = new QLineEdit(c.sp1);
    c.ct2->setObjectName("ct2");
    c.placeTwips(c.ct2, 7940, 20, 500, 330);
    c.cl2 = plainLabel(c.sp1, "cl2", "nM");
    c.placeTwips(c.cl2, 8460, 20, 300, 330);
    for (QWidget* w : {static_cast<QWidget*>(c.ct1), static_cast<QWidget*>(c.cl1),
                       static_cast<QWidget*>(c.ct2), static_cast<QWidget*>(c.cl2)})
        w->hide();

    c.sp2 = new QWidget(c.client);
    c.sp2->setObjectName("sp2");
    fixColours(c.sp2, Qt::black, colorFromValue(16776960));  // cyan on black, as the readouts
    c.sp2->setAutoFillBackground(true);
    c.placeTwips(c.sp2, 0, 480, 8532, 1332);
    c.t2 = readoutLabel(c, "t2", "+000'000.0 pA", 36, Qt::black);
    c.placeTwips(c.t2, 240, 240, 4932, 852);
    c.t1 = readoutLabel(c, "t1", "+000'000.0 nM", 22.5, Qt::black);
    c.placeTwips(c.t1, 5280, 720, 3135, 495);
    // The temperature's box was the theme's button-text colour, black under a light theme and
    // near white under a dark one (cyan on white): black, like the other readouts, under any.
    c.t4 = readoutLabel(c, "t4", "36.10 C", 18, Qt::black);
    c.placeTwips(c.t4, 5280, 240, 1332, 372);
    c.t3 = readoutLabel(c, "t3", "Zero on", 8, Qt::black);
    c.placeTwips(c.t3, 6720, 240, 1700, 220);
    c.t5 = readoutLabel(c, "t5", "Temp Comp mode on", 8, Qt::black);
    c.placeTwips(c.t5, 6720, 480, 1700, 220);
    // "Zero on" must be read at a glance: dark bold text on amber, not small cyan on black.
    {
        QFont font = c.t3->font();
        font.setBold(true);
        c.t3->setFont(font);
        c.t3->setAlignment(Qt::AlignCenter);
        fixColours(c.t3, QColor(255, 196, 0), Qt::black);
    }
    c.t3->hide();
    c.t5->hide();

    if (!c.p1) {
        // Until the chart module supplies its surface, a plain widget holds the chart's place.
        c.p1 = new QWidget(c.client);
        fixColours(c.p1, colorFromValue(12648447), Qt::black);  // light yellow
        c.p1->setAutoFillBackground(true);
    }
    c.p1->setObjectName("p1");
    c.placeTwips(c.p1, 30, 1950, 7812, 2772);

    c.nvs1 = new QScrollBar(Qt::Vertical, c.client);
    c.nvs1->setObjectName("nvs1");
    c.nvs1->setRange(-150, 50);
    c.nvs1->setPageStep(10);
    c.nvs1->setSingleStep(1);
    c.placeTwips(c.nvs1, 7920, 1920, 200, 2772);
    // The thumbs stand where the chart's window stands on the value scale, higher values at the
    // top as on the chart's own axis; positions and ranges stay as they are.
    c.nvs1->setInvertedAppearance(true);
    c.nvs2 = new QScrollBar(Qt::Vertical, c.client);
    c.nvs2->setObjectName("nvs2");
    c.nvs2->setRange(-50, 100);
    c.nvs2->setPageStep(5);
    c.nvs2->setSingleStep(1);
    c.nvs2->setValue(0);
    c.placeTwips(c.nvs2, 8160, 1920, 200, 2772);
    c.nvs2->setInvertedAppearance(true);
    c.nhs1 = new QScrollBar(Qt::Horizontal, c.client);
    c.nhs1->setObjectName("nhs1");
    c.nhs1->setRange(0, 32767);
    c.placeTwips(c.nhs1, 0, 4800, 7812, 230);

    c.nt1 = new QTextEdit(c.client);
    c.nt1->setObjectName("nt1");
    c.nt1->setAcceptRichText(false);
    // Tab leaves the notes box, as in a form, so the buttons can be reached from the keyboard
    // (Ctrl+Tab too, which Qt leaves to the box).
    c.nt1->setTabChangesFocus(true);
    c.nt1->installEventFilter(new NotesTabKeys(c.nt1));
    c.placeTwips(c.nt1, 30, 5160, 8892, 615);
    c.nt1->setPlainText("Notes:\n");
    guardNotesBox(*c.nt1);
    c.nt1->hide();

    auto* statusBar = new SharedStatusBar(c.form);
    c.form->setStatusBar(statusBar);
    c.st1 = statusBar;
    c.st1->setObjectName("st1");
    c.st1->setSizeGripEnabled(true);
    c.stateLine = new StateLineLabel(c.st1);
    c.stateLine->setObjectName("stateLine");
    c.stateLine->setToolTip("System state, port, recording time and samples");
    statusBar->setStateLine(c.stateLine);

    c.Timer1 = new QTimer(c.form);
    c.Timer1->setObjectName("Timer1");
    c.Timer1->setInterval(500);
    c.Timer2 = new QTimer(c.form);
    c.Timer2->setObjectName("Timer2");
    c.Timer2->setInterval(400);
    c.Timer3 = new QTimer(c.form);
    c.Timer3->setObjectName("Timer3");
    c.Timer3->setInterval(700);
}

}  // namespace orvo
