// Windows: folders are listed with FindFirstFileExW on the path's "\\?\"
// form, which reaches past MAX_PATH; names are turned into UTF-8.
#include "lib/folder_walker.h"

#include <windows.h>

#include <string>
#include <vector>

#include "lib/str_utils.h"

namespace kv {
namespace {

std::string Reason(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
  // through the cast pointer, so it must be released with LocalFree. If the call fails, n is 0,
  // the message stays empty and code 5 yields "error 5".
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message(reinterpret_cast<const char16_t*>(text ? text : L""), n);
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' || message.back() == u'.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : Utf16ToUtf8(message);
}

std::string Join(const std::string& path, const std::string& name) {
  std::string out = path;
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out += name;
  return out;
}

// The "\\?\" form of a folder path, ending in a backslash.
std::wstring ExtendedFolder(const std::string& folder) {
  std::u16string wide = Utf8ToUtf16(folder);
  std::wstring text(wide.begin(), wide.end());
  // The "\\?\" prefix turns off the system's own path parsing, so slashes must already be
  // backslashes. "C:/a" becomes "\\?\C:\a\" and "//srv/x" becomes "\\?\UNC\srv\x\"; a relative
  // path gets no prefix.
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  if (text.rfind(L"\\\\?\\", 0) != 0) {
    if (text.rfind(L"\\\\", 0) == 0) text = L"\\\\?\\UNC\\" + text.substr(2);
    else if (text.size() >= 2 && text[1] == L':') text = L"\\\\?\\" + text;
  }
  if (text.empty() || text.back() != L'\\') text += L'\\';
  return text;
}

}  // namespace

long FolderWalker::RaiseDescriptorLimit() {
  // No per-process descriptor limit to raise: the walk holds one listing
  // handle at a time.
  return 16 * 1024 * 1024;
}

void FolderWalker::Walk(const std::string& root) {
  const DWORD attributes = ::GetFileAttributesW(ExtendedFolder(root).c_str());
  // A root that exists but is no folder leaves no error code behind, so ERROR_DIRECTORY supplies
  // the reason.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (events_.OnError) {
      events_.OnError(root, attributes == INVALID_FILE_ATTRIBUTES ? Reason(::GetLastError())
                                                                  : Reason(ERROR_DIRECTORY));
    }
    return;
  }
  // A copy, because WalkOpen edits the path in place.
  std::string path = root;
  WalkOpen(0, path);
}

// `fd` is unused on Windows: the folder is named by `path`.
void FolderWalker::WalkOpen(int /*fd*/, std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW((ExtendedFolder(path) + L'*').c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // ERROR_FILE_NOT_FOUND means nothing matched "*", as in the empty root of a drive, which has
    // no "." entry either; that is an empty folder, not a failure.
    if (code != ERROR_FILE_NOT_FOUND && events_.OnError) events_.OnError(path, Reason(code));
    return;
  }
  std::vector<std::string> folders;
  do {
    if (Stopped()) break;
    const wchar_t* w = data.cFileName;
    // In a do-while, continue jumps to the FindNextFileW test, so a skipped entry still advances
    // the listing.
    if (w[0] == L'.' && (w[1] == 0 || (w[1] == L'.' && w[2] == 0))) continue;
    const std::string name = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w)));
    const DWORD a = data.dwFileAttributes;
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      // A junction or a folder link is visited where it really lives.
      if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) folders.push_back(name);
      continue;
    }
    if (a & FILE_ATTRIBUTE_DEVICE) {
      if (events_.OnSkipped) events_.OnSkipped(Join(path, name), "not a regular file");
      continue;
    }
    if (events_.OnFile) events_.OnFile(Join(path, name));
  } while (::FindNextFileW(find, &data));
  // Read before FindClose, which may overwrite it. After a stop the loop ends without a failed
  // FindNextFileW, so the code means nothing and is not reported.
  const DWORD end = ::GetLastError();
  ::FindClose(find);
  if (end != ERROR_NO_MORE_FILES && !Stopped() && events_.OnError) events_.OnError(path, Reason(end));

  // Each subfolder's path is built on the first length bytes, and the resize at the end gives the
  // caller its path back unchanged.
  const size_t length = path.size();
  for (const std::string& name : folders) {
    if (Stopped()) break;
    path = Join(path.substr(0, length), name);
    if (events_.OnFolder && !events_.OnFolder(path)) continue;
    WalkOpen(0, path);
  }
  path.resize(length);
}

}  // namespace kv
