/*
 * Builds a tray icon and its menu, whose entries launch the program file as a separate process,
 * switch its start at login or quit. Launches go through the replaceable Start function. The login
 * state is read from the desktop object whenever it is shown, so no copy of it is kept here that
 * could grow stale.
 */
#include "app/gui/tray_window.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSignalBlocker>
#include <QSystemTrayIcon>

#include "app/gui/program_icon.h"
#include "platform/desktop_integration.h"

namespace kv::gui {

TfrmTray::TfrmTray(QString program, platform::DesktopIntegration* desktop, QObject* parent)
    : QObject(parent), program_(std::move(program)), desktop_(desktop) {
  setObjectName("frmTray");
  Start = [](const QString& file, const QStringList& args) { return QProcess::startDetached(file, args); };
  menu_ = new QMenu;
  // Start is looked up at the click, so a function assigned after construction is used as well.
  acStartScanner = menu_->addAction("Start Scanner", this, [this] { Start(program_, {}); });
  acCheckForUpdates = menu_->addAction("Check for Updates", this, [this] { Start(program_, {"-update"}); });
  menu_->addSeparator();
  acStartWithWindows = menu_->addAction("Start with Windows");
  acStartWithWindows->setCheckable(true);
  acStartWithWindows->setEnabled(desktop_ != nullptr);
  // The mark shows what the system will do; read again each time the menu
  // opens, since the window's settings may have changed it meanwhile.
  auto show_start = [this] {
    // Without the blocker, setChecked would emit toggled, and merely showing the state would write
    // it back to the system.
    const QSignalBlocker quiet(acStartWithWindows);
    acStartWithWindows->setChecked(desktop_ && desktop_->StartsWithSystem());
  };
  show_start();
  connect(menu_, &QMenu::aboutToShow, this, show_start);
  connect(acStartWithWindows, &QAction::toggled, this, [this, show_start](bool on) {
    if (!desktop_) return;
    if (auto r = desktop_->SetStartWithSystem(on, program_.toStdString()); !r.ok)
      icon_->showMessage("Kelvo Sweeper", QString::fromStdString(r.error), QSystemTrayIcon::Warning);
    // Reading the state back returns the mark to what the system holds when the change failed.
    show_start();
  });
  menu_->addSeparator();
  acExit = menu_->addAction("Exit", qApp, &QApplication::quit);
  menu_->setDefaultAction(acStartScanner);
  icon_ = new QSystemTrayIcon(ProgramIcon(), this);
  icon_->setToolTip("Kelvo Sweeper");
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) acStartScanner->trigger();
  });
  icon_->show();
}

// The menu has no parent, and the icon does not take ownership of its context menu, so it is
// deleted here.
TfrmTray::~TfrmTray() { delete menu_; }

}  // namespace kv::gui
