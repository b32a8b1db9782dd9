/*
 * Tells registry files apart, splits key paths and swaps a finished new file in for an old one.
 * The swap runs in a fixed order: the caller's function writes a temporary file, which is flushed,
 * handed to the caller's check, and only then renamed over the target. A counter of finished swaps
 * is the one state shared between calls.
 */
#include "platform/offline/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/offline/hive.h"
#include "platform/offline/wine_registry.h"

namespace kv::platform {
namespace fs = std::filesystem;

std::vector<std::string> SplitRegistryPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      // A moved-from string has no defined content, so the clear below is what empties it for the
      // next part.
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::shared_ptr<RegistryFile> OpenRegistryFile(const fs::path& file, bool writable, std::string& error) {
  char magic[4] = {};
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = file.string() + ": cannot open (" + std::strerror(errno ? errno : ENOENT) + ")";
      return nullptr;
    }
    in.read(magic, sizeof magic);
  }
  // A file shorter than four bytes leaves zeros in `magic` and goes to the hive reader.
  if (std::memcmp(magic, "WINE", 4) == 0) return WineRegistryFile::Open(file, writable, error);
  return Hive::Open(file, writable, error);
}

namespace {

std::atomic<uint64_t> g_replaced_files{0};

// Flushes a file (or a folder's entries) to the disk.
bool Sync(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result ReplaceFileChecked(const fs::path& target, const std::function<Result(const fs::path&)>& write,
                          const std::function<Result(const fs::path&)>& check) {
  std::mt19937_64 rng(std::random_device{}());
  // Beside the target, so the rename never has to cross file systems.
  const fs::path tmp = target.string() + "." + std::to_string(rng()) + ".tmp";
  std::error_code ec;
  auto fail = [&](std::string why) {
    fs::remove(tmp, ec);
    return Result::Fail(std::move(why));
  };
  if (Result r = write(tmp); !r.ok) return fail(r.error);
  if (!Sync(tmp, false)) return fail(target.string() + ": cannot flush the new copy: " + std::strerror(errno));
  if (Result r = check(tmp); !r.ok) return fail(target.string() + ": the new copy does not read back: " + r.error);
  const fs::path backup = target.string() + ".bak";
  const bool had_file = fs::exists(target, ec);
  if (had_file) {
    // A hard link cannot be made over an existing name, so a leftover backup goes first.
    fs::remove(backup, ec);
    fs::create_hard_link(target, backup, ec);  // the old file stays reachable until the rename is done
    if (ec) fs::copy_file(target, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(target.string() + ": cannot keep a backup: " + ec.message());
  }
  fs::rename(tmp, target, ec);
  if (ec) return fail(target.string() + ": " + ec.message());
  // Flushing the folder makes the rename itself lasting; a failure is ignored, since the new file
  // is already in place.
  Sync(target.parent_path().empty() ? fs::path(".") : target.parent_path(), true);
  if (had_file) fs::remove(backup, ec);
  ++g_replaced_files;
  return Result::Ok();
}

uint64_t ReplacedFileCount() { return g_replaced_files.load(); }

}  // namespace kv::platform
