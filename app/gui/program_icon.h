// The program's icon, drawn once (a shield), for the window, the tray and
// the installed desktop entry's picture.
#pragma once

#include <QIcon>

namespace kv::gui {

QIcon ProgramIcon();

}  // namespace kv::gui
