// kvscan's view of libcore: thin C++ wrappers over the C interface that own
// the strings the engine assigns.
#pragma once

#include <cstdint>
#include <string>

namespace kvscan {

class EngineClient {
 public:
  // Loads the database folder; false with a message when the engine refused.
  [[nodiscard]] bool Load(const std::string& folder, std::string& error);
  // Names the inspected system for the place rules (empty root: the local
  // host); false with a message when it cannot be opened.
  [[nodiscard]] bool InspectSystem(const std::string& root, const std::string& user, const std::string& drives, std::string& error);
  // The state of one archive after Load() (KV_ARCHIVE_* of core.h) and why.
  int32_t ArchiveStatus(int32_t archive, std::string& message);
  // The archive file loaded on its own (the loaded database left alone):
  // KV_ARCHIVE_* of core.h, with its version, date and signature count, or
  // why it does not load in `message`.
  int32_t InspectArchive(const std::string& file, int32_t archive, std::string& version, std::string& date,
                         uint32_t& signatures, std::string& message);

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
