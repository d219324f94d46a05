// Creates the main window's controls with their design captions, check marks, tooltips, enabled
// states, fonts, colours and positions. No handler is connected here; MainWindow wires them.
#pragma once

#include "base/menu_groups.h"
#include "base/window_controls.h"

namespace orvo {

// Fills every control field, the menu tree and the command buttons of `controls`. `form` and
// `client` must be set already.
void buildWindowControls(WindowControls& controls);

}  // namespace orvo
