// PlaceFolders: the folder values of an inspected system that place rules
// expand ("%appdata%", "%programfiles%", ...). Plain data: the programs
// compute it from the inspected system (scan/place_folders.*) and hand it to
// the engine through its C interface (DBSetPlaceFolders), which expands the
// rules with it (engine/db/place_item.*).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kv {

struct PlaceFolders {
  // Single folders by variable ("%windir%" -> "c:\windows"); a variable
  // without a value expands to nothing.
  std::map<std::string, std::string> single;
  // The 32-bit programs' view of "%programfiles%", "%system%", "%commondir%"
  // (item86); the single value where absent.
  std::map<std::string, std::string> single86;
  // Per-user lists by folder kind ("AppData", "Local AppData", "LocalLow",
  // "Startup", ...): every user's folder of that kind, sorted, without
  // duplicates (the first entry in sort order becomes a rule's item).
  std::map<std::string, std::vector<std::string>> per_user;
  // Windows 6 (Vista) and later keep LocalLow beside Local AppData.
  bool windows6 = true;
  // For "%tasks%": the system folder, the Windows folder, the 32-bit system folder.
  std::string system_dir, windows_dir, system86_dir;
};

}  // namespace kv
