// The Windows build reads no offline installation: their registry hives are
// read through hivex, which is built for Linux only. Asking for one gets
// that answer instead of a system.
#include "platform/offline/offline_windows.h"

#include "lib/os_path.h"

namespace kv::platform {

std::unique_ptr<InspectedSystem> OpenOfflineWindows(const std::filesystem::path& root, const std::string&,
                                                    std::string& error) {
  error = "\"" + PathUtf8(root) +
          "\": offline Windows installations are inspected by the Linux build only (this build reads no registry "
          "hive files)";
  return nullptr;
}

std::unique_ptr<InspectedSystem> OpenOfflineWindows(const std::filesystem::path& root, const std::string& user,
                                                    const std::string&, std::string& error) {
  return OpenOfflineWindows(root, user, error);
}

}  // namespace kv::platform
