/*
 * Fills an output folder with database archives, language files and an optional program package,
 * then writes the two manifests that describe them. Publish gathers the output paths in one list,
 * and Describe turns each into a manifest entry by reading the copy in the output folder, so
 * sizes, digests and signatures belong to the bytes that will be served. Files must therefore be
 * in place before they are described, and described before the manifests are composed. Errors are
 * not caught here: a throw part way leaves the files already written.
 */
#include "tools/kvbtool/publish.h"

#include <algorithm>
#include <stdexcept>

#include "lib/file_stream.h"
#include "lib/file_utils.h"
#include "lib/md5.h"
#include "lib/str_utils.h"
#include "tools/kvbtool/producer.h"
#include "update/manifest.h"
#include "update/update_signature.h"

namespace kv::producer {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const fs::path& file) {
  TFileStreamReadOnly stream(file);
  return stream.ReadRest();
}

std::string Md5Of(const fs::path& file) {
  TFileStreamReadOnly stream(file);
  return MD5ToString(MD5OfStream(stream));
}

// A database's version and build time, the second and third lines of its
// "info" entry; empty when it has none of three lines.
void ReadVersion(const fs::path& archive, const std::string& pass_phrase, ManifestFile& f) {
  // Leaves the version and date of f as they were when no entry qualifies; the first of the three
  // lines is not used.
  for (const ArchiveEntry& e : ReadArchive(archive, pass_phrase)) {
    if (e.name != "info") continue;
    // The engine's rule: three lines exactly, or no version at all.
    const auto lines = SplitLines(std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()));
    if (lines.size() == 3) {
      f.version = lines[1];
      f.date = lines[2];
    }
  }
}

ManifestFile Describe(const fs::path& file, const PublishRequest& r, std::string* public_hex) {
  ManifestFile f;
  f.file = file.filename().string();
  f.size = fs::file_size(file);
  f.hash = Md5Of(file);
  // Must come before signing, which takes the version and date as input; for other files both are
  // still empty then.
  if (f.file == "dbmain.kvb" || f.file == "dbaddon.kvb") ReadVersion(file, r.pass_phrase, f);
  if (!r.key.empty()) f.sig = SignUpdateFile(r.key, f.file, FileSha256Hex(file), public_hex, f.version, f.date);
  return f;
}

}  // namespace

std::vector<PublishedFile> Publish(const PublishRequest& r, std::string* public_key_hex) {
  if (!fs::is_directory(r.src)) throw std::runtime_error(r.src.string() + " is not a folder");
  fs::create_directories(r.out);
  std::vector<fs::path> files;
  // One of the two subfolders is enough to build from source, and archives lying beside them in
  // the source folder are then not copied.
  if (fs::is_directory(r.src / "main") || fs::is_directory(r.src / "addon")) {
    BuildDatabase(r.src, r.out, r.pass_phrase);
  } else {
    for (const char* name : {"dbmain.kvb", "dbaddon.kvb"})
      if (fs::is_regular_file(r.src / name)) WriteFileAtomically(r.out / name, Bytes(r.src / name));
  }
  for (const char* name : {"dbmain.kvb", "dbaddon.kvb"})
    if (fs::is_regular_file(r.out / name)) files.push_back(r.out / name);
  if (files.empty()) throw std::runtime_error(r.src.string() + " holds no database: neither a source folder nor archives");
  std::vector<fs::path> languages;
  for (const fs::path& folder : {r.src, r.src / "lang"}) {
    // With an error code, a missing "lang" folder gives an end iterator and an empty loop instead
    // of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file() && e.path().extension() == ".lng") languages.push_back(e.path());
  }
  // Directory order is unspecified; sorting by path keeps the manifest's order the same from run
  // to run.
  std::sort(languages.begin(), languages.end());
  for (const auto& l : languages) {
    WriteFileAtomically(r.out / l.filename(), Bytes(l));
    files.push_back(r.out / l.filename());
  }

  std::vector<ManifestFile> listed;
  std::vector<PublishedFile> published;
  for (const auto& f : files) {
    listed.push_back(Describe(f, r, public_key_hex));
    published.push_back({listed.back().file, listed.back().size, listed.back().hash, !listed.back().sig.empty()});
  }
  AppManifest app;
  app.version = r.app_version;
  // The package is described in app.info only, so it does not appear in the returned list.
  if (!r.package.empty()) {
    WriteFileAtomically(r.out / r.package.filename(), Bytes(r.package));
    app.win64 = Describe(r.out / r.package.filename(), r, public_key_hex);
  }
  // Both texts are composed before either is written, so a failure while composing leaves existing
  // manifests untouched.
  const std::string db = WriteDbManifest(listed);
  const std::string info = WriteAppManifest(app);
  WriteFileAtomically(r.out / "db.info", std::vector<uint8_t>(db.begin(), db.end()));
  WriteFileAtomically(r.out / "app.info", std::vector<uint8_t>(info.begin(), info.end()));
  return published;
}

}  // namespace kv::producer
