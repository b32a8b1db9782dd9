/*
 * Reads and edits one registry hive through a single hivex handle. Key lookups walk down from a
 * node one name at a time over a cached index of children. Changed values collect in a list per
 * key, which value reads consult before they ask hivex, while added and deleted keys go to the
 * handle at once. Nothing reaches a file until a commit hands the collected lists to hivex, writes
 * a temporary copy and opens that copy as a test. Public members take the lock themselves; the
 * private helpers for values take none and count on the caller holding it.
 */
#include "platform/offline/hive.h"

#include <hivex.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/str_utils.h"
#include "platform/offline/empty_hive.h"

namespace kv::platform {
namespace fs = std::filesystem;

std::shared_ptr<Hive> Hive::Open(const fs::path& file, bool writable, std::string& error) {
  // Cleared first so that a failure that sets no errno is reported as "unknown error" and not with
  // the reason of some earlier call.
  errno = 0;
  hive_h* h = hivex_open(file.c_str(), writable ? HIVEX_OPEN_WRITE : 0);
  if (!h) {
    error = file.string() + ": not a usable registry hive (" + (errno ? std::strerror(errno) : "unknown error") + ")";
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it. From here the object owns
  // the handle and closes it when the last pointer goes.
  return std::shared_ptr<Hive>(new Hive(h, file, writable));
}

bool Hive::CreateEmpty(const fs::path& file, std::string& error) {
  const auto bytes = EmptyHive();
  const Result r = ReplaceFileChecked(
      file,
      [&](const fs::path& tmp) {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushing before the test brings out a write error, such as a full disk, that the
        // stream's destructor would swallow.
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
  // The lock has to be recursive: Find, CreateKey and DeleteKey call this while they already hold
  // it.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return hivex_root(h_);
}

Hive::Node Hive::Child(Node parent, const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A key's children by their ASCII-lower-cased names, made once per key:
  // walking a key of thousands of subkeys (CLSID, Services) for each
  // lookup converted every name each time. Writes drop the index.
  auto it = child_index_.find(parent);
  // A key without children gets an empty index too, so repeated misses cost no further hivex
  // calls. The entry stays until a child is added to this key or a key is deleted.
  if (it == child_index_.end()) {
    std::unordered_map<std::string, Node> index;
    if (hive_node_h* children = hivex_node_children(h_, parent)) {
      // hivex ends its arrays with a 0 entry. The array and each name are the caller's to free;
      // the handle is not touched by that.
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
  // A start of 0 means the root, so 0 serves both as "from the top" here and as "not found" in the
  // result.
  Node node = from ? from : Root();
  for (const std::string& part : SplitRegistryPath(path)) {
    node = Child(node, part);
    if (!node) return 0;
  }
  return node;
}

// A child whose name cannot be read is left out, so this list can be shorter than SubKeyCount,
// which counts nodes without reading names.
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
  // A pending list is the key's complete list, not a set of differences. If a key held A and B and
  // B was deleted, the list holds A alone, and asking hivex as well would bring B back.
  if (const auto* pending = PendingValues(node)) {
    for (const auto& v : *pending) out.push_back(v.name);
    return out;
  }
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
  if (const auto* pending = PendingValues(node)) return pending->size();
  hive_value_h* values = hivex_node_values(h_, node);
  size_t n = 0;
  if (values)
    while (values[n]) ++n;
  std::free(values);
  return n;
}

namespace {

// One value as hivex holds it; nullopt when its name or data cannot be read.
std::optional<RegValue> ReadValue(hive_h* h, hive_value_h value, const char* name) {
  // A hive may hold any 32-bit type, not only those hive_type names: the
  // type is taken as a plain number (RegType has a fixed underlying type,
  // so every value is valid for it).
  static_assert(sizeof(hive_type) == sizeof(uint32_t));
  uint32_t type = 0;
  size_t len = 0;
  char* data = hivex_value_value(h, value, reinterpret_cast<hive_type*>(&type), &len);
  if (!data) return std::nullopt;
  // The length from hivex bounds the copy, as value data may contain zero bytes. Name and data are
  // both copied, so the caller can free its buffers.
  RegValue out{name, static_cast<RegType>(type), std::vector<uint8_t>(data, data + len)};
  std::free(data);
  return out;
}

}  // namespace

std::optional<RegValue> Hive::Value(Node node, const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (const auto* pending = PendingValues(node)) {
    for (const auto& v : *pending)
      if (SameTextAscii(v.name, name)) return v;
    return std::nullopt;
  }
  hive_value_h* values = hivex_node_values(h_, node);
  if (!values) return std::nullopt;
  std::optional<RegValue> out;
  // A matching value that cannot be read leaves the result empty, so the search goes on to the end
  // of the list.
  for (size_t i = 0; values[i] && !out; ++i) {
    char* k = hivex_value_key(h_, values[i]);
    if (k && SameTextAscii(k, name)) out = ReadValue(h_, values[i], k);
    std::free(k);
  }
  std::free(values);
  return out;
}

// All or nothing: one unreadable name or value gives nullopt, because a partial list written back
// would drop the rest. A key with no values gives an empty list, which is a success.
std::optional<std::vector<RegValue>> Hive::ReadValues(Node node) const {
  hive_value_h* values = hivex_node_values(h_, node);
  if (!values) return std::nullopt;
  std::vector<RegValue> out;
  bool whole = true;
  for (size_t i = 0; values[i] && whole; ++i) {
    char* k = hivex_value_key(h_, values[i]);
    auto v = k ? ReadValue(h_, values[i], k) : std::nullopt;
    std::free(k);
    if (v) out.push_back(std::move(*v));
    else whole = false;
  }
  std::free(values);
  if (!whole) return std::nullopt;
  return out;
}

const std::vector<RegValue>* Hive::PendingValues(Node node) const {
  const auto it = pending_values_.find(node);
  return it == pending_values_.end() ? nullptr : &it->second;
}

// The first change to a key copies its values from hivex; later changes edit that same copy. The
// pointer is good until the entry is erased, so use it only under the lock.
std::vector<RegValue>* Hive::ValuesToWrite(Node node) {
  if (auto it = pending_values_.find(node); it != pending_values_.end()) return &it->second;
  auto values = ReadValues(node);
  if (!values) return nullptr;
  return &pending_values_.emplace(node, std::move(*values)).first->second;
}

// Returns the existing key when every part is already there. If a part cannot be added the result
// is 0, but the parts added before it remain in the handle.
Hive::Node Hive::CreateKey(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return 0;
  Node node = Root();
  for (const std::string& part : SplitRegistryPath(path)) {
    Node next = Child(node, part);
    if (!next) {
      next = hivex_node_add_child(h_, node, part.c_str());
      // Without this the next lookup would use the old index, miss the new child and add it a
      // second time.
      child_index_.erase(node);  // the parent has one child more now
      if (next) Changed();
    }
    if (!next) return 0;
    node = next;
  }
  return node;
}

bool Hive::SetValue(Node node, const RegValue& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return false;
  auto* values = ValuesToWrite(node);
  if (!values) return false;
  auto same = std::find_if(values->begin(), values->end(), [&](const RegValue& v) { return SameTextAscii(v.name, value.name); });
  if (same == values->end()) {
    values->push_back(value);
  } else {
    // Taken out before the assignment overwrites it. Setting "PATH" over a stored "Path" gives the
    // new type and data under the name "Path", at the same place in the list.
    const std::string name = std::move(same->name);  // the name keeps its case, as Windows does
    *same = value;
    same->name = name;
  }
  Changed();
  return true;
}

bool Hive::DeleteValue(Node node, const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return false;
  auto* values = ValuesToWrite(node);
  if (!values) return false;
  auto same = std::find_if(values->begin(), values->end(), [&](const RegValue& v) { return SameTextAscii(v.name, name); });
  if (same == values->end()) return false;
  values->erase(same);
  Changed();
  return true;
}

bool Hive::DeleteKey(Node node) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const Node root = Root();
  if (!writable_ || node == root) return false;
  // The changed values of keys in the deleted tree go with it (hivex would
  // refuse to write to a key it has freed). A key is in the tree when the
  // node is among its parents; the walk up ends at the root.
  for (auto it = pending_values_.begin(); it != pending_values_.end();) {
    bool below = false;
    Node n = it->first;
    // The walk starts at the changed key itself, so values of the deleted key count as well. With
    // C below B, deleting B tests C, then its parent B, and drops C's list. The depth limit ends
    // the walk even if damaged parent links form a loop. This has to run before the deletion,
    // while the parents can still be read.
    for (int depth = 0; n && n != root && depth <= 512 && !below; ++depth) {
      below = n == node;
      n = hivex_node_parent(h_, n);
    }
    it = below ? pending_values_.erase(it) : std::next(it);
  }
  // The whole index goes, since both the parent's entry and those of keys inside the tree could
  // hand out deleted nodes.
  child_index_.clear();
  if (hivex_node_delete_child(h_, node) != 0) return false;
  Changed();
  return true;
}

Result Hive::WritePendingValues() {
  // An entry is erased only after hivex has accepted it. On a failure that key and the ones not
  // yet reached stay pending for another commit.
  for (auto it = pending_values_.begin(); it != pending_values_.end(); it = pending_values_.erase(it)) {
    auto& values = it->second;
    std::vector<hive_set_value> set(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      // These fields point into the pending list and copy nothing, so the entry must outlive the
      // call below.
      set[i].key = const_cast<char*>(values[i].name.c_str());
      set[i].t = static_cast<hive_type>(values[i].type);
      set[i].len = values[i].data.size();
      set[i].value = reinterpret_cast<char*>(values[i].data.data());
    }
    if (hivex_node_set_values(h_, it->first, set.size(), set.data(), 0) != 0)
      return Result::Fail(file_.string() + ": cannot write the values of a key: " + std::strerror(errno));
  }
  return Result::Ok();
}

Result Hive::Commit(const fs::path& to) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!writable_) return Result::Fail(file_.string() + ": opened for reading only");
  const fs::path target = to.empty() ? file_ : to;
  // Must come before hivex_commit, which writes only what the handle holds; value changes still
  // pending would be missing from the file.
  if (Result r = WritePendingValues(); !r.ok) return r;
  return ReplaceFileChecked(
      target,
      [&](const fs::path& tmp) {
        if (hivex_commit(h_, tmp.c_str(), 0) == 0) return Result::Ok();
        return Result::Fail(target.string() + ": cannot write the hive: " + std::strerror(errno));
      },
      [&](const fs::path& tmp) {
        std::string error;
        // The reopened hive is a temporary that is closed as soon as the condition is evaluated,
        // so no handle to the copy is left when it is moved into place.
        if (Open(tmp, false, error)) return Result::Ok();
        return Result::Fail(error);
      });
}

}  // namespace kv::platform
