// The target path recorded in a shell link (.lnk) file, read from the
// documented shell-link format without the Windows shell: the link-info
// block's network path (preferred, like asking for UNC paths first) or local
// base path plus common suffix, else the path spelled by the link-target ID
// list (volume and file-entry items).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kv {

// Longest path the resolution hands out: a path buffer of 260 characters.
inline constexpr size_t kMaxLinkPath = 259;

// "" when the bytes are not a shell link or record no usable path. Never
// reads outside `data`.
std::string ShellLinkTarget(std::span<const uint8_t> data);

// The same for a file ("" when it cannot be read); files larger than 1 MiB are
// not shell links.
std::string GetLinkPath(const std::filesystem::path& file_name);

}  // namespace kv
