// TSettingsModel: the user's preferences, kept in "config.dat".
//
// The file holds the 24 settings one after another in their declaration
// order, little-endian, with no header, count or padding:
//   integer         4-byte signed
//   date-time       8-byte double (days since 1899-12-30)
//   string          2-byte signed length n (UTF-16 code units), n UTF-16LE units
//   Boolean         its name as a string: "False" or "True"
// Earlier versions of the program read and write exactly this, so it never
// changes.
//
// Reading is forgiving: a file that ends early or holds a value that cannot
// be read keeps the defaults from that value on, and is marked as not read
// whole; such a file (or one with bytes after the last value) is not
// written over unless a setting changed, so nothing the user had is lost
// to a damaged read. Writing goes through a temporary file and a rename,
// with the file readable by its owner only: it holds the proxy password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The built-in update address (a setting value; the build may set another).
#ifndef KV_DEFAULT_UPDATE_URL
#define KV_DEFAULT_UPDATE_URL "http://update.kelvo-sweeper.example"
#endif

class TSettingsModel {
 public:
  // The settings, in the file's order.
  bool TerminateIE = false;
  bool ReportStatistics = true;
  bool ContextMenu = true;
  bool Autorun = true;
  bool AutomaticLog = true;
  bool OpenLog = false;
  bool WarnOutdated = true;
  int32_t WarnOutdatedDays = 7;
  std::string Language = "English";
  bool UseProxyServer = false;
  std::string ProxyServer;
  std::string ProxyPort;
  bool UseAuthentication = false;
  std::string Username;
  std::string Password;
  double LastChecked = 0;
  std::string UpdateUrl = KV_DEFAULT_UPDATE_URL;
  bool UpdateAutomatically = true;
  bool NewVersionNotification = true;
  bool SkipLarge = true;
  bool SkipHacks = false;
  bool SkipCracks = false;
  bool SkipSuspicious = false;
  bool SkipPUA = false;

  // The file's bytes for the current values. Strings longer than 32,767
  // code units are cut there (the length field is 16 bits, signed).
  std::vector<uint8_t> SaveToStream() const;
  // Sets the values the bytes hold, in order, and stops at the first that
  // cannot be read (the rest keep their values). True when every value was
  // read and nothing followed them.
  [[nodiscard]] bool LoadFromStream(const std::vector<uint8_t>& bytes);

  // Loads `file` when it exists (a missing file leaves the defaults).
  // Returns "" or why it could not be read whole.
  std::string LoadFromFile(const std::filesystem::path& file);
  // Writes `file` (temporary file, then rename; mode 0600). "" or why not.
  [[nodiscard]] std::string SaveToFile(const std::filesystem::path& file) const;

  // By name ("WarnOutdatedDays", any case): the value as text (Booleans
  // "True"/"False", LastChecked as a number), or nullopt for an unknown
  // name. Set parses the text the same way; "" or why it was refused.
  static const std::vector<std::string>& Names();
  std::optional<std::string> Get(const std::string& name) const;
  std::string Set(const std::string& name, const std::string& text);
};

// The model bound to its file: loaded at creation, written at the end
// when it was read whole or a setting changed (see above).
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path file);
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  TSettingsModel& Model() { return model_; }
  const TSettingsModel& Model() const { return model_; }
  // Why the file could not be read whole ("" when it could).
  const std::string& LoadProblem() const { return load_problem_; }
  // A change the caller made (so a damaged file may be written over).
  void Changed() { changed_ = true; }
  // Writes now (as the end does); "" or why not.
  [[nodiscard]] std::string Save();

 private:
  std::filesystem::path file_;
  TSettingsModel model_;
  std::string load_problem_;
  bool changed_ = false;
  bool saved_ = false;
};

}  // namespace kv
