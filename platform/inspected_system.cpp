/*
 * Supplies the parts of the inspected-system interfaces that do not depend on which system stands
 * behind them. Registry values are converted between UTF-8 text or numbers and their stored
 * little-endian bytes, and enum values get fixed names. The default methods build on the virtual
 * ones a concrete system implements, such as HostPath() and List(), so an override there changes
 * their answers too.
 */
#include "platform/inspected_system.h"

#include "lib/shell_link.h"
#include "lib/str_utils.h"

namespace kv::platform {

const char* KnownFolderName(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProfile: return "profile";
    case KnownFolder::kAppData: return "appdata";
    case KnownFolder::kLocalAppData: return "localappdata";
    case KnownFolder::kCommonAppData: return "commonappdata";
    case KnownFolder::kDesktop: return "desktop";
    case KnownFolder::kDocuments: return "documents";
    case KnownFolder::kStartMenu: return "startmenu";
    case KnownFolder::kStartup: return "startup";
    case KnownFolder::kCommonStartup: return "commonstartup";
    case KnownFolder::kProgramFiles: return "programfiles";
    case KnownFolder::kProgramFilesX86: return "programfilesx86";
    case KnownFolder::kCommonFiles: return "commonfiles";
    case KnownFolder::kWindows: return "windows";
    case KnownFolder::kSystem: return "system";
    case KnownFolder::kTemp: return "temp";
    case KnownFolder::kPrograms: return "programs";
    case KnownFolder::kFavorites: return "favorites";
    case KnownFolder::kLocalLow: return "locallow";
  }
  return "?";
}

// Decoding stops at the first NUL, so text after an embedded one is not returned.
std::string RegValueText(const RegValue& value) {
  if (value.type != RegType::kString && value.type != RegType::kExpandString) return "";
  std::u16string text;
  // Two bytes make one unit, low byte first: 41 00 gives "A". A leftover odd byte at the end is
  // ignored.
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return Utf16ToUtf8(text);
}

RegValue RegStringValue(const std::string& name, const std::string& text, bool expand) {
  RegValue v{name, expand ? RegType::kExpandString : RegType::kString, {}};
  for (char16_t c : Utf8ToUtf16(text)) {
    v.data.push_back(static_cast<uint8_t>(c));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The terminating NUL is part of the stored data, so "A" takes four bytes: 41 00 00 00.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
RegValue RegDwordValue(const std::string& name, uint32_t x) {
  return {name, RegType::kDword, {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                                  static_cast<uint8_t>(x >> 24)}};
}

// A path that maps nowhere on this machine gives "", the same answer as a file that is no link.
std::string FileSystem::ShortcutTarget(const std::string& path) const {
  const auto host = HostPath(path);
  return host ? GetLinkPath(*host) : std::string();
}

// Calls List() afresh each time, so the answer is as current as that list.
bool Services::Exists(const std::string& name) const {
  for (const auto& service : List())
    if (SameTextAscii(service.name, name)) return true;
  return false;
}

namespace {

class NoStartupPlaces final : public StartupPlaces {
 public:
  bool Available() const override { return false; }
  std::vector<StartupEntry> List() const override { return {}; }
};

}  // namespace

// One stateless object serves every system that does not override this, and being static it keeps
// the returned reference valid after the call.
const StartupPlaces& InspectedSystem::startup() const {
  static const NoStartupPlaces none;
  return none;
}

const char* SystemKindName(SystemKind kind) {
  switch (kind) {
    case SystemKind::kLocalHost: return "local host";
    case SystemKind::kOfflineWindows: return "offline Windows";
    case SystemKind::kWinePrefix: return "Wine prefix";
    case SystemKind::kLiveWindows: return "live Windows";
  }
  return "?";
}

}  // namespace kv::platform
