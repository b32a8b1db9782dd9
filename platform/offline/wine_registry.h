// WineRegistryFile: a Wine registry text file (system.reg, user.reg,
// userdef.reg), read and written behind the same interface as a hive.
//
// The format, as Wine writes it:
//
//   WINE REGISTRY Version 2
//   ;; All keys relative to REGISTRY\\Machine
//
//   #arch=win64
//
//   [Software\\Microsoft\\Windows\\CurrentVersion\\Run] 1797217990
//   #time=1dd8b790c4ddd9e
//   "Tool"="C:\\Program Files\\Tool\\tool.exe"
//   @=str(2):"%SystemRoot%\\x.dll"
//   "Count"=dword:00000007
//   "Blob"=hex:01,02,ff
//   "Multi"=hex(7):41,00,00,00,00,00
//
// Each block names a key by its path below the file's root, with the time
// it was written; "#" lines carry the key's metadata ("#time=", "#class=",
// "#link" for a symbolic link whose target is its "SymbolicLinkValue").
// Strings are escaped C-style: \\ \" \n \t..., \xNNNN for a UTF-16 code
// unit, octal for other control characters. Keys that only hold other keys
// need no block of their own. Hex data continues on the next line after a
// trailing backslash.
//
// What was read and not changed is written back byte for byte; changed and
// new keys and values are written the way Wine writes them. Lines that
// cannot be read are skipped (and counted, Warning() says so) when the
// file is opened for reading; a file with such lines is never opened for
// writing, since writing it would drop them. Links whose target lies in the
// same file are followed, at most 16 in a row.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/offline/registry_file.h"

namespace kv::platform {

class WineRegistryFile final : public RegistryFile {
 public:
  static std::shared_ptr<WineRegistryFile> Open(const std::filesystem::path& file, bool writable, std::string& error);
  // Reads the file's text (`file` is where it will be written); nullptr
  // with `error` set when it is not a Wine registry file.
  static std::shared_ptr<WineRegistryFile> Parse(const std::string& text, std::filesystem::path file, bool writable,
                                                 std::string& error);
  // Writes an empty file whose keys are relative to `relative_to`
  // ("REGISTRY\Machine", "REGISTRY\User\S-1-5-21-...").
  static Result CreateEmpty(const std::filesystem::path& file, const std::string& relative_to);

  Node Root() const override { return 1; }
  Node Find(const std::string& path, Node from = 0) const override;
  std::vector<std::string> SubKeyNames(Node node) const override;
  std::vector<std::string> ValueNames(Node node) const override;
  std::optional<RegValue> Value(Node node, const std::string& name) const override;
  Node CreateKey(const std::string& path) override;
  [[nodiscard]] bool SetValue(Node node, const RegValue& value) override;
  [[nodiscard]] bool DeleteValue(Node node, const std::string& name) override;
  [[nodiscard]] bool DeleteKey(Node node) override;
  Result Commit(const std::filesystem::path& to = {}) override;
  std::string Warning() const override;
  const std::filesystem::path& File() const override { return file_; }

  // What the file's keys are relative to, as its header says
  // ("REGISTRY\User\S-1-5-21-0-0-0-1000"); "" when it does not say.
  const std::string& RelativeTo() const { return relative_to_; }
  // The file's text as it would be written now.
  std::string Serialize() const;

 private:
  struct Val {
    RegValue value;
    std::string raw;  // the lines as read; "" once changed (written anew)
  };
  struct Key {
    std::u16string name;  // as stored, so that no name is lost to conversion
    std::string utf8;     // what callers see
    Node parent = 0;
    std::map<std::string, Node> children;  // by lower-case name
    std::vector<Val> values;
    std::string header;              // the "[path] time" line as read; "" for a new key
    std::vector<std::string> meta;   // "#time=...", "#class=...", "#link", comments
    bool listed = false;             // had a block of its own
    bool deleted = false;
    bool changed = false;
    bool link = false;
  };

  WineRegistryFile(std::filesystem::path file, bool writable) : file_(std::move(file)), writable_(writable) {}
  [[nodiscard]] bool Load(const std::string& text, std::string& error);
  Node Child(Node parent, const std::string& name) const;
  Node AddChild(Node parent, std::u16string name);
  Node Resolve(Node node, int hops = 0) const;
  Node Walk(const std::vector<std::string>& parts, Node from, int hops) const;
  bool Written(Node node) const;
  std::u16string FullName(Node node) const;
  void Touch(Node node);

  std::filesystem::path file_;
  bool writable_;
  std::string preamble_;     // everything before the first key, as read
  std::string relative_to_;
  std::vector<Key> keys_;    // [0] unused, [1] the root
  std::vector<Node> order_;  // blocks in file order, new keys last
  size_t skipped_lines_ = 0;
  size_t first_skipped_ = 0;  // its line number (from 1)
};

// Whether a Wine server is running on the prefix at `prefix`: it keeps the
// registry in memory and writes it over the files when it ends, so changes
// made beside it would be lost.
bool WineServerRunning(const std::filesystem::path& prefix);

}  // namespace kv::platform
