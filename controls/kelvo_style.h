// The "Kelvo" look of the main window: Qt's Fusion style with the program's
// colours, applied once to the application.
#pragma once

class QApplication;

namespace kv::controls {

void ApplyKelvoStyle(QApplication& app);

}  // namespace kv::controls
