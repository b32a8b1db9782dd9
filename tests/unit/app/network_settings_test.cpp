// The servers' addresses and the HTTP settings the settings give: the
// update folder with exactly one "/" at its end (the built-in one for an
// empty setting), the addresses below it, and the proxy and credentials
// only when their switches are on.
#include "app/core/network_settings.h"

#include <gtest/gtest.h>

#include "app/core/settings_controller.h"

namespace {

using kv::TSettingsModel;

TEST(NetworkSettings, AddressesBelowTheUpdateFolder) {
  struct Case {
    const char* update_url;
    const char* dir;
  };
  const Case cases[] = {
      {"", KV_DEFAULT_UPDATE_URL "/"},
      {"http://h/u", "http://h/u/"},
      {"http://h/u/", "http://h/u/"},
      {"https://user:pw@h:8080/a/b", "https://user:pw@h:8080/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update_url);
    TSettingsModel s;
    s.UpdateUrl = c.update_url;
    EXPECT_EQ(kv::UpdateDirFor(s), c.dir);
    EXPECT_EQ(kv::CloudUrlFor(s), std::string(c.dir) + "bind/db/");
    EXPECT_EQ(kv::ErrorReportUrlFor(s).rfind(std::string(c.dir) + "bind/error.php?p=1&v=", 0), 0u)
        << kv::ErrorReportUrlFor(s);
  }
}

TEST(NetworkSettings, ProxyAndCredentialsOnlyWhenSwitchedOn) {
  struct Case {
    bool use_proxy;
    const char* server;
    const char* port;
    bool use_authentication;
    const char* proxy;  // expected
    const char* user;   // expected, and the password is "pw" exactly when it is not empty
  };
  const Case cases[] = {
      {false, "proxy.example", "3128", false, "", ""},
      {true, "proxy.example", "3128", false, "proxy.example:3128", ""},
      {true, "proxy.example", "", false, "proxy.example", ""},
      {true, "", "3128", false, "", ""},  // no server: the environment's proxy applies
      {false, "proxy.example", "3128", true, "", "me"},
      {true, "proxy.example", "8080", true, "proxy.example:8080", "me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.use_proxy << " " << c.server << ":" << c.port << " auth "
                                    << c.use_authentication);
    TSettingsModel s;
    s.UseProxyServer = c.use_proxy;
    s.ProxyServer = c.server;
    s.ProxyPort = c.port;
    s.UseAuthentication = c.use_authentication;
    s.Username = "me";
    s.Password = "pw";
    const kv::HttpSettings http = kv::HttpSettingsFor(s);
    EXPECT_EQ(http.proxy, c.proxy);
    EXPECT_EQ(http.user, c.user);
    EXPECT_EQ(http.password, *c.user ? "pw" : "");
    // The settings' credentials are the server's, never the proxy's.
    EXPECT_EQ(http.proxy_user, "");
    EXPECT_EQ(http.proxy_password, "");
  }
}

}  // namespace
