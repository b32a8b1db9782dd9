// kvscan update: brings the signature databases (and language files) up to
// date from the update server of the settings (UpdateUrl, proxy,
// credentials), or the one given with --server. Prints the database versions
// before and after, a progress line while downloading (standard error), and
// what was installed; exit 0 updated, up to date or nothing installed, 1
// failed (the installed database still works), 2 bad arguments or no usable
// program folders.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "app/core/program_paths.h"

namespace kvscan {

struct UpdateRequest {
  kv::ProgramPaths paths;
  std::filesystem::path database_dir;
  std::string server;  // instead of the setting UpdateUrl, for this run
  bool json = false;
  const std::atomic<bool>* stop = nullptr;  // set by Ctrl-C
  // With the setting ReportStatistics on: the usage statistics go out after
  // the check, as the window's update does.
  bool allow_reports = false;
  // Installs a database older than the installed one.
  bool allow_downgrade = false;
  // The download floor: fewer bytes a second than this, over the window,
  // end the update (0: no floor).
  long min_rate_bytes_per_s = 1024;
  long min_rate_window_s = 60;
};

int RunUpdate(const UpdateRequest& request);

}  // namespace kvscan
