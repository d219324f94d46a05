/*
 * Shows a local help page, or a not-found message, in its own window.
 */
#include "window/help_window.h"

#include <QFileInfo>
#include <QUrl>

namespace orvo {

HelpWindow::HelpWindow(QWidget* parent) : QTextBrowser(parent) {
    // Without this flag, a parent would embed the widget.
    setWindowFlag(Qt::Window);
    setWindowTitle("Orvo Help");
    setOpenExternalLinks(false);
    resize(640, 560);
}

void HelpWindow::showContents(const std::string& helpFile) {
    const QString path = QString::fromStdString(helpFile);
    if (QFileInfo::exists(path)) {
        setSource(QUrl::fromLocalFile(path));
    } else {
        setPlainText("The help file " + path + " cannot be found.");
    }
    show();
    // show() alone leaves an already visible window behind others.
    raise();
    activateWindow();
}

}  // namespace orvo
