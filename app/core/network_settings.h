// How the program reaches its servers, from the settings: the proxy and
// credentials of every request, and the addresses below the update address
// (the cloud lookup's "bind/db/").
#pragma once

#include <string>

#include "app/core/settings_model.h"
#include "net/http_client.h"

namespace kv {

// The settings' proxy ("server:port") when UseProxyServer is on, and the
// user name and password when UseAuthentication is on; otherwise none (the
// environment's proxy then applies).
HttpSettings HttpSettingsFor(const TSettingsModel& settings);

// The update folder's address of the settings (the built-in one when the
// setting is empty), ending with "/".
std::string UpdateDirFor(const TSettingsModel& settings);

// The cloud lookup service: the update folder + "bind/db/".
std::string CloudUrlFor(const TSettingsModel& settings);

}  // namespace kv
