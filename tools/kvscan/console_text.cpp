#include "tools/kvscan/console_text.h"

#include <cstdio>

#include "lib/str_utils.h"

namespace kvscan {
namespace {

std::string Hex(const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string TextEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    const size_t n = kv::DecodeUtf8(bytes, i, cp);
    if (n == 0) {
      out += Hex("\\x%02X", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) out += Hex("\\x%02X", cp);
        else if (cp >= 0x80 && cp <= 0x9F) out += Hex("\\u%04X", cp);
        else out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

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

}  // namespace kvscan
