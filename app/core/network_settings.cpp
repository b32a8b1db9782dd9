/*
 * Derives request settings and server addresses from the settings model; CloudUrlFor builds on
 * UpdateDirFor, so both follow the same update address.
 */
#include "app/core/network_settings.h"

namespace kv {

HttpSettings HttpSettingsFor(const TSettingsModel& s) {
  HttpSettings http;
  // An empty port adds no colon: "proxy" with "8080" gives "proxy:8080", without a port just
  // "proxy".
  if (s.UseProxyServer && !s.ProxyServer.empty())
    http.proxy = s.ProxyServer + (s.ProxyPort.empty() ? "" : ":" + s.ProxyPort);
  if (s.UseAuthentication) {
    http.user = s.Username;
    http.password = s.Password;
  }
  return http;
}

std::string UpdateDirFor(const TSettingsModel& s) {
  return UpdateUrlDir(s.UpdateUrl, KV_DEFAULT_UPDATE_URL);
}

std::string CloudUrlFor(const TSettingsModel& s) { return UpdateDirFor(s) + "bind/db/"; }

}  // namespace kv
