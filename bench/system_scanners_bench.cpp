// The system scanners' own cost, the engine's checks left out (a check that
// answers "clean" at once stands in for it):
//  - every registry scanner (autoruns, services, browser helpers, COM
//    servers, hacks) on an offline installation with 5,000 Run values,
//    5,000 services and 5,000 CLSIDs (goal: under 1 s together);
//  - the memory scanner on this machine with 500 more processes running
//    (goal: under 0.5 s), each image checked once however many processes
//    run it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/offline/offline_windows.h"
#include "scan/system_scanners.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace pf = kv::platform;

namespace {

// A fixture that cannot be built would measure nothing: stop at once.
void Must(bool ok) {
  if (!ok) std::abort();
}
void Must(const kv::platform::Result& result) { Must(result.ok); }

const std::filesystem::path& Volume() {
  static kvtest::TempDir dir;
  static const bool built = [] {
    kvtest::WriteWindowsVolume(dir.path());
    std::string error;
    auto sw = pf::Hive::Open(dir / "Windows/System32/config/SOFTWARE", true, error);
    const auto run = sw->CreateKey("Microsoft\\Windows\\CurrentVersion\\Run");
    for (int i = 0; i < 5000; ++i) {
      Must(sw->SetValue(run, pf::RegStringValue("App" + std::to_string(i),
                                           "\"C:\\Program Files\\App" + std::to_string(i) + "\\app.exe\" /background")));
      const auto server = sw->CreateKey("Classes\\CLSID\\{" + std::to_string(10000000 + i) +
                                        "-0000-0000-0000-000000000000}\\InprocServer32");
      Must(sw->SetValue(server, pf::RegStringValue("", "C:\\Windows\\System32\\lib" + std::to_string(i) + ".dll")));
    }
    Must(sw->Commit());
    auto sys = pf::Hive::Open(dir / "Windows/System32/config/SYSTEM", true, error);
    for (int i = 0; i < 5000; ++i) {
      const auto key = sys->CreateKey("ControlSet002\\Services\\Svc" + std::to_string(i));
      Must(sys->SetValue(key, pf::RegStringValue("ImagePath", "\\SystemRoot\\System32\\svc" + std::to_string(i) + ".exe", true)));
    }
    Must(sys->Commit());
    return true;
  }();
  (void)built;
  return dir.path();
}

int32_t Clean(const std::string&, std::string&, int32_t) { return 0; }

std::unique_ptr<kv::SystemScanner> MakeScanner(int which, const pf::InspectedSystem& system) {
  switch (which) {
    case 0: return std::make_unique<kv::THacksScanner>(system);
    case 1: return std::make_unique<kv::TAutorunScanner>(system);
    case 2: return std::make_unique<kv::TBHOScanner>(system);
    case 3: return std::make_unique<kv::TActiveXScanner>(system);
    default: return std::make_unique<kv::TServiceScanner>(system);
  }
}
const char* const kNames[] = {"hacks", "autoruns", "browser helpers", "COM servers", "services"};

// Argument -1: all five; 0..4: one of them.
void BM_RegistryScanners(benchmark::State& state) {
  std::string error;
  const auto system = pf::OpenOfflineWindows(Volume(), "", error);
  if (!system) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(which < 0 ? "all five" : kNames[which]);
  int objects = 0;
  for (auto _ : state) {
    objects = 0;
    for (int i = which < 0 ? 0 : which; i <= (which < 0 ? 4 : which); ++i) {
      auto s = MakeScanner(i, *system);
      s->Check = Clean;
      s->SetScanCache(std::make_shared<kv::ScanCache>());
      objects += s->GetObjectCount();  // as the counting thread does
      s->Scan();
    }
  }
  state.counters["objects"] = objects;
}
BENCHMARK(BM_RegistryScanners)->DenseRange(-1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryScanner(benchmark::State& state) {
  std::vector<pid_t> children;
  for (int i = 0; i < 500; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child > 0) children.push_back(child);
  }
  ::usleep(500000);
  const auto system = pf::OpenLocalSystem();
  int checks = 0, processes = 0;
  for (auto _ : state) {
    kv::TMemoryScanner scanner(*system);
    checks = 0;
    scanner.Check = [&](const std::string&, std::string&, int32_t) {
      ++checks;
      return 0;
    };
    scanner.SetScanCache(std::make_shared<kv::ScanCache>());
    scanner.Scan();
    processes = scanner.ProcessedCount();
  }
  for (pid_t c : children) ::kill(c, SIGKILL);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  state.counters["processes"] = processes;
  state.counters["checks"] = checks;
}
BENCHMARK(BM_MemoryScanner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
