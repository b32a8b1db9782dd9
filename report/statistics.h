// Usage statistics: the installation's random identifier (the UID) and what
// is told to the statistics server after an update check: the UID and, when
// the user allows statistics, a few settings; once, when the server does not
// know the UID yet, a description of the machine.
//
// The UID is a new GUID's text without braces, kept in "init.dat" in the
// user's data folder: a ZIP archive with one deflated entry "UID" holding
// the text, every byte of the archive XORed with kUidFileXor. (Windows also
// keeps it in the registry value HKCU\Software\Kelvo\Sweeper\UID; this
// system has no registry, so the file decides alone.) It is sent in lower
// case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/core/settings_model.h"
#include "net/http_client.h"
#include "platform/host_info.h"
#include "platform/inspected_system.h"

namespace kv {

inline constexpr uint8_t kUidFileXor = 0x5A;

// The UID of the file, or "" when the file is missing or damaged.
std::string ReadUidFile(const std::filesystem::path& file);
// Writes the file (atomically); "" or why it failed.
[[nodiscard]] std::string WriteUidFile(const std::filesystem::path& file, const std::string& uid);

// The query that update, install and uninstall requests carry:
// "?v=" + version + "&p=1&a=64&os=" + the system's description, the
// description percent-encoded where a URL cannot hold it as it is.
std::string GetUpdateQuery();

struct StatisticsCounts {
  size_t ignore_list = 0, quarantine = 0, logs = 0;
  bool autorun = false;
};

class TStatistic {
 public:
  // Settles the UID from the file and the registry value "UID" of
  // HKEY_CURRENT_USER\Software\Kelvo\Sweeper (`registry`; the local
  // system's when null): one of them fills the other, the same UID in both
  // is kept, and a new one goes to both when both are empty or they differ.
  // The value is written only where the key exists. A failure is reported
  // ("-ReadGUID") and leaves the UID empty.
  explicit TStatistic(std::filesystem::path uid_file, platform::Registry* registry = nullptr);
  const std::string& UID() const { return fGUID; }

  // {"uid": ...} and, with ReportStatistics on, "settings" (all strings).
  std::string GetStatisticsData(const TSettingsModel& settings, const StatisticsCounts& counts) const;
  // {"uid","os","arch","locale","country","location","memory"}.
  std::string GetSystemInfoData() const;

  // Posts the statistics to `url` on a thread of its own; when the answer is
  // {"exists": "0"}, the system information follows to `sysinfo_url`.
  // Returns at once; WaitForSending (json_report.h) waits for it.
  void SendStatistics(const std::string& url, const std::string& sysinfo_url, const HttpSettings& http,
                      const TSettingsModel& settings, const StatisticsCounts& counts) const;

  // Who answers the Security Center's questions (tests stand in for it);
  // unset, the system's own Security Center.
  using SecurityProducts = std::function<std::optional<std::vector<platform::SecurityProduct>>(const std::string& kind)>;
  void SetSecurityProducts(SecurityProducts products) { products_ = std::move(products); }

  // The uninstall notice, on the calling thread: a POST with an empty body
  // to `url` (bind/uninstall.php + GetUpdateQuery() + "&uid=" + the UID in
  // lower case), up to three attempts of 20 s; the third answer that is not
  // 200 is reported as "-IUninst.timeout (<reason>:<status>)", any other
  // failure with the note "-IUninst". True when a 200 came.
  bool InformUninstall(const std::string& url, const HttpSettings& http) const;
  // The notice's address below the update folder `dir`.
  std::string UninstallUrl(const std::string& dir) const;

 private:
  std::filesystem::path fVSFileName;
  std::string fGUID;
  SecurityProducts products_;
};

}  // namespace kv
