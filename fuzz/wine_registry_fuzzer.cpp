// Fuzz target for Wine registry text files: the input is parsed as one,
// every key and value is walked (links followed, loops cut), and a file
// that read without skipped lines must come back from its own text
// unchanged: parse(serialize(x)) serializes to the same text. A change is
// made and written to text as well. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/offline/hive.h"
#include "platform/offline/wine_registry.h"

namespace {

using kv::platform::WineRegistryFile;

void Walk(const WineRegistryFile& reg, WineRegistryFile::Node node, int depth, size_t& budget) {
  if (depth > 32 || budget == 0) return;
  for (const auto& name : reg.ValueNames(node)) {
    if (budget == 0) return;
    --budget;
    if (auto v = reg.Value(node, name)) kv::platform::RegValueText(*v);
  }
  for (const auto& name : reg.SubKeyNames(node)) {
    if (budget == 0) return;
    --budget;
    if (const auto child = reg.Find(name, node)) Walk(reg, child, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto reg = WineRegistryFile::Parse(text, "fuzz.reg", false, error);
  if (!reg) return 0;
  size_t budget = 20000;  // keys and values visited at most
  Walk(*reg, reg->Root(), 0, budget);
  if (!reg->Warning().empty()) return 0;

  auto writable = WineRegistryFile::Parse(text, "fuzz.reg", true, error);
  if (!writable) std::abort();  // read whole, so it must open for writing
  const std::string once = writable->Serialize();
  auto back = WineRegistryFile::Parse(once, "fuzz.reg", false, error);
  if (!back || !back->Warning().empty() || back->Serialize() != once) std::abort();

  const auto node = writable->CreateKey("Software\\Fuzz\\" + text.substr(0, 8));
  if (node) {
    // A value the file refuses is fine: only the round trip is checked.
    (void)writable->SetValue(node, kv::platform::RegStringValue(text.substr(0, 16), text.substr(0, 64)));
    (void)writable->SetValue(node, {text.substr(8, 8), static_cast<kv::platform::RegType>(size), {data, data + std::min<size_t>(size, 40)}});
  }
  const std::string changed = writable->Serialize();
  auto again = WineRegistryFile::Parse(changed, "fuzz.reg", false, error);
  if (!again || !again->Warning().empty()) std::abort();  // what we write must read whole
  if (node && !again->Find("Software\\Fuzz")) std::abort();
  return 0;
}
