#include "lib/alternate_streams.h"

#include <atomic>

namespace kv {
namespace {

// The local Linux file systems keep no alternate streams.
bool SystemLister(const std::filesystem::path&, std::vector<std::string>*) { return false; }

std::atomic<AlternateStreamLister> g_lister{&SystemLister};

}  // namespace

bool GetAlternateDataStreams(const std::filesystem::path& file, std::vector<std::string>* names) {
  return g_lister.load()(file, names);
}

AlternateStreamLister SetAlternateStreamLister(AlternateStreamLister lister) {
  return g_lister.exchange(lister ? lister : &SystemLister);
}

}  // namespace kv
