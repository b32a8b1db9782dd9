// Alternate data streams: the named streams an NTFS file or folder carries
// beside its main content. A stream is opened as the file's path followed by
// its listed name (":name:$DATA").
//
// Who lists them is the inspected system's answer, handed to the checker
// that needs it: on the local Linux file system there are none
// (NoAlternateStreams); a system that has them (live Windows, an offline
// NTFS volume) or a test passes its own lister.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv {

// Fills `names` (when given) with every stream name other than the default
// "::$DATA", in the order the system reports them, and returns whether there
// is any; `names` is left as it was when there is none.
using AlternateStreamLister = bool (*)(const std::filesystem::path& file, std::vector<std::string>* names);

// The local Linux file systems keep no alternate streams.
bool NoAlternateStreams(const std::filesystem::path& file, std::vector<std::string>* names);

}  // namespace kv
