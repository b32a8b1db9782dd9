// Paths of an offline Windows system resolved below the root of one of its
// drives, the way Windows resolves them on that drive, and never anywhere
// else on this machine.
//
// A Windows path is first made lexically normal as Windows does before any
// file system sees it: "." parts dropped, ".." taking the previous part
// away and stopping at the drive's root ("C:\..\..\x" is "C:\x"). Then each
// part is looked up in its folder: the exact name, else the same name in
// another ASCII case (the first in listing order), else an 8.3 alias
// ("PROGRA~1"). A symbolic link met on the way is followed as if the drive's
// root were the root of the file system (what openat2's RESOLVE_IN_ROOT
// does): an absolute target starts again at the drive's root, and ".." in a
// target stops there. The walk holds each folder open (O_PATH, no link
// followed) while it looks in it, so a folder swapped for a link in between
// is not entered.
//
// The answer is the drive's root followed by the folders found: no link in
// it, no "..", never above the root. It names where the file was at the
// time of the walk; whoever opens it later opens it by that name.
//
// Linux only (the offline systems are read by the Linux build).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The parts of a path below a drive's root, lexically normal as Windows
// makes them: split at '\' and '/', "" and "." dropped, ".." removing the
// part before it and nothing at the root.
std::vector<std::string> WindowsPathParts(std::string_view path);

struct BelowRoot {
  // The root, then the parts as found (link targets in their place); parts
  // that do not exist follow as written.
  std::filesystem::path host;
  // Each of the path's own parts as its folder spells it ("" for one not
  // found); a part that is a link is spelt as the link's own name.
  std::vector<std::string> spelt;
  // Whether every part, and every link's target, exists.
  bool found = false;
};

// Symbolic links followed on one walk before it is taken for a loop (as
// the Linux kernel counts them).
inline constexpr int kMaxLinksFollowed = 40;

// Resolves `parts` (as WindowsPathParts gives them) below `root`. nullopt
// when the links loop, a link cannot be read, or a part holds a NUL (no
// file system has such a name). A root that cannot be opened holds nothing: the parts follow it
// as written.
std::optional<BelowRoot> ResolveBelowRoot(const std::filesystem::path& root, const std::vector<std::string>& parts);

}  // namespace kv::platform
