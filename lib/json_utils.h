// JSON pair functions of the file information record and the scan report.
//
// Values are escaped when they are added (JsonEscape, or percent-encoding for
// "hash1"/"hash2"); writing the document then only puts names and values in
// double quotes, writing a double quote inside them as \". The text is
// compact (no blanks between tokens).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

class TJsonObject;

struct TJsonValue {
  enum class Kind { String, Object, Array, Verbatim } kind = Kind::String;
  std::string text;                         // String: already escaped; Verbatim: JSON text
  std::shared_ptr<TJsonObject> object;      // Object
  std::shared_ptr<std::vector<TJsonObject>> array;  // Array of objects
};

class TJsonObject {
 public:
  // Adds a member whose value is already encoded.
  void AddRaw(std::string name, std::string encoded_value);
  void AddObject(std::string name, TJsonObject value);
  void AddArray(std::string name, std::vector<TJsonObject> items);
  // Adds a member whose value is JSON text, written as it is (not quoted).
  void AddVerbatim(std::string name, std::string json_text);
  size_t Count() const { return members_.size(); }
  const std::vector<std::pair<std::string, TJsonValue>>& Members() const { return members_; }
  // The compact JSON text.
  std::string ToString() const;

 private:
  std::vector<std::pair<std::string, TJsonValue>> members_;
};

// Backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r;
// "/" as "\/"; backslash as two backslashes; every other UTF-16 code unit
// below U+0020 or above U+007E, and "+", as "\u" + four upper-case
// hexadecimal digits. Everything else, the double quote included, stays.
std::string JsonEscape(std::string_view text);

// Each byte of the text that is not an ASCII letter or digit as "%XX".
std::string PercentEncode(std::string_view text);

// Adds name/value to the object (when it exists) if both are non-empty or
// `force` is set; "hash1" and "hash2" values are percent-encoded, all others
// escaped with JsonEscape.
void AddJsonPair(TJsonObject* object, const std::string& name, const std::string& value, bool force = false);

// A member whose value is JsonEscape(value), made even when the value is empty.
std::pair<std::string, std::string> MakeEscapedPair(const std::string& name, const std::string& value);

// A new object from alternating names and values, added with AddJsonPair.
TJsonObject MakeJsonObject(std::initializer_list<std::string> names_and_values, bool force = false);

}  // namespace kv
