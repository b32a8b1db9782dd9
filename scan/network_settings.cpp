/*
 * Turns the user's settings into what network calls take: proxy and login, and the addresses. The
 * cloud and report addresses are both built on the update directory, so a changed UpdateUrl moves
 * them too.
 */
#include "scan/network_settings.h"

#include "app/core/program_info.h"
#include "report/json_report.h"
#include "scan/virus_checker.h"
#include "update/manifest.h"

namespace kv {

HttpSettings HttpSettingsFor(const TSettingsModel& s) {
  HttpSettings http;
  // The port is optional: host "proxy" with port "8080" gives "proxy:8080", with an empty port
  // just "proxy".
  if (s.UseProxyServer && !s.ProxyServer.empty())
    http.proxy = s.ProxyServer + (s.ProxyPort.empty() ? "" : ":" + s.ProxyPort);
  if (s.UseAuthentication) {
    http.user = s.Username;
    http.password = s.Password;
  }
  return http;
}

std::string UpdateDirFor(const TSettingsModel& s) { return UpdateUrlDir(s.UpdateUrl, KV_DEFAULT_UPDATE_URL); }

// Joined without a separator, so the update directory must end in a slash.
std::string CloudUrlFor(const TSettingsModel& s) { return UpdateDirFor(s) + "bind/db/"; }

void SendScanReportOf(const TScanLog& log, const TSettingsModel& settings) {
  const std::string json = log.AsJson(LocalReportFacts(), TVirusChecker::GetLatestDbVersion());
  const bool proxy = settings.UseProxyServer;
  SendScanReport(UpdateDirFor(settings) + "scanlog", ScanReportBody(json, GetVersionText()),
                 proxy ? settings.ProxyServer : "", proxy ? settings.ProxyPort : "", proxy ? settings.Username : "",
                 proxy ? settings.Password : "");
}

}  // namespace kv
