// Writes the offline installation of the many-values clean (bench/offline_clean.sh):
// the tests' small Windows volume whose SOFTWARE Run key holds VALUES values
// naming C:\Evil\evil.exe (outside the places a quick scan walks, so that
// only the autorun scanner finds it), then one binary value of BIG bytes,
// and that file (CONTENT as its bytes).
//   offline_clean_volume ROOT VALUES BIG CONTENT
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: offline_clean_volume ROOT VALUES BIG CONTENT\n");
    return 2;
  }
  namespace pf = kv::platform;
  try {
    const std::filesystem::path root = argv[1];
    kvtest::WriteWindowsVolume(root);
    const std::string run = "Microsoft\\Windows\\CurrentVersion\\Run";
    std::vector<kvtest::HiveValue> values;
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Evil%05d", i);
      values.push_back(kvtest::Str(run, name, "C:\\Evil\\evil.exe"));
    }
    values.push_back({run, {"Blob", pf::RegType::kBinary, std::vector<uint8_t>(std::strtoul(argv[3], nullptr, 10), 0x5A)}});
    std::string error;
    auto software = pf::Hive::Open(root / "Windows/System32/config/SOFTWARE", true, error);
    if (!software) throw std::runtime_error(error);
    kvtest::Fill(*software, values);
    std::filesystem::create_directories(root / "Evil");
    kvtest::WriteFile(root / "Evil/evil.exe", argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "offline_clean_volume: %s\n", e.what());
    return 1;
  }
  return 0;
}
