// The folder values place rules expand, taken from an inspected system on
// the program's side; TVirusChecker hands them to the engine as plain data.
#pragma once

#include "lib/place_folders.h"
#include "platform/inspected_system.h"

namespace kv {

// Single folders from the system's known folders and environment; per-user
// lists from each user profile (the current user's own folders, and the
// usual folders of the other profiles where they exist), sorted, without
// duplicates. The local Linux host keeps its paths' case (its files are
// case-sensitive); it has no Windows folders, so their variables expand to
// nothing.
PlaceFolders PlaceFoldersOf(const platform::InspectedSystem& system);

}  // namespace kv
