// TProgram: the window's process from start to end. Creating it makes the
// window, starts the background load of the signature database, registers
// the removal logger and creates the controllers in their order (language,
// settings, updater, then the ones kvscan shares: log, ignore list, threat
// storage, quarantine, scanner, see ProgramServices), each given the window
// as its view. Destroying it ends the program: the
// removal logger goes, the controllers are released (the settings file is
// written), background threads get up to 5000 ms, and the program's own
// temporary folder (made fresh at the start, see ProgramTempDir) is deleted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/program_paths.h"
#include "platform/desktop_integration.h"
#include "platform/inspected_system.h"

namespace kv {
class TLanguageController;
class TSettingsController;
class BackgroundUpdater;
class TLogController;
class TIgnoreListController;
class TQuarantineController;
class TScannerController;
class ProgramServices;
}  // namespace kv

namespace kv::gui {

class QtMainThread;
class TfrmMain;

struct ProgramSetup {
  ProgramPaths paths;
  // The languages: installed with the program, then updated ones.
  std::vector<std::filesystem::path> language_folders;
  // Where the bundled database is copied from when DatabaseDir has none.
  std::filesystem::path bundled_database;
  platform::InspectedSystem* system = nullptr;
  platform::DesktopIntegration* desktop = nullptr;
  // The program file the start entry runs.
  std::string program_file;
};

class TProgram {
 public:
  explicit TProgram(ProgramSetup setup);
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // The first argument acted on: "-update" starts an update, "-flash" a
  // flash scan, "--" a scan of the paths after it (whatever their names),
  // anything else a scan of the command line's paths; before it, an update
  // when updates are automatic.
  void Start(const std::vector<std::string>& args);

  TfrmMain& Window() { return *window_; }
  QtMainThread& Main() { return *main_; }
  TScannerController& Scanner();
  TSettingsController& Settings() { return *settings_; }
  TLanguageController& Languages() { return *language_; }
  TQuarantineController& Quarantine();
  TIgnoreListController& IgnoreList();
  TLogController& Logs();
  BackgroundUpdater& Updater() { return *updater_; }
  // Why the program's folders or database could not be set up ("" when fine).
  const std::string& SetupProblem() const { return setup_problem_; }

 private:
  ProgramSetup setup_;
  std::string setup_problem_;
  std::unique_ptr<ProgramTempDir> temp_;  // sets setup_.paths.TempDir
  std::unique_ptr<QtMainThread> main_;
  std::unique_ptr<TfrmMain> window_;
  std::unique_ptr<TLanguageController> language_;
  std::unique_ptr<TSettingsController> settings_;
  std::unique_ptr<BackgroundUpdater> updater_;
  std::unique_ptr<ProgramServices> services_;
};

}  // namespace kv::gui
