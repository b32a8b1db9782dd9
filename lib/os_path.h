// Paths handed to the operating system, built from the program's own text.
//
// Text inside the program is UTF-8. On Linux a std::filesystem::path holds
// those bytes as they are. On Windows it holds UTF-16, and the standard
// library widens a narrow string byte by byte (not as UTF-8), so a path made
// from UTF-8 text must be made through Utf8Path(), and read back through
// PathUtf8(). OsPath is the parameter type of the functions that open files:
// it takes UTF-8 text or a ready std::filesystem::path (without copying it),
// and so is right on both systems whichever of the two a caller holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

inline std::filesystem::path Utf8Path(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

inline std::string PathUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.native();
#endif
}

class OsPath {
 public:
  // A path the caller holds is used where it is (OsPath lives for the call
  // it is an argument of); text is turned into a path of its own.
  OsPath(const std::filesystem::path& path) : path_(&path) {}  // NOLINT: implicit by design
  OsPath(const std::string& utf8) : own_(Utf8Path(utf8)), path_(&own_) {}  // NOLINT
  OsPath(std::string_view utf8) : own_(Utf8Path(utf8)), path_(&own_) {}    // NOLINT
  OsPath(const char* utf8) : own_(Utf8Path(utf8)), path_(&own_) {}         // NOLINT
  OsPath(const OsPath&) = delete;
  OsPath& operator=(const OsPath&) = delete;

  const std::filesystem::path& path() const { return *path_; }
  operator const std::filesystem::path&() const { return *path_; }  // NOLINT
  std::string Utf8() const { return PathUtf8(*path_); }

 private:
  std::filesystem::path own_;
  const std::filesystem::path* path_;
};

}  // namespace kv
