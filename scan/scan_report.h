// The upload of a scan's report to the update server, with the database
// version the scan ran with.
#pragma once

#include "app/core/settings_model.h"
#include "report/scan_log.h"

namespace kv {

// Posts the scan report of `log` to the update folder + "scanlog", through
// the settings' proxy when UseProxyServer is on, on an upload thread
// (WaitForSending of report/json_report.h waits for it). The caller
// decides whether reports are wanted.
void SendScanReportOf(const TScanLog& log, const TSettingsModel& settings);

}  // namespace kv
