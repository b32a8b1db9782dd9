// The quarantine: backing up a 100 MiB file (goal: at least 150 MB/s, read
// back and compared included), and listing a quarantine of 10,000 records
// (goal: under 0.5 s).
//
// The file's content decides Deflate's pace: "executables" is the machine's
// own libraries laid end to end (what quarantines hold), "random" bytes
// that do not compress at all.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/inspected_system.h"
#include "remedy/quarantine.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileSize = 100u << 20;

fs::path MakeFolder(const char* what) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
  // the same string is then returned as the folder's path.
  std::string templ = (fs::temp_directory_path() / (std::string("kvbench-") + what + ".XXXXXX")).string();
  if (!::mkdtemp(templ.data())) std::abort();
  return templ;
}

// 100 MiB of the machine's shared libraries, or of random bytes.
void WriteSample(const fs::path& file, bool executables) {
  std::ofstream out(file, std::ios::binary);
  size_t written = 0;
  std::vector<char> block(1 << 20);
  if (executables) {
    std::error_code ec;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/bin"}) {
      // A folder that cannot be opened sets ec and ends its own walk; the next one in the list is
      // still tried.
      for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
           written < kFileSize && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // The last read of a file usually comes up short and fails the stream, yet its bytes
        // count. Testing gcount keeps them: a 2.5 MiB file gives 1, 1 and 0.5 MiB, then 0 ends the
        // loop.
        while (written < kFileSize && in.read(block.data(), static_cast<std::streamsize>(block.size())).gcount() > 0) {
          const size_t n = std::min<size_t>(static_cast<size_t>(in.gcount()), kFileSize - written);
          out.write(block.data(), static_cast<std::streamsize>(n));
          written += n;
        }
      }
    }
  }
  // Fills the whole file in the random case, and otherwise whatever the libraries left short, so
  // the size is exactly kFileSize either way. The fixed seed repeats the same bytes in every run.
  std::mt19937_64 rng(7);
  while (written < kFileSize) {
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    const size_t n = std::min(block.size(), kFileSize - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void BM_QuarantineFile(benchmark::State& state) {
  const bool executables = state.range(0) == 0;
  state.SetLabel(executables ? "executables" : "random");
  const fs::path dir = MakeFolder("quarantine");
  const fs::path file = dir / "sample.exe";
  WriteSample(file, executables);
  auto system = kv::platform::OpenLocalSystem();
  kv::TQuarantineModel model(nullptr, dir / "Quarantine", *system);
  const kv::TThreatFileItem threat(file.string(), "Trojan.Bench", 5);
  uintmax_t stored = 0;
  for (auto _ : state) {
    const auto records = model.Add(threat);
    // Reading the stored size and emptying the quarantine stay outside the measured time. The size
    // has to be read before DeleteAll, and emptying keeps backups from piling up over the
    // iterations.
    state.PauseTiming();
    stored = fs::file_size(dir / "Quarantine" / records[0]->FileNameContent());
    model.DeleteAll();
    state.ResumeTiming();
  }
  // Counts the bytes of the source file, not the stored ones, so the rate stays comparable between
  // samples that compress differently.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["stored_MiB"] = static_cast<double>(stored) / (1 << 20);
  fs::remove_all(dir);
}
// Argument 0 is the executables sample, 1 the random one. Wall time is used because waiting for
// the disk is part of the cost, and five fixed iterations bound the run to 500 MiB of input per
// sample.
BENCHMARK(BM_QuarantineFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListQuarantine(benchmark::State& state) {
  const fs::path dir = MakeFolder("list");
  auto system = kv::platform::OpenLocalSystem();
  // One real backup, then 10,000 records written beside it with its content.
  std::ofstream(dir / "one.exe") << "MZ a small file";
  kv::TQuarantineModel first(nullptr, dir / "Quarantine", *system);
  const auto model_record = first.Add(kv::TThreatFileItem((dir / "one.exe").string(), "Trojan.Bench", 5))[0];
  const fs::path content = dir / "Quarantine" / model_record->FileNameContent();
  // 9,999 records and the real backup make 10,000. They are written directly, sparing a full
  // backup for each; FileName and FileNameContent come from the same item, which keeps record and
  // content paired.
  for (int i = 0; i < 9999; ++i) {
    kv::TQuarantineFileItem item((dir / ("file" + std::to_string(i) + ".exe")).string(), "Trojan.Bench");
    const auto bytes = item.Serialize();
    std::ofstream(dir / "Quarantine" / item.FileName(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::copy_file(content, dir / "Quarantine" / item.FileNameContent());
  }
  size_t count = 0;
  for (auto _ : state) {
    // A new model in each iteration makes the listing start from the folder on disk, not from what
    // an earlier model holds in memory.
    kv::TQuarantineModel model(nullptr, dir / "Quarantine", *system);
    count = model.Count();
  }
  state.counters["records"] = static_cast<double>(count);
  fs::remove_all(dir);
}
BENCHMARK(BM_ListQuarantine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main for the whole program and runs the benchmarks registered in every file linked into
// it, so a second one would clash at link time.
BENCHMARK_MAIN();
