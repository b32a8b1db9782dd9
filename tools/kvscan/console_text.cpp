/*
 * Turns names of arbitrary bytes into JSON strings, and writes command output to stdout while
 * remembering the first failure. JsonQuote walks its input one decoded character at a time. Line,
 * Raw and Flush pass a failure to Failed, which keeps it in error_ and lets the program go on, so
 * a command must end with Close to learn whether its output arrived.
 */
#include "tools/kvscan/console_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/str_utils.h"

namespace kvscan {
namespace {

std::string Hex(const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string JsonQuote(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    const size_t n = kv::DecodeUtf8(bytes, i, cp);
    if (n == 0) {
      out += Hex("\\u%04x", 0xDC00u + static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20) out += Hex("\\u%04x", cp);
        else out.append(bytes.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

void Output::Line(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF) Failed();
}

void Output::Raw(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) Failed();
}

void Output::Flush() {
  if (std::fflush(stdout) != 0) Failed();
}

bool Output::Close() {
  Flush();
  if (std::ferror(stdout) && !error_) error_ = EIO;
  if (error_) std::fprintf(stderr, "kvscan: cannot write the output: %s\n", std::strerror(error_));
  return error_ == 0;
}

void Output::Failed() {
  // A later failure does not replace the first; EIO stands in when errno is 0.
  if (!error_) error_ = errno ? errno : EIO;
}

}  // namespace kvscan
