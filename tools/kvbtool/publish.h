// kvbtool publish: an update folder that any static web server can serve.
//
//   SRC        a database source folder (main/, addon/: built here), or a
//              folder holding built archives (dbmain.kvb, dbaddon.kvb);
//              language files (*.lng) in SRC or SRC/lang are published too
//   OUTDIR     receives the archives, the language files, "db.info" and
//              "app.info"; the manifests are written last, so that a server
//              never names a file that is not there yet
//   key        an Ed25519 private key (PEM): every file gets its signature
//              in db.info; without one the files are listed unsigned
// The databases are listed with their version and build time (their "info"
// entry), which the signature covers: a program refuses a database older
// than the one it has.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::producer {

struct PublishRequest {
  std::filesystem::path src, out;
  std::filesystem::path key;      // empty: unsigned
  std::string pass_phrase;
  std::string app_version;        // app.info's version
  std::filesystem::path package;  // the program package named in app.info; empty: none
};

struct PublishedFile {
  std::string name;
  uint64_t size = 0;
  std::string md5;
  bool signed_ = false;
};

// Writes the folder; returns what db.info lists. Raises std::runtime_error
// (or a filesystem error) naming what failed.
std::vector<PublishedFile> Publish(const PublishRequest& request, std::string* public_key_hex);

}  // namespace kv::producer
