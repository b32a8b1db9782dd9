// Fuzz target for the command-line helpers: the input, cut at its first
// zero byte into a command line and a second text, goes through every
// helper that turns a registered command into a file, on an offline
// Windows installation built once at start and on this machine. Nothing
// may crash or hang; a token is never longer than its command line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/offline/offline_windows.h"
#include "tests/support/windows_volume.h"

namespace pf = kv::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::unique_ptr<pf::InspectedSystem>> systems = [] {
    std::vector<std::unique_ptr<pf::InspectedSystem>> out;
    std::string dir = "/tmp/kvfuzz-command-line.XXXXXX";
    if (::mkdtemp(dir.data())) {
      kvtest::WriteWindowsVolume(dir);
      std::string error;
      if (auto offline = pf::OpenOfflineWindows(dir, "", error)) out.push_back(std::move(offline));
    }
    out.push_back(pf::OpenLocalSystem());
    return out;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string line = input.substr(0, cut);
  const std::string other = cut == std::string::npos ? "" : input.substr(cut + 1);
  if (pf::FirstCommandToken(line).size() > line.size()) std::abort();
  if (pf::StripCommandOptions(line).size() > line.size()) std::abort();
  for (int i = 0; i < 3; ++i) (void)pf::GetParams(line, i, i % 2 == 0);
  for (const auto& system : systems) {
    (void)pf::ExpandPathMacros(*system, line);
    (void)pf::ResolveFilePath(*system, line);
    (void)pf::SearchNormalizedFullPath(*system, line, other.empty() ? 0 : pf::kAccessWow64_32Key, true);
    (void)pf::TrimParam(*system, line, 0, !other.empty());
    (void)pf::NormalizeServiceFileName(*system, line);
    std::vector<std::string> files;
    pf::GetFilesFromParams(*system, line, files, 0, !other.empty());
  }
  return 0;
}
