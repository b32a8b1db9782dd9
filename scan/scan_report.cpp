/*
 * Turns a scan log into a JSON report with the local facts and the latest database version, then
 * gives SendScanReport the stored proxy values if UseProxyServer is on, else four empty strings.
 */
#include "scan/scan_report.h"

#include "app/core/network_settings.h"
#include "app/core/program_info.h"
#include "report/json_report.h"
#include "scan/virus_checker.h"

namespace kv {

void SendScanReportOf(const TScanLog& log, const TSettingsModel& settings) {
  const std::string json = log.AsJson(LocalReportFacts(), TVirusChecker::GetLatestDbVersion());
  const bool proxy = settings.UseProxyServer;
  SendScanReport(UpdateDirFor(settings) + "scanlog", ScanReportBody(json, GetVersionText()),
                 proxy ? settings.ProxyServer : "", proxy ? settings.ProxyPort : "", proxy ? settings.Username : "",
                 proxy ? settings.Password : "");
}

}  // namespace kv
