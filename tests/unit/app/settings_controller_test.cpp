// The settings controller with the Linux desktop's switches: starting with
// the system as an XDG autostart entry, the "scan with" switch, the error
// reporter, and the file written at the end.
#include "app/core/settings_controller.h"

#include <gtest/gtest.h>

#include "lib/report_error.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

struct View : ISettingsView {
  void SettingsRefresh() override { ++refreshes; }
  void SettingsRegisterController(TSettingsController* c) override { controller = c; }
  int refreshes = 0;
  TSettingsController* controller = nullptr;
};

}  // namespace

TEST(SettingsController, ANewInstallationAndTheDesktopSwitches) {
  kvtest::TempDir dir;
  const fs::path config = dir / "config";
  auto desktop = platform::OpenLinuxDesktop(config, dir / "data");
  View view;
  const std::string program = "/opt/kelvo sweeper/bin/kv\"clean$1";
  {
    TSettingsController c(&view, dir / "config.dat", *desktop, program);
    EXPECT_EQ(view.controller, &c);
    EXPECT_EQ(view.refreshes, 1);
    // No entry: Autorun reads false although its default is true.
    EXPECT_FALSE(c.Model().Autorun);
    EXPECT_FALSE(c.GetAutorun());
    // The switch is written at the first start with the model's value.
    EXPECT_TRUE(c.GetContextMenu());
    EXPECT_EQ(kvtest::ReadFile(config / "kelvo-sweeper/shell.conf"), "ShowContextMenu=1\n");
    EXPECT_TRUE(TReportError::IsEnabled());
    EXPECT_EQ(c.ErrorReportUrl().rfind("http://update.kelvo-sweeper.example/bind/error.php?p=1&v=", 0), 0u);

    c.SetAutorun(true);
    EXPECT_TRUE(c.GetAutorun());
    const std::string entry = kvtest::ReadFile(config / "autostart/kvclean.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"/opt/kelvo sweeper/bin/kv\\\"clean\\$1\" -flash\n"), std::string::npos) << entry;
    c.SetContextMenu(false);
    EXPECT_FALSE(c.GetContextMenu());
    c.SetReportStatistics(false);
    EXPECT_FALSE(TReportError::IsEnabled());
    EXPECT_EQ(c.Set("Language", "Deutsch"), "");
  }
  // Written at the end; the next start takes Autorun from the entry.
  TSettingsModel saved;
  ASSERT_EQ(saved.LoadFromFile(dir / "config.dat"), "");
  EXPECT_EQ(saved.Language, "Deutsch");
  EXPECT_FALSE(saved.ContextMenu);
  EXPECT_FALSE(saved.ReportStatistics);
  {
    TSettingsController c(nullptr, dir / "config.dat", *desktop, program);
    EXPECT_TRUE(c.Model().Autorun);
    c.SetAutorun(false);
    EXPECT_FALSE(fs::exists(config / "autostart/kvclean.desktop"));
    EXPECT_EQ(kvtest::ReadFile(config / "kelvo-sweeper/shell.conf"), "ShowContextMenu=0\n");
  }
  TReportError::Disable();
}
