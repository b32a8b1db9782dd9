// Builds folder trees deeper than PATH_MAX, through descriptors (a plain
// mkdir of the full path cannot).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

// How deep a tree of 200-character names must go to pass the system's path
// limit twice over: PATH_MAX (4096 bytes) on Linux, MAX_PATH (260
// characters) for Windows' plain paths. Under Wine a Windows path lives on
// Linux, so it also stays below PATH_MAX there.
#ifdef _WIN32
constexpr size_t kPathLimit = MAX_PATH;
constexpr int kLevelsPastTheLimit = 6;
#else
constexpr size_t kPathLimit = PATH_MAX;
constexpr int kLevelsPastTheLimit = 45;
#endif

// `levels` nested folders named `name` under `root`, each holding a one-byte
// file "f<level>"; their paths go to `files` (when given). Returns the
// deepest folder's path.
#ifdef _WIN32
// On Windows the "\\?\" form of a path reaches 32,767 characters.
inline std::string MakeDeepTree(const std::filesystem::path& root, int levels, const std::string& name,
                                std::vector<std::string>* files) {
  std::string path = root.string();
  for (int i = 0; i < levels; ++i) {
    path += "\\" + name;
    const std::wstring folder = L"\\\\?\\" + std::filesystem::path(path).wstring();
    EXPECT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << ::GetLastError();
    const std::string file = "f" + std::to_string(i);
    const std::wstring file_path = folder + L"\\" + std::filesystem::path(file).wstring();
    HANDLE h = ::CreateFileW(file_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(h != INVALID_HANDLE_VALUE && ::WriteFile(h, "x", 1, &written, nullptr) && written == 1);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (files) files->push_back(path + "\\" + file);
  }
  return path;
}
#else
inline std::string MakeDeepTree(const std::filesystem::path& root, int levels, const std::string& name,
                         std::vector<std::string>* files) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = root.string();
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    path += "/" + name;
    const std::string file = "f" + std::to_string(i);
    int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::write(f, "x", 1), 1);
    ::close(f);
    if (files) files->push_back(path + "/" + file);
  }
  ::close(fd);
  return path;
}
#endif

}  // namespace kvtest
