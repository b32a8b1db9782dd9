// The autorun scanner on the Linux host's start-up places, read below a
// root folder the test builds: what it counts, lists and finds, and which
// entry files it reports with their programs.
#include "scan/system/autorun_scanner.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/startup_places.h"
#include "tests/support/test_util.h"

using namespace kv;
namespace fs = std::filesystem;
namespace pf = kv::platform;

namespace {

// This machine, with start-up places below `root` in place of its own.
class HostWithStartupPlaces final : public pf::InspectedSystem {
 public:
  HostWithStartupPlaces(const fs::path& root, std::map<std::string, std::string> environment)
      : host_(pf::OpenLocalSystem()),
        places_(pf::OpenLinuxStartupPlaces(root, [environment = std::move(environment)](const std::string& name) {
          const auto it = environment.find(name);
          return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        })) {}
  pf::SystemKind Kind() const override { return host_->Kind(); }
  std::string Description() const override { return host_->Description(); }
  std::vector<pf::UserProfile> Users() const override { return host_->Users(); }
  std::string CurrentUser() const override { return host_->CurrentUser(); }
  std::optional<std::string> UserFolder(const pf::UserProfile& user, pf::KnownFolder folder) const override {
    return host_->UserFolder(user, folder);
  }
  pf::Registry& registry() override { return host_->registry(); }
  pf::FileSystem& files() override { return host_->files(); }
  pf::Processes& processes() override { return host_->processes(); }
  pf::Services& services() override { return host_->services(); }
  pf::WinsockCatalog& winsock() override { return host_->winsock(); }
  const pf::StartupPlaces& startup() const override { return *places_; }

 private:
  std::unique_ptr<pf::InspectedSystem> host_;
  std::unique_ptr<pf::StartupPlaces> places_;
};

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  kvtest::WriteFile(file, text);
}

}  // namespace

TEST(AutorunScannerOnLinux, EachStartUpPlaceIsCheckedAndItsOwnEntryFileReported) {
  kvtest::TempDir root;
  Write(root / "usr/bin/evil", "#!/bin/sh\n");
  Write(root / "usr/bin/good", "#!/bin/sh\n");
  Write(root / "home/ann/.config/autostart/evil.desktop", "[Desktop Entry]\nExec=evil --tray\n");
  Write(root / "home/ann/.config/autostart/good.desktop", "[Desktop Entry]\nExec=good\n");
  Write(root / "etc/systemd/system/evil.service", "[Service]\nExecStart=-/usr/bin/evil\n");
  Write(root / "etc/cron.d/evil", "* * * * * root evil --every-minute\n");
  Write(root / "etc/rc.local", "#!/bin/sh -e\n/usr/bin/evil &\nexit 0\n");
  HostWithStartupPlaces system(root.path(), {{"HOME", "/home/ann"}, {"PATH", "/usr/bin"}});
  TAutorunScanner scanner(system);
  // The host keeps no registry: its start-up places are all there is.
  EXPECT_EQ(scanner.GetObjectCount(), 5);
  EXPECT_EQ(scanner.ListObjects(), (std::vector<std::string>{
                                       "/home/ann/.config/autostart/evil.desktop - /usr/bin/evil",
                                       "/home/ann/.config/autostart/good.desktop - /usr/bin/good",
                                       "/etc/systemd/system/evil.service - /usr/bin/evil",
                                       "/etc/cron.d/evil - /usr/bin/evil",
                                       "/etc/rc.local - /usr/bin/evil",
                                   }));
  std::vector<std::string> checked, found;
  scanner.Check = [&](const std::string& file, std::string& name, int32_t) {
    checked.push_back(file);
    if (file != "/usr/bin/evil") return 0;
    name = "Trojan.Test";
    return 1;
  };
  scanner.SetScanCache(std::make_shared<ScanCache>());
  scanner.OnFound = [&](std::unique_ptr<TThreatBaseItem> t) { found.push_back(t->DisplayValue() + "|" + t->VirusName); };
  scanner.OnException = [&](const std::string& e, const std::string& item, const std::string& module) {
    ADD_FAILURE() << module << ": " << item << ": " << e;
  };
  scanner.Scan();
  // Every entry's program is checked, the same program once for each entry.
  EXPECT_EQ(checked, (std::vector<std::string>{"/usr/bin/evil", "/usr/bin/good", "/usr/bin/evil", "/usr/bin/evil",
                                               "/usr/bin/evil"}));
  EXPECT_EQ(scanner.ProcessedCount(), 5);
  // The program, and the entry's file where the file is that start's own
  // (an autostart entry, a unit); a crontab and rc.local hold other starts
  // and stay.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "/usr/bin/evil|Trojan.Test",
                       "/home/ann/.config/autostart/evil.desktop|Trojan.Test",
                       "/usr/bin/evil|Trojan.Test",
                       "/etc/systemd/system/evil.service|Trojan.Test",
                       "/usr/bin/evil|Trojan.Test",
                       "/usr/bin/evil|Trojan.Test",
                   }));
}
