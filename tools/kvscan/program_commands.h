// kvscan's commands on the program's own files: the settings ("config.dat"),
// the ignore list ("exclusions.dat") and the scan logs. Each takes the words
// after its name and answers an exit status (0, or 2 with the reason said on
// stderr; a usage mistake also says how the command is used).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/program_paths.h"
#include "platform/inspected_system.h"

namespace kvscan {

// settings show | settings set NAME VALUE (VALUE "-": read from standard
// input, which is how the password is given). ContextMenu and Autorun are
// also applied to this user's desktop ($XDG_CONFIG_HOME): the "scan with"
// switch, and the start entry that runs `window_program` with -flash.
int RunSettings(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json,
                const std::filesystem::path& window_program);

// ignore list | ignore add --file PATH | --folder PATH | --key ROOT\KEY |
// --value ROOT\KEY NAME | ignore remove N (N as list shows it, from 1).
int RunIgnore(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json);

// logs list | logs show N | logs delete N | logs path (the scan logs in the
// log folder; N as list shows it, from 1).
int RunLogs(const kv::ProgramPaths& paths, const std::vector<std::string>& words, bool json);

// quarantine list | quarantine restore GUID...|--all | quarantine delete
// GUID...|--all (the quarantine of `paths`; restores write to `system`).
int RunQuarantine(const kv::ProgramPaths& paths, kv::platform::InspectedSystem& system,
                  const std::vector<std::string>& words, bool json);

}  // namespace kvscan
