// The HTTP delivery of the program's error reports: each report is posted as
// "application/json" to the reporter's address, through the reporter's proxy
// (with its user name and password as the proxy's credentials) when it has
// one. A failed post ends silently, as every report does.
#pragma once

namespace kv {

// Installs the transport into TReportError (lib/report_error.h).
void InstallHttpReportTransport();

}  // namespace kv
