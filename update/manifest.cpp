#include "update/manifest.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace kv {
namespace {

using json = nlohmann::json;

// A member read as text: strings as they are, numbers in decimal.
bool Text(const json& object, const char* name, std::string& out, std::string& why) {
  const auto it = object.find(name);
  if (it == object.end()) {
    why = std::string("\"") + name + "\" is missing";
    return false;
  }
  if (it->is_string()) out = it->get<std::string>();
  else if (it->is_number_unsigned()) out = std::to_string(it->get<uint64_t>());
  else if (it->is_number_integer()) out = std::to_string(it->get<int64_t>());
  else if (it->is_number_float()) out = it->dump();
  else {
    why = std::string("\"") + name + "\" is not a string or a number";
    return false;
  }
  return true;
}

bool ReadFile(const json& object, ManifestFile& f, std::string& why) {
  if (!object.is_object()) {
    why = "a file entry is not an object";
    return false;
  }
  std::string size;
  if (!Text(object, "file", f.file, why) || !Text(object, "size", size, why) || !Text(object, "hash", f.hash, why))
    return false;
  auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), f.size);
  if (size.empty() || ec != std::errc() || p != size.data() + size.size()) {
    why = "the size of \"" + f.file + "\" is not a whole number: " + size;
    return false;
  }
  if (object.contains("sig") && !Text(object, "sig", f.sig, why)) return false;
  if (object.contains("version") && !Text(object, "version", f.version, why)) return false;
  if (object.contains("date") && !Text(object, "date", f.date, why)) return false;
  return true;
}

}  // namespace

std::string ManifestFile::LocalName() const {
  const size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string MaskUrlPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The user part ends at the last "@" before the path.
  const size_t path = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

int CompareVersionText(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros do not count; then the longer run is the larger number.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
      if (const int c = a.compare(zi, ei - zi, b, zj, ej - zj); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int CompareDatabaseAge(const std::string& version_a, const std::string& date_a, const std::string& version_b,
                       const std::string& date_b) {
  if (const int c = CompareVersionText(version_a, version_b); c != 0) return c;
  return CompareVersionText(date_a, date_b);
}

std::optional<AppManifest> ParseAppManifest(const std::string& text, std::string& why) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  const auto app = doc.find("app");
  if (app == doc.end() || !app->is_object()) {
    why = "\"app\" is missing or not an object";
    return std::nullopt;
  }
  AppManifest m;
  if (!Text(*app, "version", m.version, why)) return std::nullopt;
  // A folder that offers no program package has no program entry: its
  // version is known, there is nothing to install (win64.file stays empty).
  const auto win64 = app->find("win64");
  if (win64 != app->end() && !ReadFile(*win64, m.win64, why)) return std::nullopt;
  return m;
}

std::optional<std::vector<ManifestFile>> ParseDbManifest(const std::string& text, std::string& why) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    why = "not a JSON array";
    return std::nullopt;
  }
  std::vector<ManifestFile> files;
  for (const auto& element : doc) {
    ManifestFile f;
    if (!ReadFile(element, f, why)) return std::nullopt;
    files.push_back(std::move(f));
  }
  return files;
}

std::string WriteAppManifest(const AppManifest& app) {
  json doc = {{"app", {{"version", app.version}}}};
  // Without a package there is no program entry at all: an entry with an
  // empty file name would make a client fetch the update folder itself.
  if (!app.win64.file.empty()) {
    doc["app"]["win64"] = {{"file", app.win64.file}, {"size", app.win64.size}, {"hash", app.win64.hash}};
    if (!app.win64.sig.empty()) doc["app"]["win64"]["sig"] = app.win64.sig;
  }
  return doc.dump(2) + "\n";
}

std::string WriteDbManifest(const std::vector<ManifestFile>& files) {
  json doc = json::array();
  for (const auto& f : files) {
    json e = {{"file", f.file}, {"size", f.size}, {"hash", f.hash}};
    if (!f.sig.empty()) e["sig"] = f.sig;
    if (!f.version.empty()) e["version"] = f.version;
    if (!f.date.empty()) e["date"] = f.date;
    doc.push_back(std::move(e));
  }
  return doc.dump(2) + "\n";
}

}  // namespace kv
