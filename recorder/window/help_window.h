// The help window: the recorder's own help pages, shown on F1 and Help, Contents.
#pragma once

#include <QTextBrowser>
#include <string>

namespace orvo {

class HelpWindow : public QTextBrowser {
  public:
    explicit HelpWindow(QWidget* parent = nullptr);

    // Shows the help file at its contents; a missing file is said so in the window itself.
    void showContents(const std::string& helpFile);
};

}  // namespace orvo
