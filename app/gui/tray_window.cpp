#include "app/gui/tray_window.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>

#include "app/gui/program_icon.h"

namespace kv::gui {

TfrmTray::TfrmTray(QString program, QObject* parent) : QObject(parent), program_(std::move(program)) {
  setObjectName("frmTray");
  Start = [](const QString& file, const QStringList& args) { return QProcess::startDetached(file, args); };
  menu_ = new QMenu;
  acStartScanner = menu_->addAction("Start Scanner", this, [this] { Start(program_, {}); });
  acCheckForUpdates = menu_->addAction("Check for Updates", this, [this] { Start(program_, {"-update"}); });
  menu_->addSeparator();
  acStartWithWindows = menu_->addAction("Start with Windows");
  acStartWithWindows->setCheckable(true);
  acStartWithWindows->setChecked(true);  // the mark alone; nothing is stored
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

TfrmTray::~TfrmTray() { delete menu_; }

}  // namespace kv::gui
