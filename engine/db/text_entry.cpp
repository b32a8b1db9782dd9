/*
 * Cuts an entry's text into lines and feeds them to a table's parser, forgiving one bad line per
 * run. EntryLines reads the stream block by block, and both ParseLinesTolerantly overloads run the
 * same loop in ParseEach, differing only in where the next line comes from.
 */
#include "engine/db/text_entry.h"

#include "lib/errors.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {

int32_t DecimalField(std::string_view text) {
  const auto v = ParseDecimal32(text);
  if (!v) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return *v;
}

EntryLines::EntryLines(TStream& stream) : stream_(stream), block_(64 * 1024) { stream_.Seek(0); }

// Overwrites the block, so it may be called only once all of its bytes are consumed.
bool EntryLines::Fill() {
  pos_ = 0;
  end_ = stream_.Read(block_.data(), block_.size());
  return end_ > 0;
}

bool EntryLines::Next(std::string& line) {
  if (pos_ == end_ && !Fill()) return false;
  line.clear();
  for (;;) {
    const char* begin = block_.data() + pos_;
    const char* stop = begin;
    const char* last = block_.data() + end_;
    while (stop != last && *stop != '\r' && *stop != '\n') ++stop;
    // Appends, because a line longer than the rest of the block is gathered over several fills.
    line.append(begin, stop);
    pos_ = static_cast<size_t>(stop - block_.data());
    if (stop != last) {
      const char brk = *stop;
      // With "a\r" ending one block and "\nb" opening the next, Fill brings in the '\n' and it is
      // skipped, so no empty line appears between "a" and "b".
      ++pos_;
      // CR LF is one break, also when the block ends between the two.
      if (brk == '\r' && (pos_ < end_ || Fill()) && block_[pos_] == '\n') ++pos_;
      return true;
    }
    if (!Fill()) return true;  // the last line, with no break after it
  }
}

std::string DBErrorMessage(const std::string& table, const std::string& line) {
  return "#DBERROR:" + table + ":" + line;
}

std::string DBErrorMessage(const std::string& table, size_t index, const std::string& line) {
  return "#DBERROR:" + table + ":" + std::to_string(index) + ", " + line;
}

namespace {

std::string ParseEach(const std::function<bool(std::string&)>& next, const ParseLine& parse,
                      const DescribeLine& describe, size_t* line_count) {
  std::string kept, line;
  bool skipped = false;
  size_t i = 0;
  for (; next(line); ++i) {
    try {
      parse(i, line);
    } catch (...) {
      // The first failure is kept as text and the loop goes on; a second leaves here at once, with
      // neither the line count set nor a report sent. The index also counts the failed line, so
      // later lines keep their true positions.
      if (skipped) throw;
      skipped = true;
      kept = describe(i, line);
    }
  }
  if (line_count) *line_count = i;
  if (skipped) TReportError::Send(kept, "");
  return kept;
}

}  // namespace

std::string ParseLinesTolerantly(TStream& entry, const ParseLine& parse, const DescribeLine& describe,
                                 size_t* line_count) {
  EntryLines lines(entry);
  return ParseEach([&](std::string& line) { return lines.Next(line); }, parse, describe, line_count);
}

std::string ParseLinesTolerantly(const std::vector<std::string>& lines, const ParseLine& parse,
                                 const DescribeLine& describe) {
  size_t i = 0;
  return ParseEach(
      [&](std::string& line) {
        if (i == lines.size()) return false;
        line = lines[i++];
        return true;
      },
      parse, describe, nullptr);
}

}  // namespace kv
