// Alternate data streams: the named streams an NTFS file or folder carries
// beside its main content. A stream is opened as the file's path followed by
// its listed name (":name:$DATA").
//
// The lister is the system's answer: on the local Linux file system there are
// none. A system that has them (live Windows, an offline NTFS volume) or a
// test installs its own lister.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv {

// Fills `names` (when given) with every stream name other than the default
// "::$DATA", in the order the system reports them, and returns whether there
// is any; `names` is left as it was when there is none.
using AlternateStreamLister = bool (*)(const std::filesystem::path& file, std::vector<std::string>* names);

bool GetAlternateDataStreams(const std::filesystem::path& file, std::vector<std::string>* names);

// Installs a lister; nullptr restores the system's. Returns the previous one.
AlternateStreamLister SetAlternateStreamLister(AlternateStreamLister lister);

}  // namespace kv
