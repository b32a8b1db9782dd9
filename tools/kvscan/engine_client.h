// kvscan's view of libcore: thin C++ wrappers over the C interface that own
// the strings the engine assigns.
#pragma once

#include <cstdint>
#include <string>

namespace kvscan {

struct CheckOutcome {
  bool infected = false;
  uint8_t result = 0;
  std::string name;
};

class EngineClient {
 public:
  // Loads the database folder; false with a message when the engine refused.
  bool Load(const std::string& folder, std::string& error);
  CheckOutcome Check(const std::string& path, int32_t options);

  std::string BaseVersion();
  std::string AddonVersion();
  std::string BaseDate();
  std::string AddonDate();
  uint32_t BaseSignatures();
  uint32_t AddonSignatures();
  uint32_t PlaceBaseAmount();
  uint32_t PlaceAddonAmount();
};

}  // namespace kvscan
