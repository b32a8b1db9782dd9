// Fuzz target for quarantine content files: the input is read as a content
// file whose one entry should be named "x" (the central directory read by
// hand for the name, the data through libarchive). Whatever it holds, the
// reader ends with the entry's bytes or a reason, and what it hands out is
// exactly what it counts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <stdexcept>
#include <string>

#include "lib/md5.h"
#include "remedy/quarantine_content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quarantine_content_fuzz_" + std::to_string(::getpid()) + ".quar");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  uint64_t handed = 0;
  kv::Md5Hasher md5;
  try {
    const kv::ContentDigest digest = kv::ExtractContent(file, "x", [&](const uint8_t* p, size_t n) {
      handed += n;
      md5.Update(p, n);
    });
    if (digest.size != handed || !(digest.md5 == md5.Final())) std::abort();
  } catch (const std::runtime_error&) {
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return 0;
}
