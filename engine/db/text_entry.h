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

// An entry's lines, read one at a time from its stream, so that loading a
// table costs the table, not the entry's text: the same lines as SplitLines()
// gives for the whole text (CR LF, LF or CR end a line; a break at the very
// end starts no further line).
class EntryLines {
 public:
  // Reads from the stream's start.
  explicit EntryLines(TStream& stream);
  // The next line into `line`; false after the last one.
  bool Next(std::string& line);

 private:
  bool Fill();

  TStream& stream_;
  std::vector<char> block_;
  size_t pos_ = 0, end_ = 0;
};

// "#DBERROR:<table>:<line>" and "#DBERROR:<table>:<index>, <line>".
std::string DBErrorMessage(const std::string& table, const std::string& line);
std::string DBErrorMessage(const std::string& table, size_t index, const std::string& line);

// Parses lines with one malformed line tolerated: the first line whose parse
// raises is skipped and described by `describe`; a second one re-raises, which
// fails the whole archive. When a line was skipped, its description is sent to
// the error reporter (with an empty note) after the last line. Returns the
// description kept, or ""; `line_count` (when given) receives the number of
// lines read.
using ParseLine = std::function<void(size_t index, const std::string& line)>;
using DescribeLine = std::function<std::string(size_t index, const std::string& line)>;
std::string ParseLinesTolerantly(TStream& entry, const ParseLine& parse, const DescribeLine& describe,
                                 size_t* line_count = nullptr);
std::string ParseLinesTolerantly(const std::vector<std::string>& lines, const ParseLine& parse,
                                 const DescribeLine& describe);

}  // namespace kv
