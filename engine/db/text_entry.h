// Shared rules of the line-oriented entries (place rules, fuzzy hashes,
// section layouts, CLSIDs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class TStream;

// A decimal field of an entry line (ParseDecimal32); raises EConvertError
// "'<text>' is not a valid integer value" for anything else.
int32_t DecimalField(std::string_view text);

// The entry's bytes as lines (UTF-8; CR LF, LF or CR end a line).
std::vector<std::string> ReadEntryLines(TStream& stream);

// "#DBERROR:<table>:<line>" and "#DBERROR:<table>:<index>, <line>".
std::string DBErrorMessage(const std::string& table, const std::string& line);
std::string DBErrorMessage(const std::string& table, size_t index, const std::string& line);

// Parses lines with one malformed line tolerated: the first line whose parse
// raises is skipped and described by `describe`; a second one re-raises, which
// fails the whole archive. When a line was skipped, its description is sent to
// the error reporter (with an empty note) after the last line. Returns the
// description kept, or "".
std::string ParseLinesTolerantly(
    const std::vector<std::string>& lines,
    const std::function<void(size_t index, const std::string& line)>& parse,
    const std::function<std::string(size_t index, const std::string& line)>& describe);

}  // namespace kv
