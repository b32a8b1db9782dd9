// WMI queries on the running Windows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

// The rows of a WQL query in a WMI namespace ("ROOT\\CIMV2"), each with the
// named properties as text ("" for a missing or empty one); nullopt when
// the namespace or the query fails.
std::optional<std::vector<std::map<std::string, std::string>>> WmiQuery(const std::string& space,
                                                                        const std::string& query,
                                                                        const std::vector<std::string>& properties);

}  // namespace kv::platform
