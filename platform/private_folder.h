// Folders of the program's own that may sit in a place every user can write
// to (/tmp, $TMPDIR): whoever names such a folder first decides what is in
// it, so a folder is used only when it is a real folder of this user's
// alone, and a folder the program only needs for itself gets a name no one
// can guess in advance.
#pragma once

#include <filesystem>
#include <string>

namespace kv::platform {

// Makes `dir` ready for use as a folder of this user's alone: created 0700
// when missing (its parent must exist); an existing one must be a folder
// (not a link to one), belong to the effective user and be closed to other
// users' writes. Read and search rights of the group and others on such a
// folder are taken away (no one else can have put anything in it). Returns
// "" or why the folder cannot be used, with its path. On Windows, where the
// temporary folders are the user's own, only links and files in its place
// are refused.
std::string UsePrivateFolder(const std::filesystem::path& dir);

// Makes a new folder in `parent` named `prefix` and random characters (a
// name that did not exist before: never an existing folder or link), this
// user's alone (0700). Returns its path, or an empty path with `why` set.
std::filesystem::path MakeUniqueFolder(const std::filesystem::path& parent, const std::string& prefix,
                                       std::string& why);

}  // namespace kv::platform
