/*
 * Turns language files into texts looked up by number and keeps one language current for a view. A
 * file's bytes become UTF-8 in DecodeLanguageBytes, then entries in ParseLanguageText, and
 * LoadLanguages gathers the results into the list that TLanguageController holds. The controller
 * remembers the current language as an index into that list, so the index has to be reset whenever
 * the list is replaced, as Reload does. Lookups check the index against the list's size, which
 * also covers an empty list.
 */
#include "app/core/language_controller.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "lib/report_error.h"
#include "lib/str_utils.h"

namespace kv {

namespace fs = std::filesystem;

void LanguageEntries::Add(std::string name, std::string value) {
  // try_emplace leaves an existing key alone, so a repeated name changes neither the index nor the
  // list. The size before the append is the position the new entry will get.
  auto [it, added] = index_.try_emplace(LowerAscii(name), entries_.size());
  if (!added) return;  // the first line of a number counts
  entries_.emplace_back(std::move(name), std::move(value));
}

const std::string& LanguageEntries::Value(const std::string& name) const {
  // Static because a reference is returned: it has to outlive the call.
  static const std::string kEmpty;
  const auto it = index_.find(LowerAscii(name));
  return it == index_.end() ? kEmpty : entries_[it->second].second;
}

bool LanguageEntries::Has(const std::string& name) const { return index_.count(LowerAscii(name)) != 0; }

std::string DecodeLanguageBytes(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return std::string(b.begin() + 3, b.end());
  if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    const bool little = b[0] == 0xFF;
    std::u16string text;
    text.reserve((n - 2) / 2);
    // The test i + 1 < n drops an odd last byte. Little-endian bytes 41 00 give 0x41 | 0x00 << 8 =
    // 0x0041; a big-endian file holds the same letter as 00 41.
    for (size_t i = 2; i + 1 < n; i += 2)
      text.push_back(static_cast<char16_t>(little ? b[i] | b[i + 1] << 8 : b[i] << 8 | b[i + 1]));
    return Utf16ToUtf8(text);
  }
  return std::string(b.begin(), b.end());
}

LanguageEntries ParseLanguageText(const std::string& text) {
  LanguageEntries entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    // The view points into text, and Add receives copies of its parts. Only the first "=" splits,
    // so "5=a=b" gives the name "5" and the value "a=b".
    const std::string_view line(text.data() + pos, end - pos);
    if (const size_t eq = line.find('='); eq != std::string_view::npos)
      entries.Add(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    // CR LF is one line end; a lone CR or LF is one too.
    pos = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
  }
  return entries;
}

std::pair<std::string, std::string> SplitLanguageText(const std::string& text) {
  const size_t bar = text.find('|');
  if (bar == std::string::npos) return {text, ""};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

namespace {

bool ReadLanguageFile(const fs::path& file, TLanguage& out) {
  std::error_code ec;
  // The size is checked before the buffer is made, so a huge file costs no memory.
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxLanguageFileSize) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken gives fewer bytes and is refused.
  if (static_cast<size_t>(in.gcount()) != bytes.size()) return false;
  out.File = file;
  out.Entries = ParseLanguageText(DecodeLanguageBytes(bytes));
  out.Name = out.Entries.Value("0");
  return !out.Name.empty();
}

}  // namespace

std::vector<TLanguage> LoadLanguages(const std::vector<fs::path>& folders) {
  // The map's key order is what sorts the list by file name. Assigning to a key that exists lets a
  // later folder win, and that choice is made before any file is read.
  std::map<std::string, fs::path> files;  // file name -> the last folder's copy
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // A folder that is missing or cannot be opened sets ec, so its loop ends at once and the next
    // folder is tried.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".lng") continue;
      // A separate error code, so that one file whose type cannot be told is skipped without
      // ending the folder's loop.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      files[p.filename().string()] = p;
    }
  }
  std::vector<TLanguage> list;
  for (const auto& [name, file] : files) {
    TLanguage language;
    if (ReadLanguageFile(file, language)) list.push_back(std::move(language));
  }
  return list;
}

TLanguageController::TLanguageController(ILanguageView* view, std::vector<fs::path> folders)
    : fView(view), folders_(std::move(folders)) {
  // The view gets the controller before the list, so it already knows whom to ask when
  // LanguageLoadList arrives.
  if (fView) fView->LanguageRegisterController(this);
  try {
    fLangList = LoadLanguages(folders_);
  } catch (const std::exception& e) {
    TReportError::Send(e, "-MoveLng");
  }
  if (fView) fView->LanguageLoadList(fLangList);
}

void TLanguageController::Reload() {
  // The name is kept as a copy because the old index means nothing in the new list. If that
  // language is gone, index 0 stays and SetLanguage applies the first one.
  const std::string current = CurrentName();
  fLangList = LoadLanguages(folders_);
  fCurrentLanguage = 0;
  if (fView) fView->LanguageLoadList(fLangList);
  if (!current.empty()) SetLanguage(current);
}

void TLanguageController::SetLanguage(const std::string& name) {
  const auto it = std::find_if(fLangList.begin(), fLangList.end(),
                               [&](const TLanguage& l) { return SameTextAscii(l.Name, name); });
  if (it != fLangList.end()) fCurrentLanguage = static_cast<size_t>(it - fLangList.begin());
  if (fCurrentLanguage < fLangList.size() && fView) fView->LanguageRefresh(fLangList[fCurrentLanguage].Entries);
}

std::string TLanguageController::GetItem(int number) const {
  // The cast prints a negative number as its unsigned value: -1 gives "<ITEM4294967295>".
  if (fCurrentLanguage >= fLangList.size()) return "<ITEM" + std::to_string(static_cast<unsigned>(number)) + ">";
  return fLangList[fCurrentLanguage].Entries.Item(number);
}

std::string TLanguageController::CurrentName() const {
  return fCurrentLanguage < fLangList.size() ? fLangList[fCurrentLanguage].Name : std::string();
}

}  // namespace kv
