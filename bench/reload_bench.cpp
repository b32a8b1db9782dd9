// Reloading the database while lookups run beside it, as an update does
// while a scan goes on. Whole-process memory, so not a Google Benchmark:
//   reload_bench DBDIR [RELOADS] [LOOKUP_THREADS]
// Loads DBDIR, lets the lookup threads run for a second (steady state: the
// resident memory then), resets the process's peak (Linux: clear_refs 5),
// then reloads RELOADS times while the threads keep looking up digests of
// the whole-file table (records sampled from it, and misses) and composing
// the names of those found. Prints the steady and peak resident memory, the
// longest single lookup (digest and name) and how many took over 50 ms, and
// how many names differed from the name the record had before the reloads.
// The same lookups run as long again without a reload first: on a machine
// shared with other work a thread may wait for a core that long anyway.
// Both wall and thread CPU time of each lookup are taken; a lookup that pays
// for freeing the tables it held shows in both.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/db/database.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

struct Probe {
  kv::TMD5Rec rec;
  std::string name;  // before the reloads; empty for a miss
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reload_bench DBDIR [RELOADS] [LOOKUP_THREADS]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int reloads = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;

  kv::TkvbDB db;
  auto t0 = Clock::now();
  db.Load(dir);
  const double first_load = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<Probe> probes;
  {
    // Taken and dropped here: a snapshot held on would keep the first
    // tables in memory through every reload.
    const auto records = db.MD->Records();
    for (size_t i = 0; i < records->FArrSign.size(); i += 997) {
      Probe p{records->FArrSign[i], {}};
      p.name = db.IndexMaskToName(p.rec.mask);
      probes.push_back(std::move(p));
      Probe miss{records->FArrSign[i], {}};
      miss.rec.md5[3] ^= 0x5A;  // the same size, another digest
      probes.push_back(std::move(miss));
    }
  }
  if (probes.empty()) {
    std::fprintf(stderr, "no whole-file MD5 records in %s\n", dir.string().c_str());
    return 1;
  }
  std::mt19937_64 rng(1);
  std::shuffle(probes.begin(), probes.end(), rng);

  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0}, over_50ms{0}, cpu_over_50ms{0}, wrong{0};
  std::atomic<long long> longest_ns{0}, longest_cpu_ns{0};
  auto keep_max = [](std::atomic<long long>& m, long long v) {
    long long seen = m.load(std::memory_order_relaxed);
    while (v > seen && !m.compare_exchange_weak(seen, v)) {
    }
  };
  auto thread_cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      size_t i = static_cast<size_t>(t) * 7919;
      while (!stop.load(std::memory_order_relaxed)) {
        const Probe& p = probes[i++ % probes.size()];
        const auto start = Clock::now();
        const long long cpu_start = thread_cpu_ns();
        kv::TMD5Digest md5 = p.rec.md5;
        std::string name;
        {
          auto found = db.MD->Search(static_cast<int32_t>(p.rec.size), md5, nullptr);
          if (found) name = db.IndexMaskToName(found->mask);
        }
        const long long cpu = thread_cpu_ns() - cpu_start;
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        if (name != p.name) wrong.fetch_add(1, std::memory_order_relaxed);
        if (ns > 50'000'000) over_50ms.fetch_add(1, std::memory_order_relaxed);
        if (cpu > 50'000'000) cpu_over_50ms.fetch_add(1, std::memory_order_relaxed);
        keep_max(longest_ns, ns);
        keep_max(longest_cpu_ns, cpu);
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  malloc_trim(0);
  const long steady = StatusKiB("VmRSS");
  auto take = [&](const char* what, double seconds, long from) {
    std::printf("%s: %ld lookups in %.1f s on %d threads; longest %.2f ms (thread CPU %.2f ms); over 50 ms: %ld "
                "(thread CPU: %ld); names other than before: %ld\n",
                what, lookups.load() - from, seconds, threads, longest_ns.load() / 1e6, longest_cpu_ns.load() / 1e6,
                over_50ms.load(), cpu_over_50ms.load(), wrong.load());
    longest_ns = 0;
    longest_cpu_ns = 0;
    over_50ms = 0;
    cpu_over_50ms = 0;
  };
  std::printf("records: %d whole-file MD5, %d section MD5; first load %.3f s\n", db.MD->Count(), db.SMD->Count(),
              first_load);
  std::printf("steady resident memory: %.1f MiB\n", steady / 1024.0);
  take("warm-up", 1, 0);
  const bool reset = std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false;
  std::fflush(stdout);

  // The peak as sampled, in case the kernel's own cannot be reset.
  std::atomic<long> sampled_peak{steady};
  std::thread sampler([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const long rss = StatusKiB("VmRSS");
      if (rss > sampled_peak.load()) sampled_peak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<double> reload_seconds;
  const long before_reloads = lookups.load();
  t0 = Clock::now();
  for (int r = 0; r < reloads; ++r) {
    const auto r0 = Clock::now();
    db.Load(dir);
    reload_seconds.push_back(std::chrono::duration<double>(Clock::now() - r0).count());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double reloading = std::chrono::duration<double>(Clock::now() - t0).count();
  const long hwm = StatusKiB("VmHWM");
  const long peak = reset ? std::max(hwm, sampled_peak.load()) : sampled_peak.load();
  take("beside the reloads", reloading, before_reloads);
  // The control: as long again, no reload.
  const long before_control = lookups.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(reloading));
  take("the same time without a reload", reloading, before_control);
  stop = true;
  for (auto& w : workers) w.join();
  sampler.join();

  std::printf("peak during %d reloads: %.1f MiB (%s), %.2fx steady\n", reloads, peak / 1024.0,
              reset ? "VmHWM after clear_refs, and sampled every 2 ms" : "sampled every 2 ms only",
              static_cast<double>(peak) / static_cast<double>(steady));
  std::printf("reloads:");
  for (double s : reload_seconds) std::printf(" %.3f s", s);
  std::printf("\n");
  return 0;
}
