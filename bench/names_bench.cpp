// Detection-name composition on one thread.
#include <benchmark/benchmark.h>

#include "engine/db/name_index.h"

namespace {

void BM_IndexMaskToName(benchmark::State& state) {
  kv::TNameIndexTable table;
  std::vector<kv::TIndexMask> masks;
  // The fields cycle at different lengths, so neighbouring masks differ in several at once: i = 25
  // gives type_b 4, platform_b 1, family 1, detectID_b kinds[5] = 7 and sindex_w 7.
  const uint8_t kinds[] = {1, 2, 4, 5, 6, 7, 12, 15, 13, 255};
  for (int i = 0; i < 1000; ++i) {
    kv::TIndexMask m;
    m.type_b = static_cast<uint8_t>(i % 21);
    m.platform_b = static_cast<uint8_t>(i % 4);
    m.analysts_b = static_cast<uint8_t>(i % 7);
    m.family = static_cast<uint32_t>(i % 3);
    m.detectID_b = kinds[i % std::size(kinds)];
    m.reserved_w0 = static_cast<uint16_t>(i);
    m.sindex_w = static_cast<uint16_t>(i % 9);
    masks.push_back(m);
  }
  size_t i = 0;
  // The masks are built beforehand, so the loop times little besides MaskToName; the index wraps
  // after 1000.
  for (auto _ : state) benchmark::DoNotOptimize(table.MaskToName(masks[i++ % masks.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexMaskToName);

}  // namespace
