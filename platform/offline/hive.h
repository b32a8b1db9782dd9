// Hive: one registry hive file (regf), read and written through hivex.
//
// A hive that hivex refuses (garbage, truncated, damaged) is reported with a
// clear error and never written. Commit() has hivex write a temporary copy,
// reads it back with hivex and only then renames it into place (see
// ReplaceFileChecked).
//
// hivex rewrites a key's whole value list, every value's data included, on
// each value it sets or deletes, and never reuses the space it frees: a
// hive grew by the size of a key's values at every change. Value changes
// are therefore kept here, per key, and each changed key's values are
// handed to hivex once, at Commit(): the hive grows by what the changed
// keys hold, once per commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "platform/inspected_system.h"
#include "platform/offline/registry_file.h"

typedef struct hive_h hive_h;

namespace kv::platform {

class Hive final : public RegistryFile {
 public:
  // Opens `file`; Error() says why when it could not be opened.
  static std::shared_ptr<Hive> Open(const std::filesystem::path& file, bool writable, std::string& error);
  // Writes an empty hive (only its root key) to `file`, replacing it
  // through a temporary file.
  [[nodiscard]] static bool CreateEmpty(const std::filesystem::path& file, std::string& error);
  ~Hive() override;
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  Node Root() const override;
  Node Find(const std::string& path, Node from = 0) const override;
  std::vector<std::string> SubKeyNames(Node node) const override;
  std::vector<std::string> ValueNames(Node node) const override;
  std::optional<RegValue> Value(Node node, const std::string& name) const override;
  size_t SubKeyCount(Node node) const override;
  size_t ValueCount(Node node) const override;
  Node CreateKey(const std::string& path) override;
  [[nodiscard]] bool SetValue(Node node, const RegValue& value) override;
  [[nodiscard]] bool DeleteValue(Node node, const std::string& name) override;
  [[nodiscard]] bool DeleteKey(Node node) override;
  Result Commit(const std::filesystem::path& to = {}) override;

  const std::filesystem::path& File() const override { return file_; }

 private:
  Hive(hive_h* h, std::filesystem::path file, bool writable) : h_(h), file_(std::move(file)), writable_(writable) {}
  Node Child(Node parent, const std::string& name) const;
  // All values of a key as hivex holds them; nullopt when one cannot be
  // read (rewriting the key would lose it) or the node is no key.
  std::optional<std::vector<RegValue>> ReadValues(Node node) const;
  // The key's values as they will be written, made from the hive at the
  // key's first change; null when they cannot all be read.
  std::vector<RegValue>* ValuesToWrite(Node node);
  const std::vector<RegValue>* PendingValues(Node node) const;
  // Hands every changed key's values to hivex.
  Result WritePendingValues();

  hive_h* h_;
  std::filesystem::path file_;
  bool writable_;
  // hivex keeps state per handle: one call at a time (scanners count on
  // one thread while another scans).
  mutable std::recursive_mutex lock_;
  // Each key's children by lower-cased name, made when first looked in.
  mutable std::unordered_map<Node, std::unordered_map<std::string, Node>> child_index_;
  // The values of keys changed since the last commit, in their order, as
  // they will be written.
  std::unordered_map<Node, std::vector<RegValue>> pending_values_;
};


}  // namespace kv::platform
