// TCleaner: the removal primitives, on the inspected system. Deleting a
// file or folder (at the next start of the system when it cannot go now),
// deleting a registry key tree or value, writing a value back, ending
// processes, starting a program, stopping and disabling services. Every
// destructive primitive reports its start and outcome to the removal
// logger (ILogger) the cleaner was given, which the window shows as the
// removal log and kvscan prints.
//
// TRegUtils: the plain registry writes and deletions, without logging;
// failures raise std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/held_file.h"
#include "platform/inspected_system.h"

namespace kv {

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void BeginLogItem(const std::string& item) = 0;
  virtual void EndLogItem(bool success) = 0;
  virtual void LogMessage(const std::string& message) = 0;
};

class TDefaultLogger final : public ILogger {
 public:
  void BeginLogItem(const std::string&) override {}
  void EndLogItem(bool) override {}
  void LogMessage(const std::string&) override {}
};

class TRegUtils {
 public:
  // Opens the key, creating it when missing, and writes a string (REG_SZ)
  // or 32-bit integer (REG_DWORD) value.
  static void WriteRegValue(platform::Registry& registry, platform::RegRoot root, const std::string& key,
                            const std::string& name, const std::string& value, uint32_t access);
  static void WriteRegValue(platform::Registry& registry, platform::RegRoot root, const std::string& key,
                            const std::string& name, int32_t value, uint32_t access);
  static bool DeleteRegKey(platform::Registry& registry, platform::RegRoot root, const std::string& key,
                           uint32_t access);
  // False when the key does not open or the value cannot be deleted.
  static bool DeleteRegValue(platform::Registry& registry, platform::RegRoot root, const std::string& key,
                             const std::string& value, uint32_t access);
};

// Whether a path of this machine with no links left in it (a checked
// object's real path) lies on the inspected system: anywhere on the local
// host and live Windows; below the real path of one of its drives' roots
// on an offline Windows system or Wine prefix, whose links may point out of
// it.
bool InsideInspectedSystem(const platform::InspectedSystem& system, const std::filesystem::path& real_path);

class TCleaner {
 public:
  // `logger` hears every removal (null: nobody does); it must outlive the
  // cleaner, or be replaced before it goes.
  explicit TCleaner(platform::InspectedSystem& system, ILogger* logger = nullptr);
  TCleaner(const TCleaner&) = delete;
  TCleaner& operator=(const TCleaner&) = delete;

  // The removal logger; SetLogger puts another in its place (null: one
  // that hears nothing) and answers the one it replaces.
  ILogger& Logger() { return *logger_; }
  ILogger* SetLogger(ILogger* logger);

  // Copies a file of the system; raises std::runtime_error with the
  // system's message when the copy fails.
  bool CopyFile(const std::string& source, const std::string& dest, bool overwrite);
  // True when the file was deleted now; otherwise its deletion is asked for
  // at the next start of the system (where there is such a thing) and the
  // answer is false.
  bool DeleteFile(const std::string& file, const std::optional<std::string>& log_message = std::nullopt);
  // Everything below the folder, deepest first, then the folder; true only
  // when all of it went now.
  bool RemoveDirectory(const std::string& path, const std::optional<std::string>& log_message = std::nullopt);
  // DeleteFile and RemoveDirectory for what a scan checked: the object is
  // reached at checked.real_path without following a link at any part,
  // compared with `checked` (device, inode, size, change time), and its
  // name removed through the held parent folder while it still names that
  // object; a folder's entries go through descriptors, never through a
  // link. An object that differs is left ("changed since it was checked",
  // counted by Changes()). One that is the same but cannot go now is asked
  // for at the next start, as DeleteFile does.
  bool DeleteCheckedFile(const std::string& file, const FileIdentity& checked);
  bool RemoveCheckedDirectory(const std::string& path, const FileIdentity& checked);
  // How many objects were left so far because they changed since they
  // were checked.
  size_t Changes() const { return changes_; }
  // The key and its subkeys (the first 10001 of each key). Under
  // HKEY_CLASSES_ROOT the user's classes are tried before the machine's.
  bool DeleteRegKey(uint32_t access, platform::RegRoot root, const std::string& key,
                    const std::optional<std::string>& log_message = std::nullopt);
  // True when the value went or its key does not exist.
  bool DeleteRegValue(uint32_t access, platform::RegRoot root, const std::string& key, const std::string& value,
                      const std::optional<std::string>& log_message = std::nullopt);
  bool WriteRegValue(platform::RegRoot root, const std::string& key, const std::string& name, const std::string& value,
                     uint32_t access);
  bool WriteRegValue(platform::RegRoot root, const std::string& key, const std::string& name, int32_t value,
                     uint32_t access);
  // Ends the process (only while it still runs `image`, when one is
  // given); never reports failure, but logs why a process was left.
  bool KillProcess(uint32_t pid, const std::string& image = "");
  // Ends every process whose image file name is `file_name` (ASCII case
  // ignored); always true.
  bool KillProcessByName(const std::string& file_name);
  // Starts a program, hidden, without waiting; true when it started.
  bool ShellExecute(const std::string& file, const std::string& parameters);
  // True when the service is stopped or does not exist.
  bool StopService(const std::string& name);
  // True when the service is disabled now or does not exist.
  bool DisableService(const std::string& name);
  // Removes a Winsock provider (by its GUID text); the answer of the system.
  bool RemoveWinsockProvider(const std::string& id);

  platform::InspectedSystem& System() { return system_; }

 private:
  bool DeleteKeyTree(platform::RegView view, platform::RegRoot root, const std::string& key);

  platform::InspectedSystem& system_;
  TDefaultLogger silent_;
  ILogger* logger_ = &silent_;
  size_t changes_ = 0;
};

}  // namespace kv
