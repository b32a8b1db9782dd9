// RegistryFile: one file that holds a tree of registry keys, read and
// written offline. Two kinds stand behind it: a Windows hive (regf, through
// hivex) and a Wine registry text file (system.reg, user.reg, userdef.reg).
//
// Keys are found case-insensitively (ASCII), as Windows does. A file that
// cannot be read whole (garbage, truncated, damaged) is reported with a
// clear error and never written. Writes stay in memory until Commit(),
// which replaces the file through ReplaceFileChecked: nothing on disk
// changes unless the new file was written, flushed and read back. Many
// changes before one Commit cost one write of the file, and the file grows
// by no more than what the changed keys hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/inspected_system.h"

namespace kv::platform {

class RegistryFile {
 public:
  using Node = size_t;  // 0: no node

  virtual ~RegistryFile() = default;

  virtual Node Root() const = 0;
  // The key at `path` (backslash-separated, relative to `from`), or 0.
  virtual Node Find(const std::string& path, Node from = 0) const = 0;
  virtual std::vector<std::string> SubKeyNames(Node node) const = 0;
  virtual std::vector<std::string> ValueNames(Node node) const = 0;
  virtual std::optional<RegValue> Value(Node node, const std::string& name) const = 0;
  // How many subkeys and values the key holds, those whose names cannot be
  // read (invalid UTF-16 in a hive) included: a copy of a key that holds
  // more than its lists name would be incomplete.
  virtual size_t SubKeyCount(Node node) const { return SubKeyNames(node).size(); }
  virtual size_t ValueCount(Node node) const { return ValueNames(node).size(); }

  // Writing (a file opened writable): the key at `path`, made with every
  // missing parent; 0 when it cannot be made.
  virtual Node CreateKey(const std::string& path) = 0;
  // Adds the value, or replaces the one of the same name.
  [[nodiscard]] virtual bool SetValue(Node node, const RegValue& value) = 0;
  // Removes one value (false when there is none of that name).
  [[nodiscard]] virtual bool DeleteValue(Node node, const std::string& name) = 0;
  // Removes the key and everything below it (never the root).
  [[nodiscard]] virtual bool DeleteKey(Node node) = 0;
  // Writes the file (to its own place when `to` is empty).
  virtual Result Commit(const std::filesystem::path& to = {}) = 0;

  // What a reader should know about a file that opened (lines of a text
  // file that were skipped, say); "" when nothing.
  virtual std::string Warning() const { return ""; }

  virtual const std::filesystem::path& File() const = 0;

  // How many changes this handle has made since it was opened (keys made,
  // values set or deleted, keys deleted): a caller tells by it whether a
  // step that failed had changed something first.
  uint64_t Changes() const { return changes_; }

 protected:
  void Changed() { ++changes_; }

 private:
  uint64_t changes_ = 0;
};

// The parts of a backslash-separated key path (empty parts dropped).
std::vector<std::string> SplitRegistryPath(const std::string& path);

// Opens a hive or a Wine registry file, told apart by their first bytes.
std::shared_ptr<RegistryFile> OpenRegistryFile(const std::filesystem::path& file, bool writable, std::string& error);

// Replaces `target` with a new file: `write` writes it to the temporary
// path it is given, `check` reads that copy back (false with a reason when
// it is not what was meant). The copy is flushed, the old file is kept as
// "<target>.bak" until the rename has happened, and on any failure the
// temporary file is removed and `target` is left as it was.
Result ReplaceFileChecked(const std::filesystem::path& target,
                          const std::function<Result(const std::filesystem::path& tmp)>& write,
                          const std::function<Result(const std::filesystem::path& tmp)>& check);

// How many files ReplaceFileChecked has put in place in this process (tests
// count the writes of a clean by it).
uint64_t ReplacedFileCount();

}  // namespace kv::platform
