// TSettingsController: the settings model bound to its file, offered to the
// program, and the settings that live outside the file applied: the file
// manager's "scan with" switch and starting with the system (through the
// desktop integration), the error reporter's on/off state and its proxy.
//
// At creation: the model is read; Autorun is taken from the system (the
// entry decides, not the file); the context-menu switch is written with the
// model's value; the error reporter is switched as ReportStatistics says;
// the view is refreshed. The file is written when the controller ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/settings_model.h"
#include "platform/desktop_integration.h"

namespace kv {

class TSettingsController;

class ISettingsView {
 public:
  virtual ~ISettingsView() = default;
  virtual void SettingsRefresh() = 0;
  virtual void SettingsRegisterController(TSettingsController* controller) = 0;
};

// The address error reports go to: the update folder of the settings +
// "bind/error.php?p=1&v=" + the program's version.
std::string ErrorReportUrlFor(const TSettingsModel& settings);
// Switches the error reporter on with that address and the settings' proxy.
void EnableErrorReports(const TSettingsModel& settings);

class TSettingsController {
 public:
  // `program` is the running program's full path (the start entry runs it).
  TSettingsController(ISettingsView* view, std::filesystem::path config_file, platform::DesktopIntegration& desktop,
                      std::string program);

  const TSettingsModel& Model() const { return file_.Model(); }
  // A setting without side effects, by name (see TSettingsModel::Set).
  std::string Set(const std::string& name, const std::string& text);

  // The switch of the "scan with" item, read from the system.
  bool GetContextMenu() const;
  // Writes the switch, then the model; raises std::runtime_error when the
  // switch cannot be written.
  void SetContextMenu(bool on);
  // Whether the start entry exists (the model is not asked).
  bool GetAutorun() const;
  void SetAutorun(bool on);
  // Switches the error reporter with the update address's report path and
  // the proxy settings; then the model.
  void SetReportStatistics(bool on);
  void SetProxy(bool use, const std::string& server, const std::string& port, const std::string& user,
                const std::string& password);

  void RefreshView();
  // Writes the file now (as the end does); "" or why not.
  [[nodiscard]] std::string Save() { return file_.Save(); }
  // The error reports' address: the update address + "/bind/error.php?p=1&v=" + the version.
  std::string ErrorReportUrl() const;

 private:
  void ApplyReporter();

  ISettingsView* fView;
  SettingsFile file_;
  platform::DesktopIntegration& desktop_;
  std::string program_;
};

}  // namespace kv
