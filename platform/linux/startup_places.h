// The start-up places of a Linux system, read from its files: XDG autostart
// entries, systemd units (the system's and the user's), crontabs and
// rc.local. The system's files lie below a root folder ("/" for this
// machine; a folder a test builds), and its environment is asked for HOME,
// PATH and the XDG folders; everything reported is the system's own path.
//
// The parsers below read one kind of file each; they know nothing of
// where the file is.
//
// Linux only (the Windows build reads its starts from the registry).
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/inspected_system.h"

namespace kv::platform {

// A variable of the system's environment; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The start-up places of the system whose file system starts at `root`.
// Each List() reads the files and the environment anew. Links are followed
// as this machine resolves them. Safe to read from several threads.
std::unique_ptr<StartupPlaces> OpenLinuxStartupPlaces(std::filesystem::path root, EnvironmentLookup environment);

// The command of an XDG desktop entry: the first Exec= of its
// [Desktop Entry] group; nullopt when it has none.
std::optional<std::string> DesktopEntryExec(std::istream& in);

// The commands of a systemd unit's ExecStart= lines, in order, without the
// prefixes that are not part of the program ("-", "@", ":", "+", "!");
// lines left empty by that are passed by.
std::vector<std::string> UnitExecStarts(std::istream& in);

// A crontab of the system (/etc/crontab, /etc/cron.d: a user field before
// the command) or of one user (/var/spool/cron/crontabs: none).
enum class CrontabForm { kSystem, kUser };

// The command of one crontab line after its schedule (five fields, or one
// "@reboot"-style word) and, in the system's form, the user; nullopt for a
// blank line, a comment, a variable setting, or a line with no command.
std::optional<std::string> CrontabCommand(const std::string& line, CrontabForm form);

// The command of one rc.local line: the line trimmed; nullopt for a blank
// line or a comment.
std::optional<std::string> RcLocalCommand(const std::string& line);

}  // namespace kv::platform
