/*
 * Carries out the settings, ignore-list, scan-log and quarantine commands of a console tool. A
 * handler gets the words after its command, loads the matching store from the given paths, does
 * one action and returns the exit status. Results go to standard output through an Output object,
 * whose Close has the last say on success; problems and warnings go to standard error. The numbers
 * that identify ignore entries and logs are positions worked out anew on each run, so they hold
 * only until that list changes.
 */
#include "tools/kvscan/program_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <iostream>

#include "app/core/settings_model.h"
#include "platform/desktop_integration.h"
#include "lib/file_stream.h"
#include "remedy/ignore_list.h"
#include "remedy/quarantine.h"
#include "lib/date_time.h"
#include <ctime>
#include "report/scan_log.h"
#include "lib/str_utils.h"
#include "tools/kvscan/console_text.h"
#include "update/manifest.h"

namespace kvscan {
namespace {

using kv::SameTextAscii;

constexpr int kOk = 0;
constexpr int kError = 2;

// Prints the reason and hands back kError, so a handler can report and leave in one statement. The
// whole message is escaped here, so callers pass words, paths and exception texts raw.
int Fail(const std::string& why) {
  std::fprintf(stderr, "kvscan: %s\n", TextEscape(why).c_str());
  return kError;
}

// The password is never shown: only whether one is kept; nor is one
// written into the update address.
std::string Shown(const kv::TSettingsModel& model, const std::string& name) {
  // Get's result is dereferenced unchecked, so the name must be one the model knows. The callers
  // take theirs from Names().
  const std::string value = *model.Get(name);
  if (SameTextAscii(name, "Password")) return value.empty() ? "" : "(hidden)";
  if (SameTextAscii(name, "UpdateUrl")) return kv::MaskUrlPassword(value);
  return value;
}

}  // namespace

// The show action only reads, into a model of its own. The set action goes through SettingsFile:
// change the model in memory, apply a desktop switch if it is one, then save. window_program
// matters only to those two switches.
int RunSettings(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json,
                const std::filesystem::path& window_program) {
  if (words.empty() || (words[0] != "show" && words[0] != "set"))
    return Fail("settings: say show, or set NAME VALUE");
  if (words[0] == "show") {
    if (words.size() != 1) return Fail("settings show takes nothing more");
    kv::TSettingsModel model;
    const std::string problem = model.LoadFromFile(paths.ConfigFile);
    // A load problem is only a warning here: whatever the model holds after it is still shown.
    if (!problem.empty()) std::fprintf(stderr, "kvscan: %s\n", TextEscape(problem).c_str());
    // Whether the program starts with the system is the desktop's to say:
    // the entry may have been removed by hand.
    model.Autorun = kv::platform::OpenThisDesktop()->StartsWithSystem();
    Output out;
    if (json) {
      std::string j = "{";
      // The string starts as "{", size 1, so the first pair gets no comma and later ones do:
      // {"A":"x","B":"y"}. Every value is written as a JSON string, switches and numbers included.
      for (const auto& name : kv::TSettingsModel::Names())
        j += (j.size() > 1 ? "," : "") + JsonQuote(name) + ":" + JsonQuote(Shown(model, name));
      out.Line(j + "}");
    } else {
      for (const auto& name : kv::TSettingsModel::Names()) out.Line(name + " = " + TextEscape(Shown(model, name)));
    }
    return out.Close() ? kOk : kError;
  }
  if (words.size() != 3) return Fail("settings set takes a name and a value");
  const std::string& name = words[1];
  // A copy, since "-" replaces it with a line from standard input.
  std::string value = words[2];
  if (value == "-") {
    // Only the first line is used. Reaching the end of input without reading anything also makes
    // getline fail, but that is accepted and gives an empty value, which is how a setting can be
    // cleared through a pipe.
    if (!std::getline(std::cin, value) && !std::cin.eof()) return Fail("settings set: cannot read standard input");
    // getline removes only the LF, so input ending in CR LF would leave a CR as part of the value:
    // "abc\r" becomes "abc".
    if (!value.empty() && value.back() == '\r') value.pop_back();
  } else if (SameTextAscii(name, "Password")) {
    // A password in the arguments is seen by every process lister and kept
    // in the shell's history.
    return Fail("settings set Password: give it on standard input (settings set Password -)");
  }
  kv::SettingsFile settings(paths.ConfigFile);
  if (!settings.LoadProblem().empty())
    std::fprintf(stderr, "kvscan: %s\n", TextEscape(settings.LoadProblem()).c_str());
  // Set changes the model in memory and answers with a reason when it refuses, so a bad name or
  // value ends the command before the desktop or the file is touched.
  if (std::string why = settings.Model().Set(name, value); !why.empty()) return Fail("settings set: " + why);
  // The two switches that live outside the file are applied to the desktop
  // first; the file follows only when that worked.
  if (SameTextAscii(name, "ContextMenu") || SameTextAscii(name, "Autorun")) {
    auto desktop = kv::platform::OpenThisDesktop();
    // The state is read back from the model after Set, so the desktop gets the switch as the model
    // understood the text, not the raw word.
    const kv::platform::Result applied =
        SameTextAscii(name, "Autorun")
            ? desktop->SetStartWithSystem(settings.Model().Autorun, window_program.string())
            : desktop->SetContextMenuShown(settings.Model().ContextMenu, window_program.string());
    if (!applied.ok) return Fail("settings set " + name + ": " + applied.error);
  }
  // Set worked on the model alone; the file object is told of the change before it is asked to
  // save.
  settings.Changed();
  if (std::string why = settings.Save(); !why.empty()) return Fail("settings: cannot write " + why);
  return kOk;
}

namespace {

// "HKLM\Software\X" as the list stores it: the root's full name, one
// backslash, the key.
std::optional<std::string> RegistryPath(const std::string& text) {
  // Without a backslash cut is npos, and substr then takes the whole text as the root, so a bare
  // "HKLM" is accepted.
  const size_t cut = text.find('\\');
  const auto root = kv::TIgnoreListController::RootName(text.substr(0, cut));
  if (!root) return std::nullopt;
  // The key keeps its leading backslash, and extra ones are dropped: from "HKLM\\\Software" the
  // part "\\\Software" shrinks to "\Software". Doubled backslashes further on are left alone.
  std::string key = cut == std::string::npos ? "" : text.substr(cut);
  while (key.size() > 1 && key[0] == '\\' && key[1] == '\\') key.erase(0, 1);
  // A bare root stands for its top key, written as the root's name and one backslash.
  if (key.empty()) key = "\\";
  return *root + key;
}

}  // namespace

// Nothing here saves explicitly: after Delete or AddEntry the handler asks the controller for
// SaveProblem, and an empty answer counts as written.
int RunIgnore(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json) {
  const char* usage = "ignore: say list, add --file PATH | --folder PATH | --key ROOT\\KEY | --value ROOT\\KEY NAME, "
                      "or remove N";
  if (words.empty()) return Fail(usage);
  kv::TIgnoreListController list(nullptr, paths.ExclusionsFile);
  if (!list.LoadProblem().empty()) std::fprintf(stderr, "kvscan: %s\n", TextEscape(list.LoadProblem()).c_str());
  if (words[0] == "list") {
    if (words.size() != 1) return Fail("ignore list takes nothing more");
    Output out;
    size_t n = 0;
    // The numbers count from 1 in GetList's order. The remove action passes N - 1 to Delete, so
    // both must go by the same order.
    for (const auto& item : list.GetList()) {
      ++n;
      if (json) {
        // One JSON object per line with no array around them, so an empty list prints nothing at
        // all in this mode.
        out.Line("{\"n\":" + std::to_string(n) + ",\"category\":" + std::to_string(static_cast<int>(item.Category())) +
                 ",\"category_name\":" + JsonQuote(kv::ThreatCategoryName(item.Category())) + ",\"value\":" +
                 JsonQuote(item.Value()) + ",\"value_ex\":" + JsonQuote(item.ValueEx()) + "}");
      } else {
        std::string line = std::to_string(n) + "  " + kv::ThreatCategoryName(item.Category()) + "  " + TextEscape(item.DisplayValue());
        if (item.Category() == kv::TThreatCategory::tcRegName) line += "  " + TextEscape(item.DisplayValueEx());
        out.Line(line);
      }
    }
    if (!json && n == 0) out.Line("The ignore list is empty.");
    return out.Close() ? kOk : kError;
  }
  if (words[0] == "remove") {
    if (words.size() != 2) return Fail("ignore remove takes the entry's number, as ignore list shows it");
    const auto n = kv::ParseDecimal32(words[1]);
    // The parse result is tested before it is dereferenced, and zero or negative numbers are
    // refused before the cast to an unsigned type. With 3 entries, 1 to 3 pass while 0 and 4 are
    // refused.
    if (!n || *n < 1 || static_cast<size_t>(*n) > list.Count())
      return Fail("ignore remove: no entry " + words[1] + " (the list holds " + std::to_string(list.Count()) + ")");
    list.Delete(static_cast<size_t>(*n - 1));
    if (!list.SaveProblem().empty()) return Fail("ignore: cannot write " + list.SaveProblem());
    return kOk;
  }
  if (words[0] != "add") return Fail(usage);
  bool added = false;
  // The word count is part of each match, so a missing or surplus word falls through to the usage
  // message.
  if (words.size() == 3 && (words[1] == "--file" || words[1] == "--folder")) {
    const auto category = words[1] == "--file" ? kv::TThreatCategory::tcFile : kv::TThreatCategory::tcFolder;
    added = list.AddEntry(category, words[2], "");  // the list makes it absolute and canonical
  } else if (words.size() == 3 && words[1] == "--key") {
    const auto key = RegistryPath(words[2]);
    if (!key) return Fail("ignore add --key: " + words[2] + " does not start with a registry root (HKLM, HKCU, HKCR, HKU...)");
    added = list.AddEntry(kv::TThreatCategory::tcRegKey, *key, "");
  } else if (words.size() == 4 && words[1] == "--value") {
    const auto key = RegistryPath(words[2]);
    if (!key) return Fail("ignore add --value: " + words[2] + " does not start with a registry root (HKLM, HKCU, HKCR, HKU...)");
    // RegistryPath may leave a backslash at the end: "HKLM\Software\X\" loses its last one here,
    // and a bare root becomes just the root's name.
    std::string k = *key;
    while (k.size() > 1 && k.back() == '\\') k.pop_back();  // values are matched by their key without a delimiter
    added = list.AddEntry(kv::TThreatCategory::tcRegName, k, words[3]);
  } else {
    return Fail(usage);
  }
  // A false from AddEntry is taken as a duplicate. The entry wanted is there already, so repeating
  // an add succeeds with a notice.
  if (!added) {
    std::fprintf(stderr, "kvscan: ignore add: already in the list\n");
    return kOk;
  }
  if (!list.SaveProblem().empty()) return Fail("ignore: cannot write " + list.SaveProblem());
  return kOk;
}

int RunLogs(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json) {
  if (words.empty()) return Fail("logs: say list, show N, delete N or path");
  kv::TLogController logs(nullptr, paths.LogDir, nullptr);
  // Listed by name: the names hold the scans' start times, so this is their order.
  std::vector<std::filesystem::path> list = logs.List();
  // Sorting has to come before any pick, since show and delete must count in the order that list
  // printed.
  std::sort(list.begin(), list.end());
  // Turns a number from the command line into a path, counting from 1: with 3 logs, "3" gives
  // list[2], and "0", "4" or a non-number gives false with out untouched.
  auto pick = [&](const std::string& n_text, std::filesystem::path& out) {
    const auto n = kv::ParseDecimal32(n_text);
    if (!n || *n < 1 || static_cast<size_t>(*n) > list.size()) return false;
    out = list[static_cast<size_t>(*n - 1)];
    return true;
  };
  Output out;
  if (words[0] == "path" && words.size() == 1) {
    out.Line(json ? "{\"path\":" + JsonQuote(paths.LogDir.string()) + "}" : TextEscape(paths.LogDir.string()));
  } else if (words[0] == "list" && words.size() == 1) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (json)
        out.Line("{\"n\":" + std::to_string(i + 1) + ",\"file\":" + JsonQuote(list[i].string()) + "}");
      else
        out.Line(std::to_string(i + 1) + "  " + TextEscape(list[i].filename().string()));
    }
    if (!json && list.empty()) out.Line("No scan logs.");
  } else if (words[0] == "show" && words.size() == 2) {
    std::filesystem::path file;
    if (!pick(words[1], file)) return Fail("logs show: no log " + words[1] + " (there are " + std::to_string(list.size()) + ")");
    // Declared outside the try because the text view further down points into this buffer.
    std::vector<uint8_t> bytes;
    try {
      kv::TFileStreamReadOnly in(file);
      // A folder or a FIFO in the log folder is no log (read, it would show
      // nothing, as if the log were empty).
      struct stat st {};
      // The check is made on the opened handle, not on the path, so it describes the very file
      // that is read next, even if the name is replaced meanwhile.
      if (::fstat(in.Handle(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail("logs show: " + file.filename().string() + ": not a regular file");
      bytes = in.ReadRest();
    } catch (const std::exception& e) {
      return Fail("logs show: " + std::string(e.what()));
    }
    // The log's lines (each ended by CR LF) as they are, what stands in
    // them escaped as every text output is: a log written before names were
    // escaped in it, or put there by hand, may hold anything, a line break
    // or a terminal's escape sequence in a name too.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Splits at CR LF only; a lone CR or LF stays inside its piece and goes through TextEscape.
    // For "a\r\nb" the first round writes "a" with its CR LF and moves at from 0 to 3, the second
    // finds no more ends and writes "b". An empty log skips the loop.
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      if (end == std::string_view::npos) {
        out.Line(TextEscape(text.substr(at)));
        break;
      }
      // The line end is added after escaping and written with Raw, so it comes out as the log has
      // it.
      out.Raw(TextEscape(text.substr(at, end - at)) + "\r\n");
      at = end + 2;
    }
  } else if (words[0] == "delete" && words.size() == 2) {
    std::filesystem::path file;
    if (!pick(words[1], file)) return Fail("logs delete: no log " + words[1] + " (there are " + std::to_string(list.size()) + ")");
    logs.Delete(file);
    std::error_code ec;
    // Delete's outcome is judged by whether the file is still there. The error_code form keeps
    // exists from throwing.
    if (std::filesystem::exists(file, ec)) return Fail("logs delete: cannot delete " + file.string());
  } else {
    return Fail("logs: say list, show N, delete N or path");
  }
  return out.Close() ? kOk : kError;
}

}  // namespace kvscan

namespace kvscan {
namespace {

// A record's local date and time as "YYYY-MM-DD HH:MM:SS".
std::string DateText(double when) {
  // The record's time is a count of days with a fraction. One and a half days past the epoch value
  // gives 129600 seconds, shown as 1970-01-02 12:00:00.
  const double seconds = (when - kv::kUnixEpochAsDateTime) * 86400.0;
  // The cast cuts toward zero, so half a second is added away from zero first. Day fractions are
  // inexact, and 59.9999 seconds would otherwise show as 59 instead of 60.
  const auto t = static_cast<std::time_t>(seconds + (seconds >= 0 ? 0.5 : -0.5));
  const std::tm tm = kv::UtcFields(t);  // the value is local time already
  char text[32];
  // A real date has a day of at least 1, so 0 marks fields that could not be filled in. strftime
  // returns 0 when it wrote nothing usable.
  if (tm.tm_mday == 0 || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm)) return "?";
  return text;
}

}  // namespace

// Restore and delete work in two passes: every record is looked up first, then acted on. One
// mistyped GUID therefore stops the command before anything has changed.
int RunQuarantine(const kv::ProgramPaths& paths, kv::platform::InspectedSystem& system,
                  const std::vector<std::string>& words, bool json) {
  const char* usage = "quarantine: say list, restore GUID...|--all, or delete GUID...|--all";
  if (words.empty()) return Fail(usage);
  kv::TQuarantineModel model(nullptr, paths.QuarantineDir, system);
  kv::TQuarantineController quarantine(model, nullptr);
  if (words[0] == "list") {
    if (words.size() != 1) return Fail("quarantine list takes nothing more");
    Output out;
    if (model.Count() == 0 && !json) out.Line("The quarantine is empty.");
    for (const auto& item : model.Items()) {
      const std::string category = kv::ThreatCategoryName(item->Category);
      if (json) {
        out.Line("{\"id\":" + JsonQuote(item->ID.ToString()) + ",\"date\":" + JsonQuote(DateText(item->DateTime)) +
                 ",\"category\":" + std::to_string(static_cast<int>(item->Category)) +
                 ",\"category_name\":" + JsonQuote(category) +
                 ",\"threat_category\":" + std::to_string(static_cast<int>(item->ThreatCategory)) +
                 ",\"value\":" + JsonQuote(item->GetDisplayValue()) + ",\"name\":" + JsonQuote(item->Vendor) +
                 ",\"damaged\":" + JsonQuote(item->Damage) + "}");
      } else {
        out.Line(item->ID.ToString() + "  " + DateText(item->DateTime) + "  " + category + "  " +
                 TextEscape(item->GetDisplayValue()) + "  " + TextEscape(item->Vendor));
        if (!item->Damage.empty()) out.Line("  damaged: " + TextEscape(item->Damage));
      }
    }
    return out.Close() ? kOk : kError;
  }
  if (words[0] != "restore" && words[0] != "delete") return Fail(usage);
  const bool restore = words[0] == "restore";
  // These pointers are borrowed from the model, which owns the records. They are gathered
  // beforehand so that the action loop does not walk Items() while records are being removed.
  std::vector<const kv::TQuarantineItem*> chosen;
  if (words.size() == 2 && words[1] == "--all") {
    for (const auto& item : model.Items()) chosen.push_back(item.get());
  } else {
    if (words.size() < 2) return Fail(words[0] + " needs the GUIDs of records (as list shows them), or --all");
    for (size_t i = 1; i < words.size(); ++i) {
      const auto id = kv::TGUID::FromString(words[i]);
      if (!id) return Fail(words[0] + ": " + words[i] + " is not a GUID");
      const kv::TQuarantineItem* item = model.Find(*id);
      if (!item) return Fail(words[0] + ": no record " + id->ToString());
      // A GUID given twice is taken once; otherwise the second round would use a record already
      // restored or deleted.
      if (std::find(chosen.begin(), chosen.end(), item) == chosen.end()) chosen.push_back(item);
    }
  }
  int status = kOk;
  Output out;
  for (const kv::TQuarantineItem* item : chosen) {
    // Both texts are copied before the action, because the record may no longer exist when the
    // message is printed.
    const std::string id = item->ID.ToString(), shown = item->GetDisplayValue();
    if (!restore) {
      quarantine.Delete(item);
      out.Line("Deleted: " + id + "  " + TextEscape(shown));
      continue;
    }
    // Damaged records are skipped only under --all, and the skip makes the final status an error.
    // One named by its GUID is still handed to Restore, and delete never looks at damage.
    if (!item->Damage.empty() && words[1] == "--all") {
      std::fprintf(stderr, "kvscan: %s: damaged, not restored: %s\n", id.c_str(), TextEscape(item->Damage).c_str());
      status = kError;
      continue;
    }
    try {
      // Failures arrive as exceptions and are caught per record, so the remaining ones are still
      // tried. A returned note goes under the success line and leaves the status alone.
      const std::string note = quarantine.Restore(item);
      out.Line("Restored: " + id + "  " + TextEscape(shown));
      if (!note.empty()) out.Line("  " + TextEscape(note));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kvscan: %s: not restored: %s\n", id.c_str(), TextEscape(e.what()).c_str());
      status = kError;
    }
  }
  // One failed record is enough for kError here, even if the others were restored.
  return out.Close() ? status : kError;
}

}  // namespace kvscan
