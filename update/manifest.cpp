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
  return true;
}

}  // namespace

std::string ManifestFile::LocalName() const {
  const size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string UpdateUrlDir(const std::string& update_url, const std::string& built_in) {
  std::string dir = update_url.empty() ? built_in : update_url;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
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
  const auto win64 = app->find("win64");
  if (win64 == app->end()) {
    why = "\"win64\" is missing";
    return std::nullopt;
  }
  if (!ReadFile(*win64, m.win64, why)) return std::nullopt;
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
  json doc = {{"app",
               {{"version", app.version},
                {"win64", {{"file", app.win64.file}, {"size", app.win64.size}, {"hash", app.win64.hash}}}}}};
  if (!app.win64.sig.empty()) doc["app"]["win64"]["sig"] = app.win64.sig;
  return doc.dump(2) + "\n";
}

std::string WriteDbManifest(const std::vector<ManifestFile>& files) {
  json doc = json::array();
  for (const auto& f : files) {
    json e = {{"file", f.file}, {"size", f.size}, {"hash", f.hash}};
    if (!f.sig.empty()) e["sig"] = f.sig;
    doc.push_back(std::move(e));
  }
  return doc.dump(2) + "\n";
}

}  // namespace kv
