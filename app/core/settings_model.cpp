/*
 * Stores, loads and looks up settings through one table that pairs a setting's name with its kind
 * and a pointer to its member. The binary stream carries no setting names: SaveToStream and
 * LoadFromStream walk the table in the same order, so that order is the file format. Get and Set
 * reach the same members by name, as text. SettingsFile loads a model when it is created and saves
 * it at its end, except when the file was not read whole and nothing was changed.
 */
#include "app/core/settings_model.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "lib/file_utils.h"
#include "lib/str_utils.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

// Decides which member pointer of a Property is used and how the value is stored. A new kind needs
// a case in SaveToStream, LoadFromStream, Get and Set.
enum class Kind { kBoolean, kInteger, kString, kDateTime };

// Only the pointer that matches kind is set; the others are null and must not be followed.
struct Property {
  const char* name;
  Kind kind;
  bool TSettingsModel::*boolean = nullptr;
  int32_t TSettingsModel::*integer = nullptr;
  std::string TSettingsModel::*text = nullptr;
  double TSettingsModel::*date = nullptr;
};

// Each of these four helpers sets the kind together with the pointer that fits it, so a row naming
// a member of another type does not compile.
Property B(const char* n, bool TSettingsModel::*m) { return {n, Kind::kBoolean, m, nullptr, nullptr, nullptr}; }
Property I(const char* n, int32_t TSettingsModel::*m) { return {n, Kind::kInteger, nullptr, m, nullptr, nullptr}; }
Property S(const char* n, std::string TSettingsModel::*m) { return {n, Kind::kString, nullptr, nullptr, m, nullptr}; }
Property D(const char* n, double TSettingsModel::*m) { return {n, Kind::kDateTime, nullptr, nullptr, nullptr, m}; }

// Declaration order is the file's order.
const std::vector<Property>& Properties() {
  using M = TSettingsModel;
  // Moving, inserting or removing a row shifts the values after it, and existing files would be
  // misread. With a row added at the end, an older file stops short: its values are still taken,
  // but the load reports it as damaged.
  static const std::vector<Property> props = {
      B("TerminateIE", &M::TerminateIE),
      B("ReportStatistics", &M::ReportStatistics),
      B("ContextMenu", &M::ContextMenu),
      B("Autorun", &M::Autorun),
      B("AutomaticLog", &M::AutomaticLog),
      B("OpenLog", &M::OpenLog),
      B("WarnOutdated", &M::WarnOutdated),
      I("WarnOutdatedDays", &M::WarnOutdatedDays),
      S("Language", &M::Language),
      B("UseProxyServer", &M::UseProxyServer),
      S("ProxyServer", &M::ProxyServer),
      S("ProxyPort", &M::ProxyPort),
      B("UseAuthentication", &M::UseAuthentication),
      S("Username", &M::Username),
      S("Password", &M::Password),
      D("LastChecked", &M::LastChecked),
      S("UpdateUrl", &M::UpdateUrl),
      B("UpdateAutomatically", &M::UpdateAutomatically),
      B("NewVersionNotification", &M::NewVersionNotification),
      B("SkipLarge", &M::SkipLarge),
      B("SkipHacks", &M::SkipHacks),
      B("SkipCracks", &M::SkipCracks),
      B("SkipSuspicious", &M::SkipSuspicious),
      B("SkipPUA", &M::SkipPUA),
  };
  return props;
}

// The count is stored in 16 bits and read back as a signed number, so this is the largest that
// does not come back negative.
constexpr size_t kMaxStringUnits = 32767;

// Writes the count of UTF-16 units and then the units, low byte first. "True" becomes 04 00 54 00
// 72 00 75 00 65 00.
void PutString(std::vector<uint8_t>& out, const std::string& text) {
  std::u16string units = Utf8ToUtf16(text);
  // Set refuses longer text, but TSettingsController::SetProxy assigns members directly, so the
  // limit is kept here as well.
  if (units.size() > kMaxStringUnits) units.resize(kMaxStringUnits);
  const auto n = static_cast<uint16_t>(units.size());
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  for (char16_t c : units) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// Reads values from the front of a byte vector. It holds only a reference, so the vector must
// outlive it.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : b_(bytes) {}
  bool Take(void* out, size_t n) {
    // pos_ does not pass the size, so this subtraction cannot wrap, while pos_ + n could for a
    // large n.
    if (b_.size() - pos_ < n) return false;
    std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool String(std::string& out) {
    int16_t n = 0;
    // The count is checked against what is left before any unit is read: a count of 3 needs 6 more
    // bytes. On failure out keeps its former text.
    if (!Take(&n, 2) || n < 0 || b_.size() - pos_ < static_cast<size_t>(n) * 2) return false;
    std::u16string units;
    for (int16_t i = 0; i < n; ++i) units += static_cast<char16_t>(b_[pos_ + 2 * i] | b_[pos_ + 2 * i + 1] << 8);
    pos_ += static_cast<size_t>(n) * 2;
    out = Utf16ToUtf8(units);
    return true;
  }
  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

// Takes more spellings than the file uses, in any case and with blanks around them. No value is
// returned for other text, so that Set can refuse it instead of taking it for false.
std::optional<bool> ParseBoolean(const std::string& text) {
  const std::string t = LowerAscii(std::string(Trim(text)));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

// The result points into the static table and stays valid; it is null for an unknown name.
const Property* Find(const std::string& name) {
  for (const auto& p : Properties())
    if (SameTextAscii(p.name, name)) return &p;
  return nullptr;
}

}  // namespace

std::vector<uint8_t> TSettingsModel::SaveToStream() const {
  std::vector<uint8_t> out;
  for (const auto& p : Properties()) {
    switch (p.kind) {
      case Kind::kBoolean: PutString(out, this->*p.boolean ? "True" : "False"); break;
      case Kind::kInteger: {
        // As an unsigned value a negative number shifts predictably: -2 is written as FE FF FF FF,
        // and 7 as 07 00 00 00.
        const auto v = static_cast<uint32_t>(this->*p.integer);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        break;
      }
      case Kind::kString: PutString(out, this->*p.text); break;
      case Kind::kDateTime: {
        uint8_t raw[8];
        std::memcpy(raw, &(this->*p.date), 8);  // IEEE 754, little-endian on every target we build for
        out.insert(out.end(), raw, raw + 8);
        break;
      }
    }
  }
  return out;
}

bool TSettingsModel::LoadFromStream(const std::vector<uint8_t>& bytes) {
  Reader in(bytes);
  // Data that ends early returns at once, with the settings read so far already in the model. An
  // unknown Boolean name only clears this flag, because its length is known and the next value can
  // still be found.
  bool whole = true;
  for (const auto& p : Properties()) {
    switch (p.kind) {
      case Kind::kBoolean: {
        std::string name;
        if (!in.String(name)) return false;
        // Read by name, as the stream format does; a name that is neither
        // keeps the value.
        if (SameTextAscii(name, "True")) this->*p.boolean = true;
        else if (SameTextAscii(name, "False")) this->*p.boolean = false;
        else whole = false;
        break;
      }
      case Kind::kInteger: {
        int32_t v = 0;
        if (!in.Take(&v, 4)) return false;
        this->*p.integer = v;
        break;
      }
      case Kind::kString:
        if (!in.String(this->*p.text)) return false;
        break;
      case Kind::kDateTime: {
        double v = 0;
        if (!in.Take(&v, 8)) return false;
        this->*p.date = v;
        break;
      }
    }
  }
  // Bytes left over also make the load fail, although every setting has been taken by then.
  return whole && in.AtEnd();
}

std::string TSettingsModel::LoadFromFile(const fs::path& file) {
  std::error_code ec;
  // A missing file is no error: the model simply keeps the values it has.
  if (!fs::exists(file, ec)) return "";
  std::ifstream in(file, std::ios::binary);
  if (!in) return file.string() + ": " + std::strerror(errno ? errno : EIO);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return file.string() + ": cannot read";
  if (!LoadFromStream(bytes)) return file.string() + ": damaged or from another version; unread settings keep their defaults";
  return "";
}

std::string TSettingsModel::SaveToFile(const fs::path& file) const {
  const auto bytes = SaveToStream();
  try {
    // The settings include a user name and password, so the mode gives access to the owner alone.
    // Failure arrives as an exception and is passed on as text.
    WriteFileAtomically(file, bytes, 0600);
  } catch (const std::exception& e) {
    return file.string() + ": " + e.what();
  }
  return "";
}

const std::vector<std::string>& TSettingsModel::Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& p : Properties()) out.emplace_back(p.name);
    return out;
  }();
  return names;
}

std::optional<std::string> TSettingsModel::Get(const std::string& name) const {
  const Property* p = Find(name);
  if (!p) return std::nullopt;
  switch (p->kind) {
    case Kind::kBoolean: return this->*p->boolean ? "True" : "False";
    case Kind::kInteger: return std::to_string(this->*p->integer);
    case Kind::kString: return this->*p->text;
    case Kind::kDateTime: {
      char buf[40];
      // Ten significant digits, so the text can be coarser than the stored value: 45000.123456
      // gives "45000.12346".
      std::snprintf(buf, sizeof buf, "%.10g", this->*p->date);
      return buf;
    }
  }
  return std::nullopt;
}

std::string TSettingsModel::Set(const std::string& name, const std::string& text) {
  const Property* p = Find(name);
  if (!p) return "no setting named " + name;
  switch (p->kind) {
    case Kind::kBoolean: {
      auto v = ParseBoolean(text);
      if (!v) return std::string(p->name) + ": \"" + text + "\" is not true or false";
      this->*p->boolean = *v;
      return "";
    }
    case Kind::kInteger: {
      errno = 0;
      char* end = nullptr;
      const long v = std::strtol(text.c_str(), &end, 10);
      // *end refuses trailing characters as in "12x", but an empty text passes that test and needs
      // its own. errno catches what overflows a long; the range test catches 3000000000 where a
      // long has 64 bits.
      if (text.empty() || *end || errno || v < INT32_MIN || v > INT32_MAX)
        return std::string(p->name) + ": \"" + text + "\" is not a whole number";
      this->*p->integer = static_cast<int32_t>(v);
      return "";
    }
    case Kind::kString:
      // Counted in UTF-16 units as PutString does, so accepted text is stored uncut. A character
      // outside the basic plane counts as two.
      if (Utf8ToUtf16(text).size() > kMaxStringUnits) return std::string(p->name) + ": longer than 32,767 characters";
      // An emptied update address means the built-in one.
      this->*p->text = text.empty() && p->text == &TSettingsModel::UpdateUrl ? KV_DEFAULT_UPDATE_URL : text;
      return "";
    case Kind::kDateTime: {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // strtod accepts "inf" and "nan" and turns "1e999" into infinity; the finite test refuses
      // all three.
      if (text.empty() || *end || !std::isfinite(v)) return std::string(p->name) + ": \"" + text + "\" is not a number";
      this->*p->date = v;
      return "";
    }
  }
  return "";
}

// A failed load does not throw. Its message stays in load_problem_, where Save looks to decide
// whether the file may be written over.
SettingsFile::SettingsFile(fs::path file) : file_(std::move(file)) { load_problem_ = model_.LoadFromFile(file_); }

SettingsFile::~SettingsFile() {
  if (!saved_) (void)Save();  // a failure here is not reported: the program is ending
}

std::string SettingsFile::Save() {
  // Set before the outcome is known, so a save that fails or is passed over counts as done too,
  // and the destructor does not repeat it.
  saved_ = true;
  // A file that was not read whole is written over only when the user
  // changed something: what it held beyond the read is not ours to drop.
  if (!load_problem_.empty() && !changed_) return "";
  return model_.SaveToFile(file_);
}

}  // namespace kv
