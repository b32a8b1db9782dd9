// The argument text of a hand-over, the same on every system.
#include <string>
#include <vector>

#include "lib/os_path.h"
#include "platform/instance_guard.h"

namespace kv::platform {
namespace {

// An empty argument needs quotes, or a list holding just one would join to the same text as no
// arguments. Bytes compare unsigned, so UTF-8 bytes from 0x80 up do not pass for control
// characters.
bool NeedsQuotes(const std::string& a) {
  if (a.empty()) return true;
  for (unsigned char c : a)
    if (c <= 0x20 || c == '"' || c == '|') return true;
  return false;
}

}  // namespace

// The arguments a, b|c and x"y become a|"b|c"|"x""y", which SplitHandOverArguments() takes apart
// again.
std::string JoinHandOverArguments(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += '|';
    const std::string& a = args[i];
    if (!NeedsQuotes(a)) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitHandOverArguments(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote is tested first; otherwise its first half would end the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '|') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // No separator follows the last argument, so it is added here; text ending in a bare '|' yields
  // a final empty one.
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> HandOverPaths(const std::vector<std::string>& args,
                                       const std::filesystem::path& sender_folder) {
  std::vector<std::string> out;
  // Only a leading "--" is dropped; a later one is taken as a path.
  const size_t first = !args.empty() && args[0] == "--" ? 1 : 0;
  for (size_t i = first; i < args.size(); ++i) {
    const std::filesystem::path path = Utf8Path(args[i]);
    // An empty argument names nothing; made absolute it would name the
    // sender's folder.
    out.push_back(args[i].empty() || path.is_absolute() ? args[i] : PathUtf8(sender_folder / path));
  }
  return out;
}

}  // namespace kv::platform
