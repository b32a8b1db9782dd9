// Hive: one registry hive file, read and written through hivex.
//
// Key names are found case-insensitively (ASCII), as Windows does. A hive
// that hivex refuses (garbage, truncated, damaged) is reported with a clear
// error and never written. Writes stay in memory until Commit(), which
// writes a temporary file beside the hive, reads it back, keeps the old file
// as "<name>.bak" until the new one is renamed into place, and only then
// drops the backup: a failure at any step leaves the original as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/inspected_system.h"

typedef struct hive_h hive_h;

namespace kv::platform {

class Hive {
 public:
  using Node = size_t;  // 0: no node

  // Opens `file`; Error() says why when it could not be opened.
  static std::shared_ptr<Hive> Open(const std::filesystem::path& file, bool writable, std::string& error);
  // Writes an empty hive (only its root key) to `file`, replacing it
  // through a temporary file.
  static bool CreateEmpty(const std::filesystem::path& file, std::string& error);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  Node Root() const;
  // The key at `path` (backslash-separated, relative to `from`), or 0.
  Node Find(const std::string& path, Node from = 0) const;
  std::vector<std::string> SubKeyNames(Node node) const;
  std::vector<std::string> ValueNames(Node node) const;
  std::optional<RegValue> Value(Node node, const std::string& name) const;

  // Writing (a hive opened writable): the key at `path`, made with every
  // missing parent; 0 when it cannot be made.
  Node CreateKey(const std::string& path);
  bool SetValue(Node node, const RegValue& value);
  // Removes one value (false when there is none of that name).
  bool DeleteValue(Node node, const std::string& name);
  bool DeleteKey(Node node);
  // Writes the hive (to its own file when `to` is empty).
  Result Commit(const std::filesystem::path& to = {});

  const std::filesystem::path& File() const { return file_; }

 private:
  Hive(hive_h* h, std::filesystem::path file, bool writable) : h_(h), file_(std::move(file)), writable_(writable) {}
  Node Child(Node parent, const std::string& name) const;

  hive_h* h_;
  std::filesystem::path file_;
  bool writable_;
};

// The registry text of a value (UTF-16LE strings decoded; "" for others).
std::string RegValueText(const RegValue& value);
// A string value ("REG_SZ" or "REG_EXPAND_SZ") from UTF-8 text.
RegValue RegStringValue(const std::string& name, const std::string& text, bool expand = false);
RegValue RegDwordValue(const std::string& name, uint32_t v);

}  // namespace kv::platform
