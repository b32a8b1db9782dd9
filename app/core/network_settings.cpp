#include "app/core/network_settings.h"

namespace kv {

HttpSettings HttpSettingsFor(const TSettingsModel& s) {
  HttpSettings http;
  if (s.UseProxyServer && !s.ProxyServer.empty())
    http.proxy = s.ProxyServer + (s.ProxyPort.empty() ? "" : ":" + s.ProxyPort);
  if (s.UseAuthentication) {
    http.user = s.Username;
    http.password = s.Password;
  }
  return http;
}

std::string UpdateDirFor(const TSettingsModel& s) {
  // The rule of UpdateUrlDir (update/manifest.h), which the updater applies
  // to its own options: app/core stands below the controllers and reaches
  // none of them.
  std::string dir = s.UpdateUrl.empty() ? KV_DEFAULT_UPDATE_URL : s.UpdateUrl;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string CloudUrlFor(const TSettingsModel& s) { return UpdateDirFor(s) + "bind/db/"; }

}  // namespace kv
