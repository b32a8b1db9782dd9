// The ignore list: findings the user marked as not to be reported again,
// kept in "exclusions.dat".
//
// The file is the entries one after another, with no header or count:
//   category        1 byte (190 file, 191 folder, 192 registry key,
//                   193 registry value)
//   value length    4 bytes, signed little-endian, in bytes
//   value           UTF-16LE, no terminator
//   name length     4 bytes  } registry values (193) only: the value's
//   name            UTF-16LE } name
// Earlier versions of the program read and write exactly this.
//
// Stored values: files and folders in their canonical form (IgnorePathForm:
// absolute and resolved; Windows paths lower-cased, Linux paths in their own
// case); folders and registry keys end with a delimiter; registry paths are
// the root's name, one backslash and the key
// ("HKEY_LOCAL_MACHINE\Software\Run\"). An entry for a folder or key also
// covers everything below it (TIgnoreItem::Ignore).
//
// A damaged file (a length running past its end) gives the entries read
// before the damage, and LoadProblem() says so; the file is only written
// again when the list changes. Texts that are not valid UTF-8 (Linux file
// names) travel through the file losslessly, each odd byte as a lone
// surrogate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "remedy/threat_category.h"

namespace kv {
class TThreatBaseItem;
}

namespace kv {

// The one spelling under which the list keeps and compares a file or
// folder, so that every spelling of a path gets the same answer ("tp",
// "/abs/../abs/tp", "/abs//tp"):
// - a Windows path ("C:\...", "\\server\...") is made lexically normal
//   (".", "..", doubled and forward delimiters gone; ".." stops at the
//   root) and lower-cased, as Windows compares names without case;
// - any other path (Linux) is made absolute against the current folder and
//   lexically normal, and the part of it that exists is resolved to its
//   real folders (links followed); its case is kept: on Linux "/x/T" and
//   "/x/t" are two files.
// A folder is resolved whole; a file's own name is kept as it is (a link
// is a file of its own), only its folder is resolved. Resolved folders are
// remembered, so a walk pays one resolution per folder; one form serves
// one scan (folders renamed later are not seen again).
class IgnorePathForm {
 public:
  // `category` is tcFile or tcFolder; the form has no trailing delimiter.
  std::string Of(TThreatCategory category, const std::string& path);
  // The same without remembering anything.
  static std::string Canonical(TThreatCategory category, const std::string& path);

 private:
  std::string ResolvedFolder(const std::string& folder);

  std::mutex lock_;
  std::unordered_map<std::string, std::string> folders_;
  bool remember_ = true;
};

class TIgnoreItem {
 public:
  TIgnoreItem(TThreatCategory category, std::string value, std::string value_ex)
      : fCategory(category), fValue(std::move(value)), fValueEx(std::move(value_ex)) {}

  TThreatCategory Category() const { return fCategory; }
  const std::string& Value() const { return fValue; }
  const std::string& ValueEx() const { return fValueEx; }
  const std::string& DisplayValue() const { return fValue; }
  // The value's name, or "(Default)" for a registry value without one.
  std::string DisplayValueEx() const;

  // Whether this entry covers a finding (values as the scanners pass them:
  // files and folders lower-cased, folders and keys with a trailing
  // delimiter, registry values with their key's path without one).
  bool Ignore(TThreatCategory category, const std::string& value, const std::string& value_ex) const;

  void Serialize(std::vector<uint8_t>& out) const;
  // The entry at `pos` (moved past it), or nullopt when the bytes there
  // are not a whole entry.
  static std::optional<TIgnoreItem> Deserialize(const std::vector<uint8_t>& in, size_t& pos);

 private:
  TThreatCategory fCategory;
  std::string fValue;
  std::string fValueEx;
};

class TIgnoreListController;

class IIgnoreListView {
 public:
  virtual ~IIgnoreListView() = default;
  virtual void IgnoreListRefresh(const std::vector<TIgnoreItem>& list) = 0;
  virtual void IgnoreListRegisterController(TIgnoreListController* controller) = 0;
};

class TIgnoreListController {
 public:
  // Called with (what went wrong, the entry's text, "IgnAdd") when adding
  // fails.
  using ExceptionHandler = std::function<void(const std::string& error, const std::string& item, const std::string& module)>;

  // Registers with the view (which may be null) and loads `file`.
  TIgnoreListController(IIgnoreListView* view, std::filesystem::path file, ExceptionHandler on_exception = {});

  // Adds an entry as the list stores it (lower case, delimiters); false when
  // an equal entry exists. Every change refreshes the view and saves.
  bool AddEntry(TThreatCategory category, std::string value, std::string value_ex);
  // Adds the entry of a threat: a file threat (processes, Winsock
  // providers, COM servers, browser helpers and services too) by its file,
  // a folder by its path, a registry value or key by root name + "\" +
  // key (and the value's name). Raises std::logic_error("Not implemented")
  // for any other class.
  bool Add(const TThreatBaseItem& threat);
  // Removes the entry at `index`; false when there is none.
  bool Delete(size_t index);
  // Removes every entry, one at a time (each change saves, as any other).
  void DeleteAll();
  // Writes the file (temporary file, then rename); "" or why not. A failure
  // leaves the list in memory as it is.
  [[nodiscard]] std::string Save();
  void RefreshView();

  const std::vector<TIgnoreItem>& GetList() const { return fIgnoreList; }
  size_t Count() const { return fIgnoreList.size(); }
  // Why the file could not be read whole ("" when it could).
  const std::string& LoadProblem() const { return load_problem_; }
  // The last save's failure ("" when it wrote the file).
  const std::string& SaveProblem() const { return save_problem_; }

  // The delimiter a stored folder value ends with: "\" for Windows paths
  // ("C:\...", "\\server\..."), "/" for the others.
  static char FolderDelimiter(const std::string& path);
  // "HKLM", "hkey_local_machine" and the like as the root's full name
  // ("HKEY_LOCAL_MACHINE"); nullopt for anything else.
  static std::optional<std::string> RootName(const std::string& root);

 private:
  void LoadFromFile();
  void ListChanged();

  IIgnoreListView* fView;
  ExceptionHandler fExceptionHandler;
  std::vector<TIgnoreItem> fIgnoreList;
  std::filesystem::path fFileName;
  std::string load_problem_;
  std::string save_problem_;
};

// The ignore rule: whether an entry of `list` covers a finding, given as
// the scanners find objects (category, value, the value's name): a file or
// folder as found (put into the list's form by `paths`, which remembers
// the folders it resolved), a registry key or value by the root's name and
// the key, in any case. Folders and keys are given their trailing
// delimiter first. Reads `list` without a lock.
bool IsIgnored(const std::vector<TIgnoreItem>& list, IgnorePathForm& paths, TThreatCategory category,
               const std::string& value, const std::string& value_ex);
// Whether `list` covers a threat: a file, process or Winsock provider by
// its file; a folder by its path; a registry key or value by its key's
// path as found (and the value's name); an ActiveX object by its first key
// or its file; a BHO by its first BHO key, its first key or its file; a
// service by its key or its file.
bool IsThreatIgnored(const std::vector<TIgnoreItem>& list, IgnorePathForm& paths, const TThreatBaseItem& threat);

}  // namespace kv
