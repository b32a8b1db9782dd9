// How kvscan writes names that may hold anything a file name can: bytes that
// are not UTF-8, line breaks, terminal escape sequences.
#pragma once

#include <string>
#include <string_view>

#include "lib/str_utils.h"

namespace kvscan {

// For the text output: the escaping of every text output (lib/str_utils.h).
using kv::TextEscape;

// A JSON string literal, quotes included. Valid UTF-8 passes as it is;
// control characters are escaped; a byte that is not valid UTF-8 becomes the
// escape of the lone surrogate U+DC80..U+DCFF that stands for it (the
// lossless path encoding), so the exact name can be recovered.
std::string JsonQuote(std::string_view bytes);

// Standard output that remembers its first write failure (a full disk, a
// closed pipe), so that a command can end with the failure said and exit 2
// instead of claiming output it never delivered.
class Output {
 public:
  void Line(const std::string& text);
  void Raw(const std::string& text);
  void Flush();
  // Flushes; true when everything written reached its place (else says why
  // on stderr).
  [[nodiscard]] bool Close();
  bool Ok() const { return error_ == 0; }

 private:
  void Failed();
  int error_ = 0;
};

}  // namespace kvscan
