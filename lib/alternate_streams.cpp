/*
 * Reports no streams for whatever path it gets, leaving the list untouched.
 */
#include "lib/alternate_streams.h"

namespace kv {

bool NoAlternateStreams(const std::filesystem::path&, std::vector<std::string>*) { return false; }

}  // namespace kv
