// The file information record: a JSON object describing a file (digests,
// fuzzy hashes, version texts, PE facts) that accompanies every detection and
// every report entry. Keys, in the order they are added:
//   prodver filever name company nac | sent | md5 subs fuz ric rfh pe epsec eprva ibase ep sec
#pragma once

#include <filesystem>
#include <string>

#include "lib/json_utils.h"

namespace kv {

class TStream;
class TPEScanner;

class TFileInfo {
 public:
  // The version part: "prodver", "filever", "name", "company", "nac".
  static void CollectFileVersion(TStream& aStream, TJsonObject& JSONObject);
  static void CollectFileVersion(const std::filesystem::path& AFileName, TJsonObject& JSONObject);

  // The file part. `aPes` is a scanner already on the same stream (or null:
  // one is made here); `IncludeFuzzy` adds "fhash" to the sections.
  static void CollectFileInfo(TStream& aStream, TJsonObject& JSONObject, int32_t aFuzzy_limit,
                              TPEScanner* aPes, bool IncludeFuzzy);
  // "sent" and the file part of the named file, without section fuzzy hashes.
  static void CollectFileInfo(const std::filesystem::path& AFileName, TJsonObject& JSONObject,
                              int32_t aFuzzy_limit);

  // "{}" for a file that does not exist; else the record's text (version part
  // and by-path file part, fuzzy limit 524288).
  static std::string GetFileFullInfoAsJsonString(const std::filesystem::path& aFileName);
};

}  // namespace kv
