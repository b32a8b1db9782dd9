/*
 * Renders the outcome of one scan as a text log or a JSON report, and keeps a list of log files in
 * step with a view. A scan fills the log in steps: Clear stamps the start, the public counters and
 * LogThreats supply the results, and then Text or AsJson reads them. The start time also
 * determines the file name, so saving and adding the same log meet at the same path. The
 * controller owns the current log and passes its whole file list to the view after a change.
 */
#include "report/scan_log.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <typeinfo>

#include "lib/date_time.h"
#include "lib/report_error.h"
#include "app/core/program_info.h"
#include "lib/file_utils.h"
#include "lib/str_utils.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

// The maker's site, the log's second line.
constexpr const char* kMakerSite = "www.kelvo-sweeper.example";

// A TDateTime's wall-clock fields.
std::tm Fields(double date_time) {
  const double secs = std::floor((date_time - kUnixEpochAsDateTime) * 86400.0 + 0.5);
  const std::time_t t = static_cast<std::time_t>(secs);
  return UtcFields(t);  // the value is local time already
}

// Compares the exact dynamic type, which a dynamic_cast wouldn't: an object of a derived class
// does not count as its base, so it can't land in two blocks.
template <typename T>
bool Is(const TThreatBaseItem* t) {
  return typeid(*t) == typeid(T);
}

std::string Format(const char* format, const std::vector<std::string>& args) {
  // The log's line formats hold only "%s" and "%d" (the latter given as
  // text already), each taking the next argument. Arguments are names
  // (files, keys, values, services, detections) that may hold anything:
  // escaped as every text output escapes them, so that one threat is one
  // line and no name can add lines of its own.
  std::string out;
  size_t next = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
      // Inserted text is not scanned again, so a %s inside a file name is not taken for a
      // placeholder. When the arguments run out, the placeholder simply vanishes.
      if (next < args.size()) out += TextEscape(args[next++]);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::string TScanLog::AsJson(const JsonReportFacts& facts, double latest_db_version) const {
  TJsonReportZarn report(facts);
  const std::string scantime = DurationToText(TimeElapsed), scankind = ScanKindName(ScanType),
                    upd = ReportUpdText(latest_db_version);
  for (const TThreatBaseItem* t : fThreatList) {
    // Caught per threat, so one that can't be described costs only its own entry. AddThreat
    // appends as its last step, which keeps the numbering of the others without gaps.
    try {
      report.AddThreat(t->DisplayFilePath(), t->VirusName, "", t->ClassName(),
                       {MakeEscapedPair("regpath", t->DisplayRegPath()), {"scantime", scantime},
                        {"scankind", scankind}, {"upd", upd}},
                       t->FileInfo(), false);
    } catch (const std::exception& e) {
      TReportError::Send(e, "-rep");
    }
  }
  return report.ToString();
}

std::string ScanKindName(uint8_t kind) {
  switch (kind) {
    case 180: return "Quick";
    case 181: return "Full";
    case 182: return "Flash";
    case 184: return "Custom";
    case 185: return "Param";
    default: return "";
  }
}

TScanLog::TScanLog(std::function<ScanLogFacts()> facts) : facts_(std::move(facts)) { Clear(); }

// The counters and the scan type keep their old values; whoever runs the scan has to set them
// anew.
void TScanLog::Clear() {
  fDateTime = NowLocalDateTime();
  fThreatList.clear();
}

void TScanLog::LogThreats(const std::vector<std::unique_ptr<TThreatBaseItem>>& threats) {
  // Appends, so a second call adds to the first. Clear has to run before the threats are
  // destroyed, or Text and AsJson would follow dangling pointers.
  for (const auto& t : threats) fThreatList.push_back(t.get());
}

std::string TScanLog::FileName() const {
  const std::tm tm = Fields(fDateTime);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, so 115 and 2 give 2015-03. Hyphens separate the
  // time because Windows forbids colons in file names.
  std::snprintf(buf, sizeof buf, "%s-%04u-%02u-%02u (%02u-%02u-%02u).txt", "kelvox-log",
                static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                static_cast<unsigned>(tm.tm_sec));
  return buf;
}

std::string TScanLog::Text() const {
  const ScanLogFacts f = facts_ ? facts_() : ScanLogFacts{};
  std::vector<std::string> lines;
  lines.push_back("Kelvo Sweeper " + f.version_text + " BETA");
  lines.push_back(kMakerSite);
  lines.push_back("");
  lines.push_back("Database version: " + f.database_version);
  lines.push_back("");
  lines.push_back(TextEscape(f.operating_system));
  lines.push_back("Internet Explorer " + TextEscape(f.ie_version));
  lines.push_back(TextEscape(f.user_name) + " :: " + TextEscape(f.computer_name));
  lines.push_back("");
  {
    // The user's date and time format (short date, a space, long time).
    const std::tm tm = Fields(fDateTime);
    char buf[128] = {};
#ifdef _WIN32
    // The C runtime's own "%x %X" (its locale is "C" unless set; the
    // program does not set one).
    std::strftime(buf, sizeof buf, "%x %X", &tm);
#else
    // Built once and kept for the life of the process. It serves only the call below and leaves
    // the global locale alone; it is null when the environment names a locale that isn't
    // installed.
    static const locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (user)
      ::strftime_l(buf, sizeof buf, "%x %X", &tm, user);
    else
      std::strftime(buf, sizeof buf, "%x %X", &tm);
#endif
    lines.push_back(buf);
  }
  lines.push_back(FileName());
  lines.push_back("");
  lines.push_back("Scan type: " + ScanKindName(ScanType));
  // Read as unsigned, a count that has passed 2147483647 still prints upwards: a stored
  // -2147483648 shows as 2147483648.
  lines.push_back("Objects scanned: " + std::to_string(static_cast<uint32_t>(ObjectScanned)));
  lines.push_back("Time Elapsed: " + DurationToText(TimeElapsed));
  lines.push_back("");

  // One kind of threat in the log. belongs must be asked before args, whose casts rely on it, and
  // args has to return its strings in the order and number of the placeholders in format.
  struct Block {
    const char* heading;
    bool (*belongs)(const TThreatBaseItem*);
    std::vector<std::string> (*args)(const TThreatBaseItem*);
    const char* format;
  };
  static const Block kBlocks[] = {
      {"Memory Processes detected: %d", Is<TThreatMemoryItem>,
       [](const TThreatBaseItem* t) {
         auto* m = static_cast<const TThreatMemoryItem*>(t);
         return std::vector<std::string>{m->VirusName, std::to_string(static_cast<int32_t>(m->PID)), m->FileName};
       },
       "%s [(PID:%d) %s]"},
      {"Registry Keys detected: %d", Is<TThreatRegKeyItem>,
       [](const TThreatBaseItem* t) { return std::vector<std::string>{t->VirusName, t->DisplayValue()}; }, "%s [%s]"},
      {"Registry Values detected: %d", Is<TThreatRegNameItem>,
       [](const TThreatBaseItem* t) {
         auto* n = static_cast<const TThreatRegNameItem*>(t);
         return std::vector<std::string>{n->VirusName, n->DisplayValue(), n->DisplayRegName()};
       },
       "%s [%s %s]"},
      {"ActiveX detected: %d", Is<TThreatActiveXItem>,
       [](const TThreatBaseItem* t) {
         auto* a = static_cast<const TThreatActiveXItem*>(t);
         return std::vector<std::string>{a->VirusName, a->GUID.ToString(), a->FileName};
       },
       "%s [%s %s]"},
      {"Service detected: %d", Is<TThreatServiceItem>,
       [](const TThreatBaseItem* t) {
         auto* s = static_cast<const TThreatServiceItem*>(t);
         return std::vector<std::string>{s->VirusName, s->Name, s->DisplayValue(), s->FileName};
       },
       "%s [%s %s %s]"},
      {"BHO detected: %d", Is<TThreatBHOItem>,
       [](const TThreatBaseItem* t) {
         auto* b = static_cast<const TThreatBHOItem*>(t);
         return std::vector<std::string>{b->VirusName, b->GUID.ToString(), b->FileName};
       },
       "%s [%s %s]"},
      {"LSP detected: %d", Is<TThreatLSPItem>,
       [](const TThreatBaseItem* t) { return std::vector<std::string>{t->VirusName, t->DisplayValue()}; }, "%s [%s]"},
      {"Files detected: %d", Is<TThreatFileItem>,
       [](const TThreatBaseItem* t) { return std::vector<std::string>{t->VirusName, t->DisplayValue()}; }, "%s [%s]"},
  };
  for (const auto& block : kBlocks) {
    std::vector<std::string> block_lines;
    // Lines are gathered first because the heading above them needs their number. A threat whose
    // exact type is not in the table is passed over.
    for (const TThreatBaseItem* t : fThreatList)
      if (block.belongs(t)) block_lines.push_back(Format(block.format, block.args(t)));
    if (block_lines.empty()) continue;
    lines.push_back(Format(block.heading, {std::to_string(block_lines.size())}));
    lines.insert(lines.end(), block_lines.begin(), block_lines.end());
    lines.push_back("");
    lines.push_back("");
  }
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

void TScanLog::SaveToFile(const fs::path& file, bool open) const {
  // The text is complete before the file is touched, and the opener is reached only if the write
  // did not throw.
  const std::string text = Text();
  WriteFileAtomically(file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (open && opener_) opener_(file);
}

// ---- the log folder ----

TLogController::TLogController(ILogView* view, fs::path log_dir, std::function<ScanLogFacts()> facts)
    : fView(view), fPath(std::move(log_dir)), fScanLog(std::move(facts)) {
  // The view gets its controller before the first LogRefresh arrives from RefreshView.
  if (fView) fView->LogRegisterController(this);
  RefreshView();
}

void TLogController::Save(bool open) { fScanLog.SaveToFile(fPath / fScanLog.FileName(), open); }

// Works out the path from the log's start time, so Save has to come first; Save itself does not
// extend the list.
void TLogController::Add(const TScanLog& log) { Add(fPath / log.FileName()); }

void TLogController::Add(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  fLogList.push_back(file);
  Changed();
}

void TLogController::Delete(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) fs::remove(file, ec);  // a failure is not reported
  // The comparison is by path text, so the file must be spelled as it is listed. The break is
  // needed because erase invalidates the iterator.
  for (auto it = fLogList.begin(); it != fLogList.end(); ++it)
    if (*it == file) {
      fLogList.erase(it);
      break;
    }
  Changed();
}

void TLogController::DeleteAll() {
  std::error_code ec;
  for (const auto& file : fLogList)
    if (fs::exists(file, ec)) fs::remove(file, ec);
  fLogList.clear();
  Changed();
}

void TLogController::RefreshView() {
  fLogList.clear();
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty range instead of an
  // exception, and the list stays empty.
  for (const auto& e : fs::directory_iterator(fPath, ec))
    if (e.path().extension() == ".txt") fLogList.push_back(e.path());
  Changed();
}

void TLogController::Changed() {
  if (fView) fView->LogRefresh(fLogList);
}

}  // namespace kv
