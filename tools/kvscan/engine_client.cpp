/*
 * Converts paths and UTF-8 text to UTF-16 for the engine's C calls and brings its answers back as
 * std::string. The UTF-16 strings are locals, so their pointers last until the call returns. The
 * class has no fields: the getters ask the engine afresh, and their answers follow whatever it
 * holds at that moment.
 */
#include "tools/kvscan/engine_client.h"

#include "engine/api/core.h"
#include "lib/str_utils.h"
#include "scan/engine_string.h"

namespace kvscan {

bool EngineClient::Load(const std::string& folder, std::string& error) {
  std::u16string path = kv::PathToUtf16(folder);
  if (DBLoad(path.c_str())) return true;
  // Asked right after the refusal, so that the text belongs to this call.
  error = CoreLastError();
  return false;
}

bool EngineClient::InspectSystem(const std::string& root, const std::string& user, const std::string& drives,
                                 std::string& error) {
  const std::u16string r = kv::PathToUtf16(root);
  const std::u16string u = kv::Utf8ToUtf16(user);
  const std::u16string d = kv::Utf8ToUtf16(drives);
  if (DBInspectSystemDrives(r.c_str(), u.c_str(), d.c_str())) return true;
  error = CoreLastError();
  return false;
}

int32_t EngineClient::ArchiveStatus(int32_t archive, std::string& message) {
  // Receives the engine's text through Out(); Str() hands it on before this local goes out of
  // scope.
  kv::EngineString text;
  const int32_t state = DBArchiveStatus(archive, text.Out());
  message = text.Str();
  return state;
}

int32_t EngineClient::InspectArchive(const std::string& file, int32_t archive, std::string& version,
                                     std::string& date, uint32_t& signatures, std::string& message) {
  const std::u16string path = kv::PathToUtf16(file);
  kv::EngineString v, d, m;
  // Set before the call, so a file that fails to load does not leave the caller's earlier count
  // standing.
  signatures = 0;
  const int32_t state = DBInspectArchive(path.c_str(), archive, v.Out(), d.Out(), &signatures, m.Out());
  version = v.Str();
  date = d.Str();
  message = m.Str();
  return state;
}

std::string EngineClient::BaseVersion() { return kv::EngineText(VirusCheckerBaseVer); }
std::string EngineClient::AddonVersion() { return kv::EngineText(VirusCheckerAddonVer); }
std::string EngineClient::BaseDate() { return kv::EngineText(VirusCheckerBaseDate); }
std::string EngineClient::AddonDate() { return kv::EngineText(VirusCheckerAddonDate); }
uint32_t EngineClient::BaseSignatures() { return VirusCheckerBaseSignatures(); }
uint32_t EngineClient::AddonSignatures() { return VirusCheckerAddonSignatures(); }
uint32_t EngineClient::PlaceBaseAmount() { return VirusCheckerGetPlaceBaseAmount(); }
uint32_t EngineClient::PlaceAddonAmount() { return VirusCheckerGetPlaceAddonAmount(); }

}  // namespace kvscan
