// TfrmTray: the "-hide" process. Only a notification-area icon, whose menu
// starts the program's window ("Start Scanner", also the icon's double
// click), starts it with "-update" ("Check for Updates"), carries a check
// item "Start with Windows" that only toggles its mark, and ends the tray
// ("Exit"). It does its work by starting the program file again; the mark
// of "Start with Windows" is the start at login (the Autorun setting), read
// and set through the desktop it is given.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kv::platform {
class DesktopIntegration;
}

namespace kv::gui {

class TfrmTray final : public QObject {
  Q_OBJECT
 public:
  // `program` is the program file started by the menu; `desktop` (may be
  // null: the mark then stays off and disabled) holds the start at login.
  TfrmTray(QString program, platform::DesktopIntegration* desktop, QObject* parent = nullptr);
  ~TfrmTray() override;

  QMenu* Menu() const { return menu_; }
  QSystemTrayIcon* Icon() const { return icon_; }
  QAction *acStartScanner, *acCheckForUpdates, *acStartWithWindows, *acExit;
  // Starts the program with these arguments (detached); tests listen here.
  std::function<bool(const QString& program, const QStringList& args)> Start;

 private:
  QString program_;
  platform::DesktopIntegration* desktop_;
  QMenu* menu_;
  QSystemTrayIcon* icon_;
};

}  // namespace kv::gui
