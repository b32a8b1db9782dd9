#include "platform/linux/startup_places.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/str_utils.h"
#include "platform/command_line.h"

namespace kv::platform {
namespace fs = std::filesystem;

std::optional<std::string> DesktopEntryExec(std::istream& in) {
  bool group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') group = line.rfind("[Desktop Entry]", 0) == 0;
    if (group && line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return std::nullopt;
}

std::vector<std::string> UnitExecStarts(std::istream& in) {
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::string command = line.substr(10);
    while (!command.empty() && std::strchr("@-:+!", command[0])) command.erase(0, 1);
    if (!command.empty()) out.push_back(std::move(command));
  }
  return out;
}

std::optional<std::string> CrontabCommand(const std::string& line, CrontabForm form) {
  std::istringstream words(line);
  std::string first;
  // A variable setting names itself before the first blank ("MAILTO=x").
  if (!(words >> first) || first[0] == '#' || line.find('=') < line.find(' ')) return std::nullopt;
  const bool system = form == CrontabForm::kSystem;
  const int skip = first[0] == '@' ? (system ? 2 : 1) : (system ? 6 : 5);
  std::istringstream again(line);
  std::string word;
  for (int i = 0; i < skip && again >> word; ++i) {
  }
  std::string command;
  std::getline(again >> std::ws, command);
  if (command.empty()) return std::nullopt;
  return command;
}

std::optional<std::string> RcLocalCommand(const std::string& line) {
  std::string t(Trim(line));
  if (t.empty() || t[0] == '#') return std::nullopt;
  return t;
}

namespace {

class LinuxStartupPlaces final : public StartupPlaces {
 public:
  LinuxStartupPlaces(fs::path root, EnvironmentLookup environment)
      : root_(std::move(root)), environment_(std::move(environment)) {}

  bool Available() const override { return true; }

  std::vector<StartupEntry> List() const override {
    std::vector<StartupEntry> out;
    const std::string home = Home();
    // XDG autostart entries: the user's configuration folder, then the
    // system's.
    const std::string config_home = Variable("XDG_CONFIG_HOME");
    std::vector<fs::path> xdg = {!config_home.empty() ? fs::path(config_home) : fs::path(home) / ".config"};
    const std::string config_dirs = Variable("XDG_CONFIG_DIRS");
    std::stringstream dirs(!config_dirs.empty() ? config_dirs : "/etc/xdg");
    for (std::string d; std::getline(dirs, d, ':');)
      if (!d.empty()) xdg.push_back(d);
    for (const auto& base : xdg)
      for (const auto& file : FilesIn(base / "autostart", ".desktop")) {
        std::ifstream in(Host(file));
        if (const auto command = DesktopEntryExec(in)) Add(out, StartupKind::kDesktopEntry, file, ProgramOf(*command));
      }
    // systemd units, the system's and the user's.
    std::vector<fs::path> seen;  // /lib is /usr/lib on most systems: each folder once
    for (const fs::path& dir : {fs::path("/etc/systemd/system"), fs::path("/usr/lib/systemd/system"),
                               fs::path("/lib/systemd/system"), fs::path("/etc/systemd/user"),
                               fs::path("/usr/lib/systemd/user"), fs::path(home) / ".config/systemd/user"}) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(Host(dir), ec);
      if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
      seen.push_back(real);
      for (const auto& file : FilesIn(dir, ".service")) {
        std::ifstream in(Host(file));
        for (const auto& command : UnitExecStarts(in)) Add(out, StartupKind::kSystemdUnit, file, ProgramOf(command));
      }
    }
    // Crontabs, the system's (with a user field) and the users'.
    auto cron = [&](const fs::path& file, CrontabForm form) {
      std::ifstream in(Host(file));
      for (std::string line; std::getline(in, line);)
        if (const auto command = CrontabCommand(line, form)) Add(out, StartupKind::kCrontab, file, ProgramOf(*command));
    };
    cron("/etc/crontab", CrontabForm::kSystem);
    for (const auto& file : FilesIn("/etc/cron.d", "")) cron(file, CrontabForm::kSystem);
    for (const auto& file : FilesIn("/var/spool/cron/crontabs", "")) cron(file, CrontabForm::kUser);
    // rc.local: a line that runs a shell names no program of its own.
    {
      const fs::path rc_local = "/etc/rc.local";
      std::ifstream in(Host(rc_local));
      for (std::string line; std::getline(in, line);) {
        const auto command = RcLocalCommand(line);
        if (!command) continue;
        const std::string program = ProgramOf(*command);
        if (program != "/bin/sh" && program != "/bin/bash") Add(out, StartupKind::kRcLocal, rc_local, program);
      }
    }
    return out;
  }

 private:
  // Where a path of the system is on this machine. On this machine itself
  // a relative path stays relative (to the working folder).
  fs::path Host(const fs::path& path) const { return root_ == "/" ? path : root_ / path.relative_path(); }

  // A variable's value; "" when it is unset or empty.
  std::string Variable(const std::string& name) const {
    const auto value = environment_ ? environment_(name) : std::nullopt;
    return value ? *value : "";
  }

  std::string Home() const {
    const std::string home = Variable("HOME");
    return !home.empty() ? home : "/root";
  }

  // The files of a folder (with `extension`, when one is given), by name.
  std::vector<fs::path> FilesIn(const fs::path& dir, const std::string& extension) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(Host(dir), ec), end; !ec && it != end; it.increment(ec))
      if (extension.empty() || it->path().extension() == extension) files.push_back(dir / it->path().filename());
    std::sort(files.begin(), files.end());
    return files;
  }

  // A program named by a command: an absolute path as it is, a bare name
  // looked up in PATH; "" when neither names one.
  std::string ProgramOf(const std::string& command) const {
    const std::string first = FirstCommandToken(command);
    if (first.empty()) return "";
    if (first[0] == '/') return first;
    if (first.find('/') != std::string::npos) return "";
    const auto path = environment_ ? environment_("PATH") : std::nullopt;
    std::stringstream dirs(path ? *path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (dir.empty()) continue;
      std::error_code ec;
      const fs::path candidate = fs::path(dir) / first;
      if (fs::is_regular_file(Host(candidate), ec)) return candidate.string();
    }
    return "";
  }

  static void Add(std::vector<StartupEntry>& out, StartupKind kind, const fs::path& file, const std::string& program) {
    if (!program.empty()) out.push_back({kind, file.string(), program});
  }

  const fs::path root_;
  const EnvironmentLookup environment_;
};

}  // namespace

std::unique_ptr<StartupPlaces> OpenLinuxStartupPlaces(fs::path root, EnvironmentLookup environment) {
  return std::make_unique<LinuxStartupPlaces>(std::move(root), std::move(environment));
}

}  // namespace kv::platform
