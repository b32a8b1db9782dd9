// Helpers of the cleaning tests: a removal logger that keeps what it hears,
// and a registry subtree as text, to compare before and after.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/inspected_system.h"
#include "remedy/cleaner.h"

namespace kvtest {

// Hears the removal log as lines: "begin ITEM", "end ok" / "end failed",
// "message TEXT".
class RecordingLogger : public kv::ILogger {
 public:
  void BeginLogItem(const std::string& item) override { lines.push_back("begin " + item); }
  void EndLogItem(bool ok) override { lines.push_back(ok ? "end ok" : "end failed"); }
  void LogMessage(const std::string& m) override { lines.push_back("message " + m); }
  std::vector<std::string> lines;
};

// Every key and value below `key` (included): "path" for a key,
// "path!name" -> "type:data" for a value; read in `view`.
inline std::map<std::string, std::string> DumpRegistry(const kv::platform::InspectedSystem& system,
                                                       kv::platform::RegRoot root, const std::string& key,
                                                       kv::platform::RegView view = kv::platform::RegView::kDefault) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    auto k = system.registry().OpenKey(root, path, view);
    if (!k) return;
    out[path] = "";
    for (const auto& name : k->ValueNames()) {
      const auto v = k->Value(name);
      out[path + "!" + name] =
          std::to_string(static_cast<uint32_t>(v->type)) + ":" + std::string(v->data.begin(), v->data.end());
    }
    for (const auto& sub : k->SubKeyNames()) walk(path + "\\" + sub);
  };
  walk(key);
  return out;
}

}  // namespace kvtest
