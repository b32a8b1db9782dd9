/*
 * Keeps the settings model, the desktop integration and the error reporter in step. The
 * context-menu and autorun setters write to the system first and touch the model only when that
 * worked, while the reporter is switched from values already stored in the model. The constructor
 * runs some of the same setters to apply what the file held. The view may be null.
 */
#include "app/core/settings_controller.h"

#include <stdexcept>

#include "app/core/network_settings.h"
#include "app/core/program_info.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"

namespace kv {

TSettingsController::TSettingsController(ISettingsView* view, std::filesystem::path config_file,
                                         platform::DesktopIntegration& desktop, std::string program)
    : fView(view), file_(std::move(config_file)), desktop_(desktop), program_(std::move(program)) {
  if (fView) fView->SettingsRegisterController(this);
  file_.Model().Autorun = GetAutorun();         // the system decides
  // The model's own value is passed, so the setter finds no difference and does not call
  // Changed(). A switch that cannot be written ends the constructor with std::runtime_error.
  SetContextMenu(file_.Model().ContextMenu);    // written at every start
  SetReportStatistics(file_.Model().ReportStatistics);
  RefreshView();
}

std::string TSettingsController::Set(const std::string& name, const std::string& text) {
  std::string why = file_.Model().Set(name, text);
  // Refused text left the model as it was, so only accepted text counts as a change.
  if (why.empty()) file_.Changed();
  return why;
}

bool TSettingsController::GetContextMenu() const { return desktop_.ContextMenuShown(); }

void TSettingsController::SetContextMenu(bool on) {
  if (auto r = desktop_.SetContextMenuShown(on, program_); !r.ok) throw std::runtime_error(r.error);
  // The comparison has to come before the assignment, or it would find no difference.
  if (file_.Model().ContextMenu != on) file_.Changed();
  file_.Model().ContextMenu = on;
}

bool TSettingsController::GetAutorun() const { return desktop_.StartsWithSystem(); }

void TSettingsController::SetAutorun(bool on) {
  // Throws before the model is touched, so a failed write leaves Autorun at its old value.
  if (auto r = desktop_.SetStartWithSystem(on, program_); !r.ok) throw std::runtime_error(r.error);
  if (file_.Model().Autorun != on) file_.Changed();
  file_.Model().Autorun = on;
}

std::string ErrorReportUrlFor(const TSettingsModel& m) {
  return UpdateDirFor(m) + "bind/error.php?p=1&v=" + GetVersionText();
}

void EnableErrorReports(const TSettingsModel& m) {
  TReportError::Enable(ErrorReportUrlFor(m), m.UseProxyServer, m.ProxyServer, m.ProxyPort, m.Username, m.Password);
}

std::string TSettingsController::ErrorReportUrl() const { return ErrorReportUrlFor(file_.Model()); }

// Takes everything from the model, so callers store their new values before calling it.
void TSettingsController::ApplyReporter() {
  const TSettingsModel& m = file_.Model();
  if (m.ReportStatistics)
    EnableErrorReports(m);
  else
    TReportError::Disable();
}

void TSettingsController::SetReportStatistics(bool on) {
  if (file_.Model().ReportStatistics != on) file_.Changed();
  file_.Model().ReportStatistics = on;
  ApplyReporter();
}

void TSettingsController::SetProxy(bool use, const std::string& server, const std::string& port,
                                   const std::string& user, const std::string& password) {
  TSettingsModel& m = file_.Model();
  m.UseProxyServer = use;
  m.ProxyServer = server;
  m.ProxyPort = port;
  m.Username = user;
  m.Password = password;
  file_.Changed();
  // Enabling again hands the reporter the new proxy. While reports are off the values just wait in
  // the model, where the next SetReportStatistics(true) finds them.
  if (m.ReportStatistics) ApplyReporter();
}

void TSettingsController::RefreshView() {
  if (fView) fView->SettingsRefresh();
}

}  // namespace kv
