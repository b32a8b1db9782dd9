// The scan log: a text file per scan with the program's, database's and
// system's facts, the scan's kind, object count and duration, and the
// threats grouped by kind; and the controller that keeps the list of log
// files in the log folder.
//
// The file, each line ended by CR LF, in UTF-8 (the ANSI code page on Linux):
//   Kelvo Sweeper <version> BETA
//   <the maker's site>
//
//   Database version: <version>
//
//   <operating system>
//   Internet Explorer <version>
//   <user> :: <computer>
//
//   <start, in the user's date and time format>
//   <file name>
//
//   Scan type: Quick|Full|Flash|Custom|Param
//   Objects scanned: <n>
//   Time Elapsed: <duration>
//
// then a block per kind of threat that has any: its heading with the count,
// a line per threat, two empty lines. Names in the lines are escaped as in
// every text output (TextEscape: control characters and bytes that are not
// UTF-8 as "\n", "\xFF"...), so a line break in a name stays in its line. Kinds are matched exactly (a BHO is
// listed under BHO only); folders and damaged settings are not listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "remedy/threats.h"
#include "report/json_report.h"

namespace kv {

// The scan kinds' names, shared by the log, the report and the controller;
// "" for a number that is no kind.
std::string ScanKindName(uint8_t kind);

// What the log's header says that the log cannot know itself.
struct ScanLogFacts {
  std::string version_text;      // GetVersionText
  std::string database_version;  // the engine's, or "<initializing database...>"
  std::string operating_system;
  std::string ie_version;
  std::string user_name;
  std::string computer_name;
};

class TScanLog {
 public:
  // `facts` is asked when the file is written.
  explicit TScanLog(std::function<ScanLogFacts()> facts);

  // A new scan starts: its time is now, and no threats are listed.
  void Clear();
  void LogThreats(const std::vector<std::unique_ptr<TThreatBaseItem>>& threats);

  double DateTime() const { return fDateTime; }
  void SetDateTime(double date_time) { fDateTime = date_time; }
  int32_t ObjectScanned = 0;
  int64_t TimeElapsed = 0;  // seconds
  uint8_t ScanType = 184;

  // "kelvox-log-2015-03-18 (08-29-23).txt" for a scan started then.
  std::string FileName() const;
  // The file's text.
  std::string Text() const;
  // The JSON report of the log's threats (report/json_report.h), with the
  // newest database date for "upd".
  std::string AsJson(const JsonReportFacts& facts, double latest_db_version) const;
  // Writes the file (replacing one of that name, through a temporary file);
  // raises std::filesystem::filesystem_error when it cannot. With `open`,
  // hands the file to the opener afterwards (the desktop's "open").
  void SaveToFile(const std::filesystem::path& file, bool open) const;
  void SetOpener(std::function<void(const std::filesystem::path&)> opener) { opener_ = std::move(opener); }

 private:
  std::function<ScanLogFacts()> facts_;
  std::function<void(const std::filesystem::path&)> opener_;
  double fDateTime = 0;
  std::vector<const TThreatBaseItem*> fThreatList;  // not owned: the threat storage's
};

class TLogController;

class ILogView {
 public:
  virtual ~ILogView() = default;
  virtual void LogRefresh(const std::vector<std::filesystem::path>& logs) = 0;
  virtual void LogRegisterController(TLogController* controller) = 0;
};

class TLogController {
 public:
  // Registers with the view (which may be null) and reads the log folder.
  TLogController(ILogView* view, std::filesystem::path log_dir, std::function<ScanLogFacts()> facts);

  // Saves the current log into the log folder (Save of the scan end).
  void Save(bool open);
  // Adds the current log's file, or a file by its path, when it exists.
  void Add(const TScanLog& log);
  void Add(const std::filesystem::path& file);
  // Deletes the file when it exists; drops it from the list.
  void Delete(const std::filesystem::path& file);
  void DeleteAll();
  // Reads the log folder again: its ".txt" files (exactly that, in that
  // case), in the order the folder lists them.
  void RefreshView();
  size_t Count() const { return fLogList.size(); }
  const std::vector<std::filesystem::path>& List() const { return fLogList; }
  TScanLog& GetCurrentLog() { return fScanLog; }
  const std::filesystem::path& LogDir() const { return fPath; }

 private:
  void Changed();

  ILogView* fView;
  std::vector<std::filesystem::path> fLogList;
  std::filesystem::path fPath;
  TScanLog fScanLog;
};

}  // namespace kv
