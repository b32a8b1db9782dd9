#include "tools/kvscan/program_commands.h"

#include <cstdio>
#include <iostream>

#include "app/core/settings_model.h"
#include "lib/str_utils.h"
#include "tools/kvscan/console_text.h"

namespace kvscan {
namespace {

using kv::SameTextAscii;

constexpr int kOk = 0;
constexpr int kError = 2;

int Fail(const std::string& why) {
  std::fprintf(stderr, "kvscan: %s\n", TextEscape(why).c_str());
  return kError;
}

// The password is never shown: only whether one is kept.
std::string Shown(const kv::TSettingsModel& model, const std::string& name) {
  const std::string value = *model.Get(name);
  if (SameTextAscii(name, "Password")) return value.empty() ? "" : "(hidden)";
  return value;
}

}  // namespace

int RunSettings(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json) {
  if (words.empty() || (words[0] != "show" && words[0] != "set"))
    return Fail("settings: say show, or set NAME VALUE");
  if (words[0] == "show") {
    if (words.size() != 1) return Fail("settings show takes nothing more");
    kv::TSettingsModel model;
    const std::string problem = model.LoadFromFile(paths.ConfigFile);
    if (!problem.empty()) std::fprintf(stderr, "kvscan: %s\n", TextEscape(problem).c_str());
    Output out;
    if (json) {
      std::string j = "{";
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
  std::string value = words[2];
  if (value == "-") {
    if (!std::getline(std::cin, value) && !std::cin.eof()) return Fail("settings set: cannot read standard input");
    if (!value.empty() && value.back() == '\r') value.pop_back();
  } else if (SameTextAscii(name, "Password")) {
    // A password in the arguments is seen by every process lister and kept
    // in the shell's history.
    return Fail("settings set Password: give it on standard input (settings set Password -)");
  }
  kv::TSettingsFile settings(paths.ConfigFile);
  if (!settings.LoadProblem().empty())
    std::fprintf(stderr, "kvscan: %s\n", TextEscape(settings.LoadProblem()).c_str());
  if (std::string why = settings.Model().Set(name, value); !why.empty()) return Fail("settings set: " + why);
  settings.Changed();
  if (std::string why = settings.Save(); !why.empty()) return Fail("settings: cannot write " + why);
  return kOk;
}

}  // namespace kvscan
