/*
 * Hooks HTTP delivery into the error reporter: the installed callback builds a new HttpClient for
 * each report, with ten-second connect and stall limits, posts the body and drops both result and
 * reply.
 */
#include "net/report_transport.h"

#include "lib/report_error.h"
#include "net/http_client.h"

namespace kv {

void InstallHttpReportTransport() {
  TReportError::SetTransport([](const ReportSettings& s, const std::string& body) {
    HttpSettings http;
    http.connect_timeout_s = 10;
    http.stall_timeout_s = 10;
    if (s.use_proxy && !s.proxy_address.empty()) {
      http.proxy = s.proxy_address + (s.proxy_port.empty() ? "" : ":" + s.proxy_port);
      http.proxy_user = s.proxy_username;
      http.proxy_password = s.proxy_password;
    }
    HttpClient client(http);
    std::string reply;
    client.Post(s.url, "application/json", body, reply);
  });
}

}  // namespace kv
