/*
 * Builds JSON text from a tree of named values and prepares the strings that go into it. Values
 * are escaped when they are added, by AddJsonPair or by the caller, and not when the tree is
 * written; the writer adds only the quotes and the backslash before a quote character. Write and
 * WriteValue call each other down through nested objects and arrays, appending to the one string
 * that ToString returns.
 */
#include "lib/json_utils.h"

#include <cstdio>

#include "lib/str_utils.h"

namespace kv {
namespace {

// Escapes only the quote, the one character JsonEscape leaves for this step. Backslashes pass
// through, since they already belong to escapes; doubling them would spoil "\n". Member names come
// here without JsonEscape, so they must need no other escaping.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void Write(std::string& out, const TJsonObject& o);

void WriteValue(std::string& out, const TJsonValue& v) {
  switch (v.kind) {
    case TJsonValue::Kind::String: AppendQuoted(out, v.text); break;
    // Copied without quotes or checks, so the text must be a complete JSON value.
    case TJsonValue::Kind::Verbatim: out += v.text; break;
    case TJsonValue::Kind::Object: Write(out, *v.object); break;
    case TJsonValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.array->size(); ++i) {
        if (i) out += ',';
        Write(out, (*v.array)[i]);
      }
      out += ']';
      break;
  }
}

void Write(std::string& out, const TJsonObject& o) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : o.Members()) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, name);
    out += ':';
    WriteValue(out, value);
  }
  out += '}';
}

}  // namespace

// `encoded_value` must already be escaped. Adding a name again appends a second member and does
// not replace the first.
void TJsonObject::AddRaw(std::string name, std::string encoded_value) {
  TJsonValue v;
  v.text = std::move(encoded_value);
  members_.emplace_back(std::move(name), std::move(v));
}

void TJsonObject::AddObject(std::string name, TJsonObject value) {
  TJsonValue v;
  v.kind = TJsonValue::Kind::Object;
  // Held by pointer, so a copied value shares the nested object.
  v.object = std::make_shared<TJsonObject>(std::move(value));
  members_.emplace_back(std::move(name), std::move(v));
}

void TJsonObject::AddArray(std::string name, std::vector<TJsonObject> items) {
  TJsonValue v;
  v.kind = TJsonValue::Kind::Array;
  v.array = std::make_shared<std::vector<TJsonObject>>(std::move(items));
  members_.emplace_back(std::move(name), std::move(v));
}

void TJsonObject::AddVerbatim(std::string name, std::string json_text) {
  TJsonValue v;
  v.kind = TJsonValue::Kind::Verbatim;
  v.text = std::move(json_text);
  members_.emplace_back(std::move(name), std::move(v));
}

std::string TJsonObject::ToString() const {
  std::string out;
  Write(out, *this);
  return out;
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t u : Utf8ToUtf16(text)) {
    switch (u) {
      case u'\b': out += "\\b"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\f': out += "\\f"; continue;
      case u'\r': out += "\\r"; continue;
      case u'/': out += "\\/"; continue;
      case u'\\': out += "\\\\"; continue;
      default: break;
    }
    if (u < 0x20 || u > 0x7E || u == u'+') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
      out += buf;
    } else {
      out += static_cast<char>(u);
    }
  }
  return out;
}

// Works byte by byte and keeps only ASCII letters and digits: "a-b" gives "a%2Db". The result
// holds no quote or backslash, so it can go to AddRaw as it is.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void AddJsonPair(TJsonObject* object, const std::string& name, const std::string& value, bool force) {
  if (!object) return;
  // Without `force` a pair with an empty name or value is dropped; with it, an empty value is
  // written as "".
  if (!force && (name.empty() || value.empty())) return;
  object->AddRaw(name, name == "hash1" || name == "hash2" ? PercentEncode(value) : JsonEscape(value));
}

// The value is ready for AddRaw; passing it to AddJsonPair would escape it twice.
std::pair<std::string, std::string> MakeEscapedPair(const std::string& name, const std::string& value) {
  return {name, JsonEscape(value)};
}

TJsonObject MakeJsonObject(std::initializer_list<std::string> names_and_values, bool force) {
  TJsonObject o;
  auto it = names_and_values.begin();
  while (it != names_and_values.end()) {
    const std::string& name = *it++;
    // A last name without a value is dropped: {"a", "1", "b"} gives {"a":"1"}.
    if (it == names_and_values.end()) break;
    AddJsonPair(&o, name, *it++, force);
  }
  return o;
}

}  // namespace kv
