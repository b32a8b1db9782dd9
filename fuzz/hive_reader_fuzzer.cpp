// Fuzz target for reading untrusted registry hives: the input is written as
// a hive file and opened through the hive layer (hivex underneath), then
// every key and value is walked and decoded as the offline system reads
// them. A key list that loops is cut at a fixed depth. Nothing may crash
// or hang; a refused hive is a fine answer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/offline/hive.h"

namespace {

const std::string& HivePath() {
  static const std::string path = [] {
    char templ[] = "/tmp/kvhive.XXXXXX";
    const int fd = ::mkstemp(templ);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(templ);
  }();
  return path;
}

void Walk(const kv::platform::Hive& hive, kv::platform::Hive::Node node, int depth, size_t& budget) {
  if (depth > 32 || budget == 0) return;
  for (const auto& name : hive.ValueNames(node)) {
    if (budget == 0) return;
    --budget;
    if (auto v = hive.Value(node, name)) kv::platform::RegValueText(*v);
  }
  for (const auto& name : hive.SubKeyNames(node)) {
    if (budget == 0) return;
    --budget;
    if (const auto child = hive.Find(name, node)) Walk(hive, child, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(HivePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string error;
  auto hive = kv::platform::Hive::Open(HivePath(), false, error);
  if (!hive) return 0;
  size_t budget = 20000;  // keys and values visited at most
  Walk(*hive, hive->Root(), 0, budget);
  return 0;
}
