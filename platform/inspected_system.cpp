#include "platform/inspected_system.h"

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
