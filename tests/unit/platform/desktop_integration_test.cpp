// The Linux desktop's "Scan with Kelvo Sweeper" items: what they hand the
// program, and Thunar's actions file, which holds the user's own actions
// beside ours.
#include "platform/desktop_integration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "tests/support/test_util.h"

namespace fs = std::filesystem;
namespace pf = kv::platform;

namespace {

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Thunar's own layout of its file, with one action of the user's.
const std::string kOtherAction =
    "<action>\n\t<icon>utilities-terminal</icon>\n\t<name>Open Terminal Here</name>\n"
    "\t<name xml:lang=\"de\">Terminal hier \xC3\xB6" "ffnen</name>\n"
    "\t<unique-id>1-1</unique-id>\n\t<command>exo-open --working-directory %f &amp;&amp; true</command>\n"
    "\t<description>Example for a custom action</description>\n\t<patterns>*</patterns>\n"
    "\t<startup-notify/>\n\t<directories/>\n</action>";
const std::string kThunarFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + kOtherAction + "\n</actions>\n";

}  // namespace

// Nautilus and Caja hand the scripts the selection relative to the folder
// they show; Nemo, Dolphin and Thunar give absolute paths. Every item
// hands the program "--" and absolute paths, so a running window finds the
// files and a file called "-uninstall" is a file, not a switch.
TEST(LinuxDesktop, TheItemsHandOverAbsolutePathsAfterTheEndOfTheSwitches) {
  kvtest::TempDir dir;
  // The program: a stand-in that writes down its arguments, one a line.
  const fs::path program = dir / "record args";
  kvtest::WriteFile(program, "#!/bin/sh\nfor a do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
  fs::permissions(program, fs::perms::owner_all);
  auto desktop = pf::OpenLinuxDesktop(dir / "config", dir / "data");
  ASSERT_TRUE(desktop->SetContextMenuShown(true, program.string()).ok);

  const fs::path shown = dir / "shown folder";
  fs::create_directories(shown);
  for (const fs::path& script : {dir / "data/nautilus/scripts" / pf::kScanWithText,
                                 dir / "config/caja/scripts" / pf::kScanWithText}) {
    SCOPED_TRACE(script.string());
    fs::remove(dir / "args");
    const std::string command =
        "cd '" + shown.string() + "' && '" + script.string() + "' -uninstall 'a b' sub/x.com /abs/y '-flash'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string s = shown.string();
    EXPECT_EQ(kvtest::ReadFile(dir / "args"),
              "--\n" + s + "/-uninstall\n" + s + "/a b\n" + s + "/sub/x.com\n/abs/y\n" + s + "/-flash\n");
  }
  // The others name the files themselves (%F: absolute paths), after "--".
  const std::string exec = "\"" + program.string() + "\" -- %F";
  EXPECT_NE(kvtest::ReadFile(dir / "data/nemo/actions/kelvo-sweeper.nemo_action").find("Exec=" + exec + "\n"),
            std::string::npos);
  EXPECT_NE(kvtest::ReadFile(dir / "data/kio/servicemenus/kelvo-sweeper.desktop").find("Exec=" + exec + "\n"),
            std::string::npos);
  EXPECT_NE(kvtest::ReadFile(dir / "config/Thunar/uca.xml").find("<command>" + exec + "</command>"),
            std::string::npos);
}

// Ours in and out of Thunar's file; the user's actions and the rest of the
// file stay as they were, however the file is written.
TEST(LinuxDesktop, ThunarActionsAreReadAsXml) {
  const std::string program = "/opt/kv & co/kvclean";
  const std::string ours = "<unique-id>kelvo-sweeper-scan</unique-id>";
  const std::string command = "<command>\"/opt/kv &amp; co/kvclean\" -- %F</command>";
  struct Case {
    const char* what;
    std::string before;
    std::string kept;  // what must be in the file afterwards, as it was
  } cases[] = {
      {"Thunar's own file", kThunarFile, kOtherAction},
      {"a closing tag with a blank", "<?xml version=\"1.0\"?>\n<actions>\n" + kOtherAction + "\n</actions >\n",
       kOtherAction},
      {"a comment, single quotes, no declaration, one line",
       "<!-- mine --><actions><action><name a='1'>x</name><unique-id>2-2</unique-id></action></actions>",
       "<action><name a=\"1\">x</name><unique-id>2-2</unique-id></action>"},
      {"an older action of ours", kThunarFile.substr(0, kThunarFile.size() - 12) +
                                      "\n<action>\n\t<name>old</name>\n\t" + ours +
                                      "\n\t<command>\"/old/kvclean\" %F</command>\n</action>\n</actions>\n",
       kOtherAction},
      {"no file", "", ""},
      {"an empty file", "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string with, again, without;
    ASSERT_TRUE(pf::ThunarActionsWith(c.before, program, with).ok);
    EXPECT_NE(with.find(c.kept), std::string::npos) << with;
    EXPECT_EQ(with.find(ours), with.rfind(ours)) << "ours once";
    EXPECT_NE(with.find(ours), std::string::npos) << with;
    EXPECT_NE(with.find(command), std::string::npos) << with;
    EXPECT_EQ(with.find("/old/kvclean"), std::string::npos);
    // Put in again: nothing to change, nothing to write.
    ASSERT_TRUE(pf::ThunarActionsWith(with, program, again).ok);
    EXPECT_EQ(again, with);
    // Taken out: the user's part as it was.
    ASSERT_TRUE(pf::ThunarActionsWith(with, "", without).ok);
    EXPECT_EQ(without.find("kelvo-sweeper"), std::string::npos) << without;
    EXPECT_NE(without.find(c.kept), std::string::npos) << without;
  }
  // Thunar's own layout comes back byte for byte.
  std::string with, without;
  ASSERT_TRUE(pf::ThunarActionsWith(kThunarFile, program, with).ok);
  ASSERT_TRUE(pf::ThunarActionsWith(with, "", without).ok);
  EXPECT_EQ(without, kThunarFile);
  // The user's comments stay, and an empty list takes ours.
  ASSERT_TRUE(pf::ThunarActionsWith("<!-- mine -->\n<actions/>\n", program, with).ok);
  EXPECT_NE(with.find("<!-- mine -->"), std::string::npos) << with;
  EXPECT_NE(with.find(command), std::string::npos) << with;
  // Nothing of ours to take out of a file: it is not touched at all.
  ASSERT_TRUE(pf::ThunarActionsWith(kThunarFile, "", without).ok);
  EXPECT_EQ(without, kThunarFile);

  // What is not Thunar's actions is refused, never rewritten.
  for (const std::string& bad : {std::string("<actions>\n") + kOtherAction, std::string("<?xml version=\"1.0\"?>"),
                                std::string("<menu>") + kOtherAction + "</menu>", std::string("\xEF\xBB\xBF{}")}) {
    std::string out;
    const pf::Result r = pf::ThunarActionsWith(bad, program, out);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_FALSE(r.error.empty());
  }
}

// The file on disk: edited where a link points, with its permissions, and
// left alone (the change failing with a clear reason) when it cannot be
// read or is not Thunar's actions.
TEST(LinuxDesktop, ThunarsFileIsEditedInPlaceOrLeftAlone) {
  kvtest::TempDir dir;
  const fs::path thunar = dir / "config/Thunar", uca = thunar / "uca.xml";
  fs::create_directories(thunar);
  fs::create_directories(dir / "dotfiles");
  auto desktop = pf::OpenLinuxDesktop(dir / "config", dir / "data");

  // A link into the user's dot-file folder, to a file only they may read.
  const fs::path kept = dir / "dotfiles/uca.xml";
  kvtest::WriteFile(kept, kThunarFile);
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  fs::create_symlink("../../dotfiles/uca.xml", uca);
  ASSERT_TRUE(desktop->SetContextMenuShown(true, "/usr/bin/kvclean").ok);
  EXPECT_TRUE(fs::is_symlink(uca));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(uca, ec), "../../dotfiles/uca.xml");
  EXPECT_EQ(ModeOf(kept), 0600u);
  std::string text = kvtest::ReadFile(kept);
  EXPECT_NE(text.find(kOtherAction), std::string::npos) << text;
  EXPECT_NE(text.find("kelvo-sweeper-scan"), std::string::npos) << text;
  ASSERT_TRUE(desktop->SetContextMenuShown(false, "/usr/bin/kvclean").ok);
  EXPECT_TRUE(fs::is_symlink(uca));
  EXPECT_EQ(kvtest::ReadFile(kept), kThunarFile);
  EXPECT_EQ(ModeOf(kept), 0600u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "dotfiles")) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left";

  // Files that are left as they are, with the reason said.
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a link to nothing", [&] { fs::create_symlink("../../dotfiles/missing.xml", uca); }, "cannot be read"},
      {"a folder in its place", [&] { fs::create_directory(uca); }, "cannot be read"},
      {"cut short", [&] { kvtest::WriteFile(uca, kThunarFile.substr(0, 80)); }, "cannot be read as Thunar's actions"},
      {"not Thunar's", [&] { kvtest::WriteFile(uca, "<menu/>\n"); }, "not Thunar's actions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(uca);
    c.plant();
    const auto type = fs::symlink_status(uca).type();
    const std::string before = fs::is_regular_file(fs::symlink_status(uca)) ? kvtest::ReadFile(uca) : "";
    const pf::Result r = desktop->SetContextMenuShown(true, "/usr/bin/kvclean");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("left as they are"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(uca.string()), std::string::npos) << r.error;
    EXPECT_EQ(fs::symlink_status(uca).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(kvtest::ReadFile(uca), before);
    }
    EXPECT_FALSE(fs::exists(dir / "dotfiles/missing.xml"));
  }
}
