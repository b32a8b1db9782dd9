// Synthetic MD5 tables shaped like the reference signature sets: random
// digests, sizes log-uniform between 1 KiB and 20 MiB.
#pragma once

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/db/md5_signature.h"
#include "tools/kvbtool/producer.h"

namespace kvbench {

inline std::vector<kv::TMD5Rec> RandomRecords(size_t n, uint32_t seed = 26) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> log_size(std::log(1024.0), std::log(20.0 * 1024 * 1024));
  std::vector<kv::TMD5Rec> recs(n);
  for (auto& r : recs) {
    for (size_t i = 0; i < 16; i += 8) {
      uint64_t v = rng();
      std::memcpy(r.md5.data() + i, &v, 8);
    }
    r.size = static_cast<uint32_t>(std::exp(log_size(rng)));
    r.mask.type_b = 18;
    r.mask.family = static_cast<uint32_t>(rng() % 1000);
  }
  kv::producer::SortForEngine(recs);
  return recs;
}

}  // namespace kvbench
