/*
 * Holds the entries the user wants left out of the findings, stores them in a binary file and
 * decides whether a finding is covered. A threat is reduced to a category and a path, brought to a
 * canonical form, checked for duplicates and appended; each change then refreshes the view and
 * saves the file. Lookups bring the finding to a comparable form before asking the entries one by
 * one. Adding and looking up must therefore agree on links, letter case and trailing delimiters,
 * or stored entries stop matching.
 */
#include "remedy/ignore_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lib/file_utils.h"
#include "lib/os_path.h"
#include "lib/registry_root_names.h"
#include "lib/str_utils.h"
#include "remedy/length_prefixed_text.h"
#include "remedy/threats.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameTextAscii(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Registry names compare without regard to case, as Windows compares them.
bool SameName(const std::string& a, const std::string& b) { return a.size() == b.size() && LowerText(a) == LowerText(b); }

#ifndef _WIN32
// Decided path by path, because a build for another platform may also handle the Windows paths of
// an inspected installation.
bool IsWindowsPath(const std::string& path) { return TIgnoreListController::FolderDelimiter(path) == '\\'; }
#endif

// Windows compares names without case.
std::string WindowsForm(const std::string& path) { return LowerText(NormalWindowsPath(path)); }

// Absolute and lexically normal, without a trailing delimiter.
fs::path AbsoluteNormal(const std::string& path) {
  fs::path p = Utf8Path(path);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) p = here / p;
  }
  // Works on the text alone, so it also serves paths that do not exist; links are resolved later,
  // by ResolvedFolder.
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "/a/b/" as "/a/b"
  return p;
}

}  // namespace

// For a single conversion: with remembering off, neither the folder table nor its lock is touched.
std::string IgnorePathForm::Canonical(TThreatCategory category, const std::string& path) {
  IgnorePathForm form;
  form.remember_ = false;
  return form.Of(category, path);
}

std::string IgnorePathForm::ResolvedFolder(const std::string& folder) {
  // Keyed by the folder as written: a walk names each folder the same way
  // for all of its files, so most calls end here without parsing anything.
  if (remember_) {
    // The lock covers only the table, not the slow resolving below. Two threads may resolve the
    // same folder at once; emplace then keeps the first result.
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto it = folders_.find(folder); it != folders_.end()) return it->second;
  }
  const fs::path normal = AbsoluteNormal(folder);
  std::error_code ec;
  // Resolves links in the part of the path that exists and appends the rest as written, so a
  // deleted folder still gets a form. On an error the unresolved normal path is used.
  const fs::path resolved = fs::weakly_canonical(normal, ec);
  std::string out = PathUtf8(ec ? normal : resolved);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (remember_) {
    std::lock_guard<std::mutex> hold(lock_);
    if (folders_.size() >= 4096) folders_.clear();  // a bound, not a policy: the next lookups fill it again
    folders_.emplace(folder, out);
  }
  return out;
}

// Windows paths are compared in lower case and without resolving links in this function; other
// paths keep their case and have the links of their folder resolved. An empty path stays empty.
std::string IgnorePathForm::Of(TThreatCategory category, const std::string& path) {
  if (path.empty()) return path;
#ifdef _WIN32
  // Every path of this system is a Windows path (files and folders alike);
  // a relative one is taken from the current folder first.
  (void)category;
  std::error_code ec;
  const fs::path absolute = fs::absolute(Utf8Path(path), ec);
  return WindowsForm(ec ? path : PathUtf8(absolute));
#else
  if (IsWindowsPath(path)) return WindowsForm(path);
  if (category == TThreatCategory::tcFolder) return ResolvedFolder(path);
  // A file: its folder resolved, its own name as it stands. A last part
  // that is empty, "." or ".." names a folder, resolved whole.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return ResolvedFolder(path);
  // "/home/u/a.txt" is split into "/home/u" and "a.txt"; "a.txt" alone uses the current folder,
  // and "/a.txt" uses "/". If /home/u links to /data/u, the result is "/data/u/a.txt". A link in
  // the last part is not followed, so a link and its target stay two different files.
  const std::string folder = ResolvedFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  std::string out = folder;
  // Only the root already ends in "/"; without the test "/a.txt" would become "//a.txt".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
#endif
}

std::string TIgnoreItem::DisplayValueEx() const {
  // For display only: the stored name stays empty, which is how the registry names a key's default
  // value.
  if (fCategory == TThreatCategory::tcRegName && fValueEx.empty()) return "(Default)";
  return fValueEx;
}

// Expects its arguments as IsIgnored prepares them: canonical paths, lower-case registry text, and
// a closing delimiter on folders and keys.
bool TIgnoreItem::Ignore(TThreatCategory category, const std::string& value, const std::string& value_ex) const {
  switch (fCategory) {
    case TThreatCategory::tcFile:
      return category == TThreatCategory::tcFile && value == fValue;
    case TThreatCategory::tcFolder:
      // The stored folder ends in a delimiter, so "/a/b/" covers "/a/b/c.txt" but not "/a/bc.txt".
      return (category == TThreatCategory::tcFile || category == TThreatCategory::tcFolder) && StartsWith(value, fValue);
    case TThreatCategory::tcRegKey:
      // The cheap comparison ignores the case of ASCII letters only; the second lowers both texts
      // fully and catches names with other letters.
      return (category == TThreatCategory::tcRegKey || category == TThreatCategory::tcRegName) &&
             (StartsWithNoCase(value, fValue) || StartsWith(LowerText(value), LowerText(fValue)));
    case TThreatCategory::tcRegName:
      return category == TThreatCategory::tcRegName && SameName(value, fValue) && SameName(value_ex, fValueEx);
    default:
      return false;  // a category the list does not hold entries of
  }
}

// A record is one category byte, the value and, for registry values only, the value name. There is
// no count or header, and the category's number is part of the format, so renumbering the enum
// would change the meaning of existing files.
void TIgnoreItem::Serialize(std::vector<uint8_t>& out) const {
  out.push_back(static_cast<uint8_t>(fCategory));
  PutLengthPrefixedText(out, fValue);
  if (fCategory == TThreatCategory::tcRegName) PutLengthPrefixedText(out, fValueEx);
}

// Reads through a copy of the position and moves pos only once the record is complete, so after a
// failure pos still marks where the damaged record starts.
std::optional<TIgnoreItem> TIgnoreItem::Deserialize(const std::vector<uint8_t>& in, size_t& pos) {
  size_t at = pos;
  if (at >= in.size()) return std::nullopt;
  // The byte is not checked against the known categories. An entry with an unknown one is kept,
  // but Ignore matches it with nothing.
  const auto category = static_cast<TThreatCategory>(in[at++]);
  std::string value, value_ex;
  if (!TakeLengthPrefixedText(in.data(), in.size(), at, value)) return std::nullopt;
  if (category == TThreatCategory::tcRegName && !TakeLengthPrefixedText(in.data(), in.size(), at, value_ex)) return std::nullopt;
  pos = at;
  return TIgnoreItem(category, std::move(value), std::move(value_ex));
}

TIgnoreListController::TIgnoreListController(IIgnoreListView* view, fs::path file, ExceptionHandler on_exception)
    : fView(view), fExceptionHandler(std::move(on_exception)), fFileName(std::move(file)) {
  // The view is registered before loading, so that the refresh at the end of a successful load
  // reaches it.
  if (fView) fView->IgnoreListRegisterController(this);
  LoadFromFile();
}

void TIgnoreListController::LoadFromFile() {
  std::error_code ec;
  // No file yet is not a problem: the list stays as it is and nothing is reported.
  if (!fs::exists(fFileName, ec)) return;
  fIgnoreList.clear();
  std::ifstream in(fFileName, std::ios::binary);
  if (!in) {
    load_problem_ = fFileName.string() + ": " + std::strerror(errno ? errno : EIO);
    return;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  // The records fill the file without gaps, so the end of the bytes is the only regular end. If
  // the third record is cut short, two entries are kept and pos names its first byte.
  while (pos < bytes.size()) {
    auto item = TIgnoreItem::Deserialize(bytes, pos);
    if (!item) {
      load_problem_ = fFileName.string() + ": damaged at byte " + std::to_string(pos) + "; the " +
                      std::to_string(fIgnoreList.size()) + " entries before it are kept";
      break;
    }
    fIgnoreList.push_back(std::move(*item));
  }
  // Loading does not save, so a damaged file stays as it is on disk until the next change to the
  // list writes the kept entries over it.
  RefreshView();
}

char TIgnoreListController::FolderDelimiter(const std::string& path) {
  // "C:\x", "C:" and "\\server\share" count as Windows paths; "/home/u" and a bare "name" do not.
  const bool windows = (path.size() >= 2 && path[1] == ':') || StartsWith(path, "\\\\");
  return windows ? '\\' : '/';
}

std::optional<std::string> TIgnoreListController::RootName(const std::string& root) {
  if (const char* name = RegistryRootFullName(root)) return std::string(name);
  return std::nullopt;
}

namespace {

// The two spellings of a registry key's path: the root's name, one
// backslash, and the key. They agree for a key as the scanners find it
// (no leading delimiter, or one backslash), and differ for a key written
// with other leading delimiters:
// - an entry added for a threat drops every leading backslash
//   ("\\Software\X" gives "HKEY_LOCAL_MACHINE\Software\X");
// - a finding is looked up with one leading "\" or "/" taken as the
//   delimiter and anything more kept ("/Software" gives
//   "HKEY_LOCAL_MACHINE/Software", "\\Software" keeps both backslashes).
std::string AddedKeyPath(const TThreatRegKeyItem& key) {
  size_t i = 0;
  while (i < key.RegKey.size() && key.RegKey[i] == '\\') ++i;
  return key.RegRootKeyStr() + "\\" + key.RegKey.substr(i);
}

std::string FoundKeyPath(const TThreatRegKeyItem& key) {
  const bool rooted = !key.RegKey.empty() && (key.RegKey[0] == '\\' || key.RegKey[0] == '/');
  return key.RegRootKeyStr() + (rooted ? "" : "\\") + key.RegKey;
}

}  // namespace

// The casts rely on each category belonging to its item class. A duplicate answers false, just
// like a failure.
bool TIgnoreListController::Add(const TThreatBaseItem& threat) {
  using C = TThreatCategory;
  switch (threat.Category()) {
    case C::tcFile:
    case C::tcMemory:
    case C::tcActiveX:
    case C::tcBHO:
    case C::tcService:
      // By its file: a process's image, a COM server's or a service's file.
      return AddEntry(C::tcFile, static_cast<const TThreatFileItem&>(threat).FileName, "");
    case C::tcFolder:
      return AddEntry(C::tcFolder, static_cast<const TThreatFolderItem&>(threat).Path, "");
    case C::tcRegName: {
      const auto& value = static_cast<const TThreatRegNameItem&>(threat);
      return AddEntry(C::tcRegName, AddedKeyPath(value), value.RegName);
    }
    case C::tcRegKey:
      return AddEntry(C::tcRegKey, AddedKeyPath(static_cast<const TThreatRegKeyItem&>(threat)), "");
  }
  // Thrown outside AddEntry's guard, so it reaches the caller and not the exception handler.
  throw std::logic_error("Not implemented");
}

bool TIgnoreListController::AddEntry(TThreatCategory category, std::string value, std::string value_ex) {
  try {
    if (category == TThreatCategory::tcFile || category == TThreatCategory::tcFolder)
      value = IgnorePathForm::Canonical(category, value);
    // The closing delimiter is what keeps a prefix match within the folder: "/opt/x" is stored as
    // "/opt/x/". Keys get a backslash below for the same reason.
    if (category == TThreatCategory::tcFolder && (value.empty() || (value.back() != '/' && value.back() != '\\')))
      value += FolderDelimiter(value);
    if (category == TThreatCategory::tcRegKey && (value.empty() || value.back() != '\\')) value += '\\';
    // Paths are already canonical, with case settled where it does not matter, so they compare
    // exactly; registry entries keep their written case and compare without it.
    const bool exact = category == TThreatCategory::tcFile || category == TThreatCategory::tcFolder;
    for (const auto& item : fIgnoreList) {
      if (item.Category() != category) continue;
      const bool same = exact ? item.Value() == value && item.ValueEx() == value_ex
                              : SameName(item.Value(), value) && SameName(item.ValueEx(), value_ex);
      if (same) return false;
    }
    fIgnoreList.emplace_back(category, std::move(value), std::move(value_ex));
  } catch (const std::exception& e) {
    if (fExceptionHandler) fExceptionHandler(e.what(), value + ":" + value_ex, "IgnAdd");
    return false;
  }
  // Reached only when an entry was added. The answer is true even if saving fails; that is kept as
  // the save problem.
  ListChanged();
  return true;
}

bool IsIgnored(const std::vector<TIgnoreItem>& list, IgnorePathForm& paths, TThreatCategory category,
               const std::string& value, const std::string& value_ex) {
  // Spares the folder lookups on disk when there is nothing to match.
  if (list.empty()) return false;
  const bool path = category == TThreatCategory::tcFile || category == TThreatCategory::tcFolder;
  std::string v = path ? paths.Of(category, value) : LowerText(value);
  const std::string ex = LowerText(value_ex);
  // The same closing as in AddEntry, so that an ignored folder matches itself and not only what
  // lies below it.
  if (category == TThreatCategory::tcFolder && (v.empty() || (v.back() != '/' && v.back() != '\\')))
    v += TIgnoreListController::FolderDelimiter(v);
  if (category == TThreatCategory::tcRegKey && (v.empty() || v.back() != '\\')) v += '\\';
  for (const auto& item : list)
    if (item.Ignore(category, v, ex)) return true;
  return false;
}

// A finding made of several parts is ignored as soon as one of its keys or its file is. The key
// lists of BHO and ActiveX items must not be empty, since their first element is read unchecked.
// Keys are asked before the file, whose path may need resolving on disk.
bool IsThreatIgnored(const std::vector<TIgnoreItem>& list, IgnorePathForm& paths, const TThreatBaseItem& threat) {
  using C = TThreatCategory;
  auto file = [&](const std::string& name) { return IsIgnored(list, paths, C::tcFile, name, ""); };
  auto key = [&](const TThreatRegKeyItem& k) { return IsIgnored(list, paths, C::tcRegKey, FoundKeyPath(k), ""); };
  switch (threat.Category()) {
    case C::tcBHO: {
      const auto& bho = static_cast<const TThreatBHOItem&>(threat);
      return key(*bho.BHOKeyItemList.front()) || key(*bho.RegKeyItemList.front()) || file(bho.FileName);
    }
    case C::tcActiveX: {
      const auto& ax = static_cast<const TThreatActiveXItem&>(threat);
      return key(*ax.RegKeyItemList.front()) || file(ax.FileName);
    }
    case C::tcService: {
      const auto& svc = static_cast<const TThreatServiceItem&>(threat);
      return key(*svc.RegKeyItem) || file(svc.FileName);
    }
    case C::tcFolder:
      return IsIgnored(list, paths, C::tcFolder, static_cast<const TThreatFolderItem&>(threat).Path, "");
    case C::tcFile:
    case C::tcMemory:
      return file(static_cast<const TThreatFileItem&>(threat).FileName);
    case C::tcRegName: {
      const auto& value = static_cast<const TThreatRegNameItem&>(threat);
      return IsIgnored(list, paths, C::tcRegName, FoundKeyPath(value), value.RegName);
    }
    case C::tcRegKey:
      return key(static_cast<const TThreatRegKeyItem&>(threat));
  }
  return false;
}

bool TIgnoreListController::Delete(size_t index) {
  if (index >= fIgnoreList.size()) return false;
  fIgnoreList.erase(fIgnoreList.begin() + static_cast<std::ptrdiff_t>(index));
  ListChanged();
  return true;
}

// Goes through Delete, so each entry removed refreshes the view and writes the file once: three
// entries mean three saves. An already empty list does neither.
void TIgnoreListController::DeleteAll() {
  while (!fIgnoreList.empty()) Delete(fIgnoreList.size() - 1);
}

void TIgnoreListController::ListChanged() {
  // The view is refreshed first, so it shows the new list even when saving fails.
  RefreshView();
  (void)Save();  // a failure stays in SaveProblem() for the caller to show
}

void TIgnoreListController::RefreshView() {
  if (fView) fView->IgnoreListRefresh(fIgnoreList);
}

// Rewrites the whole file from the list; an empty list gives an empty file, which loads as no
// entries. A failure leaves the list in memory unchanged, and the next successful save clears the
// recorded problem.
std::string TIgnoreListController::Save() {
  std::vector<uint8_t> bytes;
  for (const auto& item : fIgnoreList) item.Serialize(bytes);
  try {
    WriteFileAtomically(fFileName, bytes);
    save_problem_.clear();
  } catch (const std::exception& e) {
    save_problem_ = fFileName.string() + ": " + e.what();
  }
  return save_problem_;
}

}  // namespace kv
