#include "platform/offline/hive.h"

#include <hivex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/str_utils.h"
#include "platform/offline/empty_hive.h"

namespace kv::platform {
namespace fs = std::filesystem;

std::shared_ptr<Hive> Hive::Open(const fs::path& file, bool writable, std::string& error) {
  errno = 0;
  hive_h* h = hivex_open(file.c_str(), writable ? HIVEX_OPEN_WRITE : 0);
  if (!h) {
    error = file.string() + ": not a usable registry hive (" + (errno ? std::strerror(errno) : "unknown error") + ")";
    return nullptr;
  }
  return std::shared_ptr<Hive>(new Hive(h, file, writable));
}

bool Hive::CreateEmpty(const fs::path& file, std::string& error) {
  const auto bytes = EmptyHive();
  const Result r = ReplaceFileChecked(
      file,
      [&](const fs::path& tmp) {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return out.flush() ? Result::Ok() : Result::Fail(tmp.string() + ": cannot write");
      },
      [&](const fs::path&) { return Result::Ok(); });  // the template itself is checked by its tests
  if (!r.ok) error = r.error;
  return r.ok;
}

Hive::~Hive() {
  if (h_) hivex_close(h_);
}

Hive::Node Hive::Root() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return hivex_root(h_);
}

Hive::Node Hive::Child(Node parent, const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A key's children by their ASCII-lower-cased names, made once per key:
  // walking a key of thousands of subkeys (CLSID, Services) for each
  // lookup converted every name each time. Writes drop the index.
  auto it = child_index_.find(parent);
  if (it == child_index_.end()) {
    std::unordered_map<std::string, Node> index;
    if (hive_node_h* children = hivex_node_children(h_, parent)) {
      for (size_t i = 0; children[i]; ++i) {
        char* n = hivex_node_name(h_, children[i]);
        if (n) index.emplace(LowerAscii(std::string(n)), children[i]);  // the first of equal names wins
        std::free(n);
      }
      std::free(children);
    }
    it = child_index_.emplace(parent, std::move(index)).first;
  }
  const auto found = it->second.find(LowerAscii(name));
  return found == it->second.end() ? 0 : found->second;
}

Hive::Node Hive::Find(const std::string& path, Node from) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Node node = from ? from : Root();
  for (const std::string& part : SplitRegistryPath(path)) {
    node = Child(node, part);
    if (!node) return 0;
  }
  return node;
}

std::vector<std::string> Hive::SubKeyNames(Node node) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::string> out;
  hive_node_h* children = hivex_node_children(h_, node);
  if (!children) return out;
  for (size_t i = 0; children[i]; ++i) {
    char* n = hivex_node_name(h_, children[i]);
    if (n) out.emplace_back(n);
    std::free(n);
  }
  std::free(children);
  return out;
}

std::vector<std::string> Hive::ValueNames(Node node) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::string> out;
  hive_value_h* values = hivex_node_values(h_, node);
  if (!values) return out;
  for (size_t i = 0; values[i]; ++i) {
    char* k = hivex_value_key(h_, values[i]);
    if (k) out.emplace_back(k);
    std::free(k);
  }
  std::free(values);
  return out;
}

size_t Hive::SubKeyCount(Node node) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  hive_node_h* children = hivex_node_children(h_, node);
  size_t n = 0;
  if (children)
    while (children[n]) ++n;
  std::free(children);
  return n;
}

size_t Hive::ValueCount(Node node) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  hive_value_h* values = hivex_node_values(h_, node);
  size_t n = 0;
  if (values)
    while (values[n]) ++n;
  std::free(values);
  return n;
}

std::optional<RegValue> Hive::Value(Node node, const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  hive_value_h* values = hivex_node_values(h_, node);
  if (!values) return std::nullopt;
  std::optional<RegValue> out;
  for (size_t i = 0; values[i] && !out; ++i) {
    char* k = hivex_value_key(h_, values[i]);
    if (k && SameTextAscii(k, name)) {
      // A hive may hold any 32-bit type, not only those hive_type names:
      // the type is taken as a plain number (RegType has a fixed underlying
      // type, so every value is valid for it).
      static_assert(sizeof(hive_type) == sizeof(uint32_t));
      uint32_t type = 0;
      size_t len = 0;
      char* data = hivex_value_value(h_, values[i], reinterpret_cast<hive_type*>(&type), &len);
      if (data) {
        out = RegValue{k, static_cast<RegType>(type), std::vector<uint8_t>(data, data + len)};
        std::free(data);
      }
    }
    std::free(k);
  }
  std::free(values);
  return out;
}

Hive::Node Hive::CreateKey(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return 0;
  Node node = Root();
  for (const std::string& part : SplitRegistryPath(path)) {
    Node next = Child(node, part);
    if (!next) {
      next = hivex_node_add_child(h_, node, part.c_str());
      child_index_.erase(node);  // the parent has one child more now
    }
    if (!next) return 0;
    node = next;
  }
  return node;
}

bool Hive::SetValue(Node node, const RegValue& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return false;
  hive_set_value v;
  v.key = const_cast<char*>(value.name.c_str());
  v.t = static_cast<hive_type>(value.type);
  v.len = value.data.size();
  v.value = reinterpret_cast<char*>(const_cast<uint8_t*>(value.data.data()));
  return hivex_node_set_value(h_, node, &v, 0) == 0;
}

bool Hive::DeleteValue(Node node, const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return false;
  // hivex replaces a key's values as a whole: write back all the others.
  std::vector<RegValue> keep;
  bool found = false;
  for (const auto& n : ValueNames(node)) {
    if (SameTextAscii(n, name)) {
      found = true;
      continue;
    }
    if (auto v = Value(node, n)) keep.push_back(std::move(*v));
  }
  if (!found) return false;
  std::vector<hive_set_value> set(keep.size());
  for (size_t i = 0; i < keep.size(); ++i) {
    set[i].key = const_cast<char*>(keep[i].name.c_str());
    set[i].t = static_cast<hive_type>(keep[i].type);
    set[i].len = keep[i].data.size();
    set[i].value = reinterpret_cast<char*>(keep[i].data.data());
  }
  return hivex_node_set_values(h_, node, set.size(), set.data(), 0) == 0;
}

bool Hive::DeleteKey(Node node) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  child_index_.clear();
  return writable_ && node != Root() && hivex_node_delete_child(h_, node) == 0;
}

Result Hive::Commit(const fs::path& to) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return Result::Fail(file_.string() + ": opened for reading only");
  const fs::path target = to.empty() ? file_ : to;
  return ReplaceFileChecked(
      target,
      [&](const fs::path& tmp) {
        if (hivex_commit(h_, tmp.c_str(), 0) == 0) return Result::Ok();
        return Result::Fail(target.string() + ": cannot write the hive: " + std::strerror(errno));
      },
      [&](const fs::path& tmp) {
        std::string error;
        if (Open(tmp, false, error)) return Result::Ok();
        return Result::Fail(error);
      });
}

}  // namespace kv::platform
