// Fuzzy-hashes every file under the given folders (whole files, read once),
// printing "block:hash1:hash2,path" lines: the whole-process counterpart of
// `ssdeep -s -r`, for side-by-side timing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lib/fuzzy_hash.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<uint8_t> buf;
  for (int a = 1; a < argc; ++a) {
    for (const auto& e : fs::recursive_directory_iterator(argv[a], fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      buf.resize(static_cast<size_t>(e.file_size()));
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      kv::TFuzzyHash h;
      if (kv::FuzzyHashBuffer(buf.data(), static_cast<size_t>(in.gcount()), h) == 0)
        std::printf("%u:%s:%s,%s\n", h.block, h.hash1.c_str(), h.hash2.c_str(), e.path().c_str());
    }
  }
  return 0;
}
