#include "tools/kvscan/engine_client.h"

#include "engine/api/core.h"
#include "lib/str_utils.h"

namespace kvscan {
namespace {

// An out-string variable that releases what the engine assigned.
class EngineString {
 public:
  EngineString() = default;
  ~EngineString() { CoreFreeString(value_); }
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
  char** Out() { return &value_; }
  std::string Str() const { return value_ ? value_ : ""; }

 private:
  char* value_ = nullptr;
};

std::string Info(void (*fn)(char**)) {
  EngineString s;
  fn(s.Out());
  return s.Str();
}

}  // namespace

bool EngineClient::Load(const std::string& folder, std::string& error) {
  std::u16string path = kv::PathToUtf16(folder);
  if (DBLoad(path.c_str())) return true;
  error = CoreLastError();
  return false;
}

CheckOutcome EngineClient::Check(const std::string& path, int32_t options, const int32_t* cancel) {
  std::u16string file = kv::PathToUtf16(path);
  EngineString name;
  CheckOutcome out;
  out.infected = VirusCheckerEx(file.c_str(), name.Out(), options, &out.result, cancel) == 1;
  out.name = name.Str();
  return out;
}

bool EngineClient::InspectSystem(const std::string& root, const std::string& user, std::string& error) {
  const std::u16string r = kv::PathToUtf16(root);
  const std::u16string u = kv::Utf8ToUtf16(user);
  if (DBInspectSystem(r.c_str(), u.c_str())) return true;
  error = CoreLastError();
  return false;
}

int32_t EngineClient::ArchiveStatus(int32_t archive, std::string& message) {
  EngineString text;
  const int32_t state = DBArchiveStatus(archive, text.Out());
  message = text.Str();
  return state;
}

std::string EngineClient::BaseVersion() { return Info(VirusCheckerBaseVer); }
std::string EngineClient::AddonVersion() { return Info(VirusCheckerAddonVer); }
std::string EngineClient::BaseDate() { return Info(VirusCheckerBaseDate); }
std::string EngineClient::AddonDate() { return Info(VirusCheckerAddonDate); }
uint32_t EngineClient::BaseSignatures() { return VirusCheckerBaseSignatures(); }
uint32_t EngineClient::AddonSignatures() { return VirusCheckerAddonSignatures(); }
uint32_t EngineClient::PlaceBaseAmount() { return VirusCheckerGetPlaceBaseAmount(); }
uint32_t EngineClient::PlaceAddonAmount() { return VirusCheckerGetPlaceAddonAmount(); }

}  // namespace kvscan
