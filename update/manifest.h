// The update server's two manifests and the addresses they are read from.
//
//   app.info  {"app": {"version": "1.2.0",
//                      "win64": {"file": "...zip", "size": N, "hash": "MD5"}}}
//   db.info   [{"file": "dbmain.kvb", "size": N, "hash": "MD5", "sig": "..."}, ...]
//
// Values may be JSON strings or numbers and are read as text; a size must be
// a whole number. "sig" is the file's Ed25519 signature (update_signature.h),
// optional to the parser (a program built with a key refuses a file without).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct ManifestFile {
  std::string file;   // remote name, relative to the update folder
  uint64_t size = 0;
  std::string hash;   // MD5, as the manifest writes it
  std::string sig;    // empty when the manifest gives none
  // The last path component of `file`: the name it is installed under.
  std::string LocalName() const;
};

struct AppManifest {
  std::string version;
  ManifestFile win64;
};

// The update folder's address: the setting, or the built-in address when
// the setting is empty, with exactly one "/" at its end.
std::string UpdateUrlDir(const std::string& update_url, const std::string& built_in);

// Parse a manifest; nullopt with `why` set when it is not valid JSON or a
// member is missing, of another type, or a size that is not a whole number.
std::optional<AppManifest> ParseAppManifest(const std::string& text, std::string& why);
std::optional<std::vector<ManifestFile>> ParseDbManifest(const std::string& text, std::string& why);

// The manifests as kvbtool publish writes them.
std::string WriteAppManifest(const AppManifest& app);
std::string WriteDbManifest(const std::vector<ManifestFile>& files);

}  // namespace kv
