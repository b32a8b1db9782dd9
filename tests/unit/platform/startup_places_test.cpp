// The start-up places of a Linux system: each file kind's parser on a table
// of cases, then a whole system below a root folder the test builds.
#include "platform/linux/startup_places.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/offline/offline_windows.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace fs = std::filesystem;
namespace pf = kv::platform;
using pf::CrontabForm;
using pf::StartupKind;

namespace {

// Stands for "no command" in the tables below. It is distinct from an empty string: a desktop
// entry with `Exec=` gives "", one with no usable key gives kNone.
const std::optional<std::string> kNone;

// The parser has to follow group headers, since the same key counts in one group and not in
// another. Cases put the foreign Exec before the entry's group, after it and above any header, so
// neither "first Exec in the file" nor "last one" would pass.
TEST(StartupParsers, DesktopEntryExecIsTheFirstExecOfItsGroup) {
  struct Case {
    const char* text;
    std::optional<std::string> exec;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/a --tray\n", "/usr/bin/a --tray"},
      {"[Desktop Entry]\nExec=/usr/bin/first\nExec=/usr/bin/second\n", "/usr/bin/first"},
      // An action's Exec is not the entry's; the entry's group may come later.
      {"[Desktop Action New]\nExec=/usr/bin/action\n[Desktop Entry]\nExec=/usr/bin/a\n", "/usr/bin/a"},
      {"[Desktop Entry]\nName=A\n[Desktop Action New]\nExec=/usr/bin/action\n", kNone},
      {"Exec=/usr/bin/outside\n[Desktop Entry]\nName=A\n", kNone},
      // Keys are whole: TryExec is another key, an indented line no key.
      {"[Desktop Entry]\nTryExec=/usr/bin/try\n Exec=/usr/bin/indented\n", kNone},
      {"[Desktop Entry]\nExec=\n", ""},
      {"", kNone},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    // The table has no case names, so the input text itself is printed on a failure.
    EXPECT_EQ(pf::DesktopEntryExec(in), c.exec) << c.text;
  }
}

// The result is a list because a unit may start several commands, and the comparison covers their
// order. Unlike the desktop parser, this one does not look at groups: an ExecStart with no header
// above it counts, and so does one under [Install].
TEST(StartupParsers, UnitExecStartsWithoutTheirPrefixes) {
  struct Case {
    const char* text;
    std::vector<std::string> commands;
  };
  // Prefix characters are stripped as a run, whatever their mix: "-@/usr/bin/d d-name" loses "-@"
  // and "+:!!/usr/bin/e" loses four characters. The arguments stay as written. A line that is
  // empty once stripped, such as "ExecStart=-", adds no element, not even an empty string.
  const Case cases[] = {
      {"[Service]\nExecStart=/usr/bin/d --flag\n", {"/usr/bin/d --flag"}},
      {"ExecStart=-@/usr/bin/d d-name\nExecStart=+:!!/usr/bin/e\n", {"/usr/bin/d d-name", "/usr/bin/e"}},
      // Other Exec keys, a comment, and lines left empty are passed by.
      {"ExecStartPre=/bin/pre\nExecStop=/bin/stop\n#ExecStart=/bin/off\nExecStart=\nExecStart=-\n", {}},
      {"ExecStart=/bin/one\n[Install]\nExecStart=/bin/two\n", {"/bin/one", "/bin/two"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(pf::UnitExecStarts(in), c.commands) << c.text;
  }
}

TEST(StartupParsers, CrontabCommandFollowsTheSchedule) {
  struct Case {
    const char* line;
    CrontabForm form;
    std::optional<std::string> command;
  };
  // A '=' before the first blank makes the line a variable, which is why "SHELL=/bin/sh -e" gives
  // nothing although it has a blank later on. A schedule that ends before its command, such as "0
  // 0 * * * root" in the system form, gives no command rather than an empty one.
  const Case cases[] = {
      {"*/5 * * * * root /usr/bin/job --x", CrontabForm::kSystem, "/usr/bin/job --x"},
      {"*/5 * * * * /usr/bin/job --x", CrontabForm::kUser, "/usr/bin/job --x"},
      // The user's form read as the system's: the program is taken for the user.
      {"*/5 * * * * /usr/bin/job --x", CrontabForm::kSystem, "--x"},
      {"@reboot root /usr/local/bin/start", CrontabForm::kSystem, "/usr/local/bin/start"},
      {"@reboot /home/ann/run.sh arg", CrontabForm::kUser, "/home/ann/run.sh arg"},
      {"0 0\t* * *\troot\t/usr/bin/tabbed", CrontabForm::kSystem, "/usr/bin/tabbed"},
      // A '=' after the first blank belongs to the command.
      {"0 * * * * root env A=1 /bin/x", CrontabForm::kSystem, "env A=1 /bin/x"},
      {"MAILTO=root", CrontabForm::kSystem, kNone},
      {"PATH=/usr/bin:/bin", CrontabForm::kUser, kNone},
      {"SHELL=/bin/sh -e", CrontabForm::kSystem, kNone},
      {"# 0 * * * * root /bin/x", CrontabForm::kSystem, kNone},
      {"#0 * * * * /bin/x", CrontabForm::kUser, kNone},
      {"0 0 * * * root", CrontabForm::kSystem, kNone},
      {"@daily", CrontabForm::kUser, kNone},
      {"", CrontabForm::kSystem, kNone},
      {"   ", CrontabForm::kUser, kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pf::CrontabCommand(c.line, c.form), c.command)
        << c.line << (c.form == CrontabForm::kSystem ? " (system)" : " (user)");
}

// Blanks are trimmed before the test for '#', so an indented note is still a comment. "exit 0" is
// returned like any other line: this parser does not judge whether a line starts a program, that
// happens when the places are listed.
TEST(StartupParsers, RcLocalCommandIsTheTrimmedLine) {
  struct Case {
    const char* line;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"  /usr/local/bin/up --now \r", "/usr/local/bin/up --now"},
      {"exit 0", "exit 0"},
      {"#!/bin/sh -e", kNone},
      {"\t# a note", kNone},
      {"", kNone},
      {" \t ", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::RcLocalCommand(c.line), c.command) << c.line;
}

// A Linux file system below a test's folder.
class LinuxRoot {
 public:
  // Paths are given without a leading slash, because std::filesystem drops the left side when the
  // right side of a join is absolute. The parent folders are made first, so a test names just its
  // files.
  void Write(const std::string& path, const std::string& text) const {
    fs::create_directories((root_ / path).parent_path());
    kvtest::WriteFile(root_ / path, text);
  }
  void Folder(const std::string& path) const { fs::create_directories(root_ / path); }
  const fs::path& path() const { return root_.path(); }

 private:
  kvtest::TempDir root_;
};

// The lookup owns its map, so it can outlive the call that made it, and the tests do not depend on
// the variables of the machine they run on. A name not in the map gives nullopt and a name set to
// "" gives "", which lets a test tell unset from empty.
pf::EnvironmentLookup Environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// Each entry as "kind entry -> program".
std::vector<std::string> Rows(const pf::StartupPlaces& places) {
  std::vector<std::string> out;
  // Order and repeats are kept as List gives them, so comparing the rows also checks the order of
  // the places and that nothing is listed twice.
  for (const auto& e : places.List()) {
    // The last branch takes whatever is not one of the three kinds named, so a new StartupKind
    // needs its own branch here or its rows would read "rc.local".
    const char* kind = e.kind == StartupKind::kDesktopEntry  ? "desktop"
                       : e.kind == StartupKind::kSystemdUnit ? "unit"
                       : e.kind == StartupKind::kCrontab     ? "cron"
                                                             : "rc.local";
    out.push_back(std::string(kind) + " " + e.entry + " -> " + e.program);
  }
  return out;
}

}  // namespace

// Files are written out of order on purpose of the check: b.desktop comes before a.desktop here,
// and the rows expect name order within a folder. Rows name paths as the inspected system sees
// them, without the temporary folder in front.
TEST(LinuxStartupPlaces, EveryPlaceBelowTheRootInItsOrder) {
  LinuxRoot root;
  // Programs that bare names find: "tool" is a folder in the first PATH
  // folder, a program in the second.
  root.Folder("usr/local/bin/tool");
  root.Write("usr/bin/tool", "#!/bin/sh\n");
  root.Write("home/ann/.config/autostart/b.desktop", "[Desktop Entry]\nExec=tool --tray\n");
  // The quotes keep the blank inside the program's path, and "%U" is dropped with the arguments.
  // This program is not created below the root, yet its row is expected: a full path is listed as
  // it stands, while a bare name must be found in PATH.
  root.Write("home/ann/.config/autostart/a.desktop", "[Desktop Entry]\nExec=\"/opt/A App/a\" %U\n");
  root.Write("home/ann/.config/autostart/missing.desktop", "[Desktop Entry]\nExec=nosuchprogram\n");
  // The text is a valid entry, so nothing but the file's suffix can keep it out. The same goes for
  // y.timer below.
  root.Write("home/ann/.config/autostart/notes.txt", "[Desktop Entry]\nExec=/usr/bin/notes\n");
  root.Write("etc/xdg/autostart/site.desktop", "[Desktop Entry]\nExec=/usr/bin/site\n");
  // One unit with two commands gives two rows with the same entry path.
  root.Write("etc/systemd/system/x.service", "[Service]\nExecStart=-/usr/sbin/xd\nExecStart=/usr/sbin/xd2 -f\n");
  root.Write("usr/lib/systemd/system/y.service", "[Service]\nExecStart=/usr/bin/yd\n");
  root.Write("usr/lib/systemd/system/y.timer", "[Timer]\nExecStart=/usr/bin/not-a-unit-we-read\n");
  // /lib is /usr/lib: its units are read once.
  fs::create_symlink("usr/lib", root.path() / "lib");
  root.Write("home/ann/.config/systemd/user/u.service", "[Service]\nExecStart=tool --user\n");
  // The 17-minute line yields the word "cd" as its program. The later run-parts is not looked at,
  // so the line gives no row and the @reboot line is the file's single result.
  root.Write("etc/crontab",
             "SHELL=/bin/sh\n# m h dom mon dow user command\n"
             "17 * * * * root cd / && run-parts --report /etc/cron.hourly\n@reboot root /usr/local/bin/boot\n");
  root.Write("etc/cron.d/job", "*/5 * * * * root tool --sync\n");
  // A user's own crontab has no user field. Read in the system form, this line would give "--all"
  // instead of the backup program.
  root.Write("var/spool/cron/crontabs/ann", "MAILTO=ann\n0 3 * * * /home/ann/bin/backup --all\n");
  root.Write("etc/rc.local", "#!/bin/sh -e\n/bin/sh /etc/other.sh\n/usr/local/bin/rcprog start\nexit 0\n");
  const auto places = pf::OpenLinuxStartupPlaces(
      root.path(), Environment({{"HOME", "/home/ann"}, {"PATH", "/usr/local/bin:/usr/bin"}}));
  ASSERT_TRUE(places->Available());
  // A bare name that is no file ("cd", "nosuchprogram", "exit") starts
  // nothing that can be checked: left out. So is a shell in rc.local.
  EXPECT_EQ(Rows(*places), (std::vector<std::string>{
                               "desktop /home/ann/.config/autostart/a.desktop -> /opt/A App/a",
                               "desktop /home/ann/.config/autostart/b.desktop -> /usr/bin/tool",
                               "desktop /etc/xdg/autostart/site.desktop -> /usr/bin/site",
                               "unit /etc/systemd/system/x.service -> /usr/sbin/xd",
                               "unit /etc/systemd/system/x.service -> /usr/sbin/xd2",
                               "unit /usr/lib/systemd/system/y.service -> /usr/bin/yd",
                               "unit /home/ann/.config/systemd/user/u.service -> /usr/bin/tool",
                               "cron /etc/crontab -> /usr/local/bin/boot",
                               "cron /etc/cron.d/job -> /usr/bin/tool",
                               "cron /var/spool/cron/crontabs/ann -> /home/ann/bin/backup",
                               "rc.local /etc/rc.local -> /usr/local/bin/rcprog",
                           }));
}

// One tree holds candidates for several environments, so a row shows which folder was chosen and a
// missing row shows which was passed over.
TEST(LinuxStartupPlaces, TheEnvironmentChoosesTheFolders) {
  LinuxRoot root;
  root.Write("bin/tool", "#!/bin/sh\n");
  root.Write("cfg/autostart/mine.desktop", "[Desktop Entry]\nExec=/usr/bin/mine\n");
  root.Write("site/autostart/site.desktop", "[Desktop Entry]\nExec=tool\n");
  root.Write("etc/xdg/autostart/default.desktop", "[Desktop Entry]\nExec=/usr/bin/default\n");
  root.Write("root/.config/autostart/roots.desktop", "[Desktop Entry]\nExec=/usr/bin/roots\n");
  root.Write("root/.config/systemd/user/r.service", "[Service]\nExecStart=/usr/bin/rootunit\n");
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::vector<std::string> rows;
  };
  // In the first case "/site::/etc/xdg" gives two folders in the order written, the empty part
  // between the colons being skipped. In the last one XDG_CONFIG_DIRS is set, so /etc/xdg is not
  // read, and site.desktop yields no row because its bare "tool" cannot be found.
  const std::vector<Case> cases = {
      {"XDG folders set",
       {{"HOME", "/home/ann"}, {"PATH", "/bin"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CONFIG_DIRS", "/site::/etc/xdg"}},
       {"desktop /cfg/autostart/mine.desktop -> /usr/bin/mine", "desktop /site/autostart/site.desktop -> /bin/tool",
        "desktop /etc/xdg/autostart/default.desktop -> /usr/bin/default"}},
      // No HOME: root's; no PATH: the usual folders (/bin among them).
      {"nothing set",
       {},
       {"desktop /root/.config/autostart/roots.desktop -> /usr/bin/roots",
        "desktop /etc/xdg/autostart/default.desktop -> /usr/bin/default",
        "unit /root/.config/systemd/user/r.service -> /usr/bin/rootunit"}},
      // Empty values count as unset; an empty PATH finds no bare name.
      {"empty values",
       {{"HOME", ""}, {"PATH", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_CONFIG_DIRS", "/site"}},
       {"desktop /root/.config/autostart/roots.desktop -> /usr/bin/roots",
        "unit /root/.config/systemd/user/r.service -> /usr/bin/rootunit"}},
  };
  // The places are opened anew for each environment over the same tree. The temporary they are
  // read from lives until the end of the full expression, long enough for Rows to copy what it
  // needs.
  for (const auto& c : cases)
    EXPECT_EQ(Rows(*pf::OpenLinuxStartupPlaces(root.path(), Environment(c.environment))), c.rows) << c.what;
}

// The first check needs a Linux host. On an offline Windows volume the object still exists and can
// be asked: it reports itself unavailable and lists nothing, so callers need no null check.
TEST(LinuxStartupPlaces, OnlyTheLinuxHostHasThem) {
  EXPECT_TRUE(pf::OpenLocalSystem()->startup().Available());
  kvtest::TempDir dir;
  kvtest::WriteWindowsVolume(dir / "volume");
  std::string error;
  const auto offline = pf::OpenOfflineWindows(dir / "volume", "", error);
  ASSERT_TRUE(offline) << error;
  EXPECT_FALSE(offline->startup().Available());
  EXPECT_TRUE(offline->startup().List().empty());
}
