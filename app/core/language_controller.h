// Languages: every text of the window can be replaced by a language file, a
// plain text of numbered entries ("130=Objects scanned"). Entry "0" is the
// language's display name; a text may carry a second part after the first
// "|" (a control's hint). The window asks for texts by number (GetItem) and
// applies a whole language to its controls (ILanguageView::LanguageRefresh).
//
// Files: ".lng" (extension compared case-sensitively) in the languages
// folders. On Linux the program's own folder belongs to the system, so the
// languages installed with the program and the ones the updater installed
// are two folders; a file of the same name in a later folder replaces the
// earlier one (the updater's copy wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

// The entries of one language file, in file order. Names are compared
// without regard to ASCII letter case and are not trimmed ("100 " is not
// "100"); when a name occurs twice the first line counts.
class LanguageEntries {
 public:
  void Add(std::string name, std::string value);
  // The value, "" when the name is missing.
  const std::string& Value(const std::string& name) const;
  const std::string& Item(int number) const { return Value(std::to_string(number)); }
  bool Has(const std::string& name) const;
  size_t Count() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, size_t> index_;  // lower-cased name -> first entry
};

// Bytes of a language file as UTF-8: a byte-order mark chooses UTF-8,
// UTF-16LE or UTF-16BE (an unpaired surrogate becomes U+FFFD); without
// one the file is in the system's code page, which is UTF-8 here.
std::string DecodeLanguageBytes(const std::vector<uint8_t>& bytes);
// Lines end with CR LF, LF or CR; a line without "=" is ignored.
LanguageEntries ParseLanguageText(const std::string& text);
// A text's caption and second part, split at the first "|".
std::pair<std::string, std::string> SplitLanguageText(const std::string& text);

struct TLanguage {
  std::string Name;  // entry "0"
  std::filesystem::path File;
  LanguageEntries Entries;
};

// Files larger than this are not language files (the largest real one is a
// few kilobytes); they are passed over instead of read.
inline constexpr uintmax_t kMaxLanguageFileSize = 16u << 20;

// The languages of `folders` (see the top of this file), ordered by file
// name; files that cannot be read or have no name are left out.
std::vector<TLanguage> LoadLanguages(const std::vector<std::filesystem::path>& folders);

class TLanguageController;

class ILanguageView {
 public:
  virtual ~ILanguageView() = default;
  virtual void LanguageLoadList(const std::vector<TLanguage>& list) = 0;
  virtual void LanguageRefresh(const LanguageEntries& entries) = 0;
  virtual void LanguageRegisterController(TLanguageController* controller) = 0;
};

class TLanguageController {
 public:
  // Registers with the view, loads the languages of `folders` and offers
  // their names (LanguageLoadList). The first language is current until
  // SetLanguage chooses one.
  TLanguageController(ILanguageView* view, std::vector<std::filesystem::path> folders);

  // Makes the language of that display name (any case, the first of equal
  // names) current and applies it. An unknown name keeps the current
  // language, which is applied again (so a setting naming a language that
  // is not installed shows the first one).
  void SetLanguage(const std::string& name);
  // The current language's text of `number`, "" when it has none;
  // "<ITEM130>" when there is no language at all.
  std::string GetItem(int number) const;
  // The current language's display name, "" without languages.
  std::string CurrentName() const;
  const std::vector<TLanguage>& Languages() const { return fLangList; }
  // Reads the folders again (after an update installed a language).
  void Reload();

 private:
  ILanguageView* fView;
  std::vector<std::filesystem::path> folders_;
  std::vector<TLanguage> fLangList;
  size_t fCurrentLanguage = 0;
};

}  // namespace kv
