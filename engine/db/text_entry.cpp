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

std::vector<std::string> ReadEntryLines(TStream& stream) {
  stream.Seek(0);
  auto bytes = stream.ReadRest();
  return SplitLines({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string DBErrorMessage(const std::string& table, const std::string& line) {
  return "#DBERROR:" + table + ":" + line;
}

std::string DBErrorMessage(const std::string& table, size_t index, const std::string& line) {
  return "#DBERROR:" + table + ":" + std::to_string(index) + ", " + line;
}

std::string ParseLinesTolerantly(
    const std::vector<std::string>& lines,
    const std::function<void(size_t, const std::string&)>& parse,
    const std::function<std::string(size_t, const std::string&)>& describe) {
  std::string kept;
  bool skipped = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    try {
      parse(i, lines[i]);
    } catch (...) {
      if (skipped) throw;
      skipped = true;
      kept = describe(i, lines[i]);
    }
  }
  if (skipped) TReportError::Send(kept, "");
  return kept;
}

}  // namespace kv
