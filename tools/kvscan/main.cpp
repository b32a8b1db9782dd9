// kvscan: the console front end of Kelvo Sweeper.
//
//   kvscan scan [--db DIR] [--options N] [--threads N] [--json] PATH...
//   kvscan db [--db DIR]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "lib/file_info.h"
#include "tools/kvscan/engine_client.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;
constexpr uint32_t kDefaultOptions = 0x102FF;

constexpr const char* kUsage = R"(Usage:
  kvscan scan [--db DIR] [--options N] [--threads N] [--json] PATH...
  kvscan db [--db DIR]
  kvscan info FILE
  kvscan --help | --version

Commands:
  scan   check files and folders (folders recursively) against the database
  db     show the loaded database: versions, dates, signature and place counts
  info   print the file information record of FILE (JSON, one line)

Options:
  --db DIR      database folder holding dbmain.kvb and dbaddon.kvb
                (default: the bundled database next to kvscan)
  --options N   check options, decimal or 0x-hexadecimal (default 0x102FF)
  --threads N   check files on N threads (default 1); with more than one,
                files are reported in the order their checks end
  --json        one JSON object per file checked, then a summary object

Output of scan: "PATH: NAME FOUND" for each detection, then a summary.
Exit status: 0 nothing found, 1 something found, 2 error (bad arguments,
database folder missing).
)";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "kvscan: %s\n\n%s", problem.c_str(), kUsage);
  return kExitError;
}

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The bundled database: next to the program in a build tree, or in the
// installed share folder.
fs::path DefaultDatabaseDir() {
  const fs::path dir = ExecutableDir();
  for (const fs::path& candidate : {dir / "db", dir / ".." / "share" / "kelvo-sweeper" / "db"}) {
    std::error_code ec;
    if (fs::exists(candidate / "dbmain.kvb", ec) || fs::exists(candidate / "dbaddon.kvb", ec))
      return candidate;
  }
  return dir / "db";
}

bool ParseOptions(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(begin, &end, hex ? 16 : 10);
  if (errno || *end || end == begin || v > 0xFFFFFFFFull || begin[0] == '-' || begin[0] == '+')
    return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Summary {
  uint64_t files = 0;
  uint64_t threats = 0;
  uint64_t errors = 0;
  uint64_t skipped = 0;
};

class Scanner {
 public:
  Scanner(kvscan::EngineClient& engine, uint32_t options, bool json, unsigned threads)
      : engine_(engine), options_(options), json_(json), progress_(!json && isatty(STDOUT_FILENO)) {
    // With one thread the walk checks each file itself; with more, the walk
    // feeds a bounded queue that the workers empty.
    if (threads > 1)
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Scanner() { StopWorkers(); }

  void ScanPath(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(st)) st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      // Let the engine give its verdict on a path that does not exist (64).
      CheckFile(path);
      return;
    }
    if (fs::is_directory(st)) {
      WalkFolder(path);
      return;
    }
    CheckFile(path);
  }

  // Waits for the queued checks to end.
  void Drain() { StopWorkers(); }

  void Finish(double seconds) {
    ClearProgress();
    if (json_) {
      ordered_json s;
      s["files"] = summary_.files;
      s["threats"] = summary_.threats;
      s["errors"] = summary_.errors;
      s["skipped"] = summary_.skipped;
      s["seconds"] = seconds;
      std::printf("%s\n", Dump(ordered_json{{"summary", s}}).c_str());
    } else {
      std::printf("\n----------- SCAN SUMMARY -----------\n");
      std::printf("Files checked: %llu\n", static_cast<unsigned long long>(summary_.files));
      std::printf("Threats found: %llu\n", static_cast<unsigned long long>(summary_.threats));
      std::printf("Errors: %llu\n", static_cast<unsigned long long>(summary_.errors));
      if (summary_.skipped)
        std::printf("Skipped (not regular files): %llu\n",
                    static_cast<unsigned long long>(summary_.skipped));
      std::printf("Time: %.3f s\n", seconds);
    }
    std::fflush(stdout);
  }

  const Summary& Totals() const { return summary_; }

 private:
  void WalkFolder(const fs::path& folder) {
    std::error_code ec;
    // Symbolic links to folders are not followed: they could loop, and the
    // folder they name is scanned where it really lives.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      ReportError(folder, ec.message());
      return;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) {
        ReportError(it->path(), ec.message());
        ec.clear();
        continue;
      }
      std::error_code sec;
      auto st = it->status(sec);
      if (sec || fs::is_directory(st)) continue;
      if (!fs::is_regular_file(st)) {
        ++summary_.skipped;
        continue;
      }
      CheckFile(it->path());
    }
  }

  void CheckFile(const fs::path& path) {
    if (workers_.empty()) {
      Report(path.string(), engine_.Check(path.string(), static_cast<int32_t>(options_)));
      return;
    }
    std::unique_lock lock(queue_mutex_);
    queue_space_.wait(lock, [&] { return queue_.size() < kQueueLimit; });
    queue_.push_back(path.string());
    queue_ready_.notify_one();
  }

  void Work() {
    for (;;) {
      std::string path;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        path = std::move(queue_.front());
        queue_.pop_front();
        queue_space_.notify_one();
      }
      const auto outcome = engine_.Check(path, static_cast<int32_t>(options_));
      std::lock_guard out(output_mutex_);
      Report(path, outcome);
    }
  }

  void StopWorkers() {
    {
      std::lock_guard lock(queue_mutex_);
      closing_ = true;
    }
    queue_ready_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // Counts and prints one check's outcome (under the output lock when
  // workers run).
  void Report(const std::string& p, const kvscan::CheckOutcome& outcome) {
    ++summary_.files;
    if (outcome.infected) ++summary_.threats;
    if (outcome.result == 64 || outcome.result == 66) ++summary_.errors;
    if (json_) {
      ordered_json j;
      j["path"] = p;
      j["result"] = outcome.result;
      j["infected"] = outcome.infected;
      j["name"] = outcome.name;
      std::printf("%s\n", Dump(j).c_str());
      return;
    }
    if (outcome.infected) {
      ClearProgress();
      std::printf("%s: %s FOUND\n", p.c_str(), outcome.name.c_str());
      std::fflush(stdout);
    }
    ShowProgress(p);
  }

  void ReportError(const fs::path& path, const std::string& message) {
    std::lock_guard out(output_mutex_);
    ++summary_.errors;
    ClearProgress();
    std::fprintf(stderr, "kvscan: %s: %s\n", path.c_str(), message.c_str());
  }

  void ShowProgress(const std::string& current) {
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_progress_ < std::chrono::milliseconds(100)) return;
    last_progress_ = now;
    std::string shown = current.size() > 50 ? "..." + current.substr(current.size() - 47) : current;
    std::printf("\r\033[KChecked %llu files, %llu threats: %s",
                static_cast<unsigned long long>(summary_.files),
                static_cast<unsigned long long>(summary_.threats), shown.c_str());
    std::fflush(stdout);
    progress_shown_ = true;
  }

  void ClearProgress() {
    if (!progress_shown_) return;
    std::printf("\r\033[K");
    progress_shown_ = false;
  }

  kvscan::EngineClient& engine_;
  uint32_t options_;
  bool json_;
  bool progress_;
  bool progress_shown_ = false;
  std::chrono::steady_clock::time_point last_progress_{};
  Summary summary_;

  static constexpr size_t kQueueLimit = 1024;
  std::vector<std::thread> workers_;
  std::mutex queue_mutex_, output_mutex_;
  std::condition_variable queue_ready_, queue_space_;
  std::deque<std::string> queue_;
  bool closing_ = false;
};

struct Args {
  std::string command;
  std::string db;
  uint32_t options = kDefaultOptions;
  bool json = false;
  unsigned threads = 1;
  std::vector<std::string> paths;
};

bool LoadDatabase(kvscan::EngineClient& engine, const std::string& db_arg) {
  fs::path dir = db_arg.empty() ? DefaultDatabaseDir() : fs::path(db_arg);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "kvscan: database folder not found: %s\n", dir.c_str());
    return false;
  }
  std::string error;
  if (!engine.Load(dir.string(), error)) {
    std::fprintf(stderr, "kvscan: cannot load the database from %s: %s\n", dir.c_str(), error.c_str());
    return false;
  }
  return true;
}

int RunDb(kvscan::EngineClient& engine) {
  ordered_json out;
  out["main"] = {{"version", engine.BaseVersion()},
                 {"date", engine.BaseDate()},
                 {"signatures", engine.BaseSignatures()}};
  out["addon"] = {{"version", engine.AddonVersion()},
                  {"date", engine.AddonDate()},
                  {"signatures", engine.AddonSignatures()}};
  out["places"] = {{"main", engine.PlaceBaseAmount()}, {"addon", engine.PlaceAddonAmount()}};
  std::printf("%s\n", Dump(out).c_str());
  return kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return kExitClean;
    }
    if (a == "--version") {
      std::printf("kvscan %s\n", KV_VERSION);
      return kExitClean;
    }
    if (a == "--db") {
      if (++i >= argc) return Usage("--db needs a folder");
      args.db = argv[i];
    } else if (a == "--options") {
      if (++i >= argc || !ParseOptions(argv[i], args.options))
        return Usage("--options needs a number (decimal or 0x-hexadecimal, 32 bits)");
    } else if (a == "--threads") {
      uint32_t n = 0;
      if (++i >= argc || !ParseOptions(argv[i], n) || n < 1 || n > 256)
        return Usage("--threads needs a number from 1 to 256");
      args.threads = n;
    } else if (a == "--json") {
      args.json = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) args.paths.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (args.command.empty()) {
      args.command = a;
    } else {
      args.paths.push_back(a);
    }
  }
  if (args.command.empty()) return Usage("no command given");

  kvscan::EngineClient engine;
  if (args.command == "db") {
    if (!args.paths.empty()) return Usage("db takes no paths");
    if (!LoadDatabase(engine, args.db)) return kExitError;
    return RunDb(engine);
  }
  if (args.command == "info") {
    if (args.paths.size() != 1) return Usage("info takes exactly one file");
    std::error_code ec;
    if (!fs::is_regular_file(args.paths[0], ec)) {
      std::printf("{}\n");
      std::fprintf(stderr, "kvscan: not a file: %s\n", args.paths[0].c_str());
      return kExitError;
    }
    std::printf("%s\n", kv::TFileInfo::GetFileFullInfoAsJsonString(args.paths[0]).c_str());
    return kExitClean;
  }
  if (args.command != "scan") return Usage("unknown command " + args.command);
  if (args.paths.empty()) return Usage("scan needs at least one path");
  if (!LoadDatabase(engine, args.db)) return kExitError;

  const auto start = std::chrono::steady_clock::now();
  Scanner scanner(engine, args.options, args.json, args.threads);
  for (const auto& p : args.paths) scanner.ScanPath(p);
  scanner.Drain();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  scanner.Finish(seconds);
  return scanner.Totals().threats ? kExitFound : kExitClean;
}
