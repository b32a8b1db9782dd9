// Fuzz target for path resolution inside an offline system. The input is a
// list of lines that build a tree of folders, files and symbolic links (any
// target: absolute, relative, climbing with "..") on a mounted volume and in
// a Wine prefix's drive_c, point the prefix's dosdevices drive letters
// anywhere, and then ask for paths (Windows paths with any drive, "..", 8.3
// names, mixed separators, and paths of this machine):
//
//   d NAME           a folder (NAME below the drive's root, '/' between parts)
//   f NAME           a file
//   l NAME<TAB>TO    a symbolic link NAME -> TO
//   D L<TAB>TO       the prefix's drive L: -> TO (dosdevices/l:)
//   q PATH           resolve PATH on both systems; "@" at its start stands
//                    for the volume's root on this machine, "#" for the prefix's
//
// Whatever the input, an answer is never outside its system: it lies below
// the system's root by name, and the part of it that exists is really there
// (no link on the way leads elsewhere). The tree is made afresh for each
// input beside a folder "out" that stands for the rest of the machine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/str_utils.h"
#include "platform/offline/offline_windows.h"
#include "platform/offline/path_below_root.h"
#include "tests/support/windows_volume.h"

namespace pf = kv::platform;
namespace fs = std::filesystem;

namespace {

struct Places {
  fs::path base, volume, prefix, out;
  // The folder goes when the process ends (libFuzzer's and the replay's
  // ends both run static destructors).
  ~Places() {
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }
};

const Places& Base() {
  static const Places places = [] {
    Places p;
    std::string dir = "/tmp/kvfuzz-path-resolution.XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    p.base = fs::canonical(dir);
    p.volume = p.base / "volume";
    p.prefix = p.base / "prefix";
    p.out = p.base / "out";
    kvtest::WriteWindowsVolume(p.volume);
    kvtest::WriteWinePrefix(p.prefix);
    fs::create_directories(p.out / "deep");
    std::ofstream(p.out / "secret") << "outside";
    return p;
  }();
  return places;
}

// Whether `host` is below `root` by name and, where it exists, really.
bool Beneath(const fs::path& host, const fs::path& root) {
  const fs::path by_name = host.lexically_normal().lexically_relative(root);
  if (by_name.empty() || *by_name.begin() == "..") return false;
  for (const auto& part : by_name)
    if (part == "..") return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(host, ec);
  if (ec) return true;  // nothing of it can be looked at: it is where its name says
  const fs::path really = real.lexically_relative(root);
  return !really.empty() && *really.begin() != "..";
}

// A name from the input as parts below a drive's root: never absolute,
// never "..", never the hives' folders (they stay for the next input).
std::optional<fs::path> EntryName(const std::string& text) {
  fs::path out;
  for (const auto& part : fs::path(text)) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    out /= s;
  }
  if (out.empty()) return std::nullopt;
  const std::string first = kv::LowerAscii(out.begin()->string());
  if (first == "windows" || first == "users") return std::nullopt;
  return out;
}

// Whether `entry` can be made below `drive` without going through a link
// the input made before (which could lead anywhere on this machine), and
// without writing through one at its own place.
bool SafeToMake(const fs::path& drive, const fs::path& entry) {
  fs::path at = drive;
  std::error_code ec;
  for (const auto& part : entry) {
    at /= part;
    const auto status = fs::symlink_status(at, ec);
    if (fs::is_symlink(status)) return false;
    if (!fs::exists(status)) return true;  // the rest is made fresh
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Places& at = Base();
  const fs::path drive_c = at.prefix / "drive_c", devices = at.prefix / "dosdevices";
  std::error_code ec;
  // Last input's tree away: the made entries at the volume's root, the
  // whole of drive_c and dosdevices.
  for (const auto& e : fs::directory_iterator(at.volume, ec)) {
    const std::string name = kv::LowerAscii(e.path().filename().string());
    if (name != "windows" && name != "users") fs::remove_all(e.path(), ec);
  }
  fs::remove_all(drive_c, ec);
  fs::remove_all(devices, ec);
  fs::create_directories(drive_c / "windows/system32", ec);
  fs::create_directories(drive_c / "users/ann", ec);
  fs::create_directories(devices, ec);
  fs::create_directory_symlink("../drive_c", devices / "c:", ec);

  std::vector<std::string> queries;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0, lines = 0;
  while (start < input.size() && lines++ < 64) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2 || line[1] != ' ') continue;
    const std::string rest = line.substr(2);
    const size_t tab = rest.find('\t');
    const std::string name = rest.substr(0, tab), to = tab == std::string::npos ? "" : rest.substr(tab + 1);
    if (name.find('\0') != std::string::npos || to.find('\0') != std::string::npos) continue;
    switch (line[0]) {
      case 'q': queries.push_back(rest); break;
      case 'D':
        if (!name.empty() && std::isalpha(static_cast<unsigned char>(name[0]))) {
          const fs::path link = devices / (std::string(1, kv::LowerAscii(name[0])) + ":");
          fs::remove(link, ec);
          fs::create_symlink(to, link, ec);
        }
        break;
      case 'd':
      case 'f':
      case 'l': {
        const auto entry = EntryName(name);
        if (!entry) break;
        for (const fs::path& drive : {at.volume, drive_c}) {
          if (!SafeToMake(drive, *entry)) continue;
          fs::create_directories((drive / *entry).parent_path(), ec);
          if (line[0] == 'd') fs::create_directories(drive / *entry, ec);
          if (line[0] == 'f') std::ofstream(drive / *entry) << "inside";
          if (line[0] == 'l') fs::create_symlink(to, drive / *entry, ec);
        }
        break;
      }
      default: break;
    }
  }

  std::string error;
  const auto volume = pf::OpenOfflineWindows(at.volume, "", error);
  const auto prefix = pf::OpenOfflineWindows(at.prefix, "", error);
  Check(volume && prefix);
  for (std::string q : queries) {
    for (const auto& [system, root] : {std::pair{volume.get(), at.volume}, std::pair{prefix.get(), at.prefix}}) {
      std::string path = q;
      if (!path.empty() && path[0] == '@') path = at.volume.string() + path.substr(1);
      if (!path.empty() && path[0] == '#') path = at.prefix.string() + path.substr(1);
      if (const auto host = system->files().HostPath(path)) Check(Beneath(*host, root));
      if (const auto long_name = system->files().LongPathName(path))
        if (const auto host = system->files().HostPath(*long_name)) Check(Beneath(*host, root));
      (void)system->files().ShortcutTarget(path);
    }
    if (const auto found = pf::ResolveCaseInsensitive(at.volume, q)) Check(Beneath(*found, at.volume));
    if (const auto below = pf::ResolveBelowRoot(drive_c, pf::WindowsPathParts(q))) Check(Beneath(below->host, drive_c));
  }
  // The rest of the machine is as it was.
  std::ifstream secret(at.out / "secret");
  std::string text;
  std::getline(secret, text);
  Check(text == "outside");
  return 0;
}
