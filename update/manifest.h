// The update server's two manifests and the addresses they are read from.
//
//   app.info  {"app": {"version": "1.2.0",
//                      "win64": {"file": "...zip", "size": N, "hash": "MD5"}}}
//   db.info   [{"file": "dbmain.kvb", "size": N, "hash": "MD5", "sig": "...",
//               "version": "1.0.0", "date": "2026-12-13 00:00"}, ...]
//
// Values may be JSON strings or numbers and are read as text; a size must be
// a whole number. "sig" is the file's Ed25519 signature (update_signature.h),
// optional to the parser (a program built with a key refuses a file without).
// "version" and "date" are a database's own (its "info" entry), given for
// the signature databases; the signature covers them.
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
  std::string version, date;  // a database's version and build time; empty when not given
  // The last path component of `file`: the name it is installed under.
  std::string LocalName() const;
};

struct AppManifest {
  std::string version;
  ManifestFile win64;
};


// An address as it may be shown or logged: the password of a
// "scheme://user:password@host" address replaced by "***".
std::string MaskUrlPassword(const std::string& url);

// Orders two version (or date) texts: runs of digits compare as numbers,
// other characters as they are; <0, 0 or >0. "1.10" is after "1.9",
// "2026-12-13 00:00" after "2026-02-28 23:59".
int CompareVersionText(const std::string& a, const std::string& b);
// A database's age: by its version, then by its build time.
int CompareDatabaseAge(const std::string& version_a, const std::string& date_a, const std::string& version_b,
                       const std::string& date_b);

// Parse a manifest; nullopt with `why` set when it is not valid JSON or a
// member is missing, of another type, or a size that is not a whole number.
std::optional<AppManifest> ParseAppManifest(const std::string& text, std::string& why);
std::optional<std::vector<ManifestFile>> ParseDbManifest(const std::string& text, std::string& why);

// The manifests as kvbtool publish writes them.
std::string WriteAppManifest(const AppManifest& app);
std::string WriteDbManifest(const std::vector<ManifestFile>& files);

}  // namespace kv
