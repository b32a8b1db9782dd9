// Loading a main archive with N whole-file MD5 records from disk (in process;
// run.sh measures whole processes against clamscan).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/bench_util.h"
#include "engine/db/database.h"

namespace {

void BM_LoadMainArchive(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto dir = std::filesystem::temp_directory_path() / ("kvbench-load-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  kv::producer::WriteScrambled(
      dir / "dbmain.kvb",
      kv::producer::BuildZip({{"md5", kv::producer::SerializeRecords(kvbench::RandomRecords(n)), false}}),
      kv::kDefaultPassPhrase);
  kv::TkvbDB db;
  for (auto _ : state) {
    db.Load(dir);
    if (db.MD->Count() != static_cast<int32_t>(n)) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadMainArchive)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
