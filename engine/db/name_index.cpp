#include "engine/db/name_index.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "lib/errors.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {
namespace {

constexpr const char* kTypes[] = {"Malware", "PUP",      "Risk",    "Susp",  "Pack",    "Patch",
                                  "Hack",    "Crack",    "Adware",  "Virtool", "Fake",  "Spy",
                                  "PWS",     "Backdoor", "Fraud",   "Ransom", "Virus", "Rogue",
                                  "Trojan",  "Rootkit",  "Worm"};
// Built-in analyst codes; a database "index" entry normally replaces them.
constexpr const char* kAnalysts[] = {".bot", ".ak", ".dv", ".jm", ".ks", ".pr", ".ty"};

constexpr const char* kPlatforms[] = {"U", "WinNT", "Win32", "Win64"};

const char* const* DetectIdTable() {
  static const auto table = [] {
    std::array<const char*, 256> t{};
    const char* low[] = {nullptr, "s",    "ff",   "fi",   "fs",  "n",    "i",
                         "Mal/Fraud!se-",   "PL",   "MPL",  "FPL", "FMPL", "ep",
                         "RPL", "RMPL",     "",     "IRPL", "IRMPL", "UID"};
    for (size_t i = 0; i < std::size(low); ++i) t[i] = low[i];
    t[253] = "Susp.Signature";
    t[254] = "Broken Executable";
    t[255] = "Target not found";
    return t;
  }();
  return table.data();
}

std::shared_ptr<TNameIndexTable::Names> BuiltInNames() {
  auto n = std::make_shared<TNameIndexTable::Names>();
  for (uint32_t i = 0; i < std::size(kTypes); ++i) n->Ftype.emplace(i, kTypes[i]);
  for (uint32_t i = 0; i < std::size(kAnalysts); ++i) n->Fanalysts.emplace(i, kAnalysts[i]);
  n->Ffamily.emplace(0, "Gen");
  n->FInitType = 0;
  n->Index();
  return n;
}

// The three sub-objects of an "index" entry as (member name, value) pairs in
// document order, duplicates kept: a JSON object model would merge repeated
// names, yet a repeated key must fail the load.
struct IndexDocument {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  bool is_object = false;
  bool has[3] = {false, false, false};
  bool is_obj[3] = {false, false, false};
  Pairs pairs[3];
};

class IndexSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IndexSax(IndexDocument& doc) : doc_(doc) {}

  bool null() override { return Scalar("null"); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return Scalar(s); }
  bool string(string_t& v) override { return Scalar(v); }
  bool binary(binary_t&) override { return Scalar(""); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) doc_.is_object = true;
    if (depth_ == 1 && current_ >= 0) doc_.is_obj[current_] = true;
    if (depth_ == 2 && in_section()) throw EDBError("index: value of \"" + key_ + "\" is not a string");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) current_ = -1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 2 && in_section()) throw EDBError("index: value of \"" + key_ + "\" is not a string");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) current_ = -1;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      current_ = -1;
      static constexpr std::string_view kNames[] = {"type", "analysts", "family"};
      for (int i = 0; i < 3; ++i) {
        // The first member of a name is the one taken; a repeat is ignored.
        if (k == kNames[i] && !doc_.has[i]) {
          doc_.has[i] = true;
          current_ = i;
        }
      }
    } else if (depth_ == 2) {
      key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    throw EDBError(std::string("index: ") + ex.what());
  }

 private:
  bool in_section() const { return current_ >= 0 && doc_.is_obj[current_]; }
  bool Scalar(const std::string& v) {
    if (depth_ == 2 && in_section()) doc_.pairs[current_].emplace_back(key_, v);
    return true;
  }

  IndexDocument& doc_;
  int depth_ = 0;
  int current_ = -1;
  std::string key_;
};

}  // namespace

void TNameIndexTable::Names::Index() {
  type_by_byte.fill(nullptr);
  analyst_by_byte.fill(nullptr);
  for (auto& [k, v] : Ftype)
    if (k < 256) type_by_byte[k] = &v;
  for (auto& [k, v] : Fanalysts)
    if (k < 256) analyst_by_byte[k] = &v;
}

TNameIndexTable::TNameIndexTable() : TDataBaseObject(0) { Init(); }

void TNameIndexTable::Init() { names_.store(BuiltInNames()); }

std::string TNameIndexTable::ErrorMessage() const {
  std::lock_guard lock(error_mutex_);
  return fErrorMessage;
}

const char* TNameIndexTable::PlatformName(uint8_t platform) {
  return platform < std::size(kPlatforms) ? kPlatforms[platform] : nullptr;
}

const char* TNameIndexTable::DetectIdName(uint8_t detect_id) { return DetectIdTable()[detect_id]; }

void TNameIndexTable::AdoptRecords(const TDataBaseObject& staged) {
  const auto& other = static_cast<const TNameIndexTable&>(staged);
  names_.store(other.names_.load());
  const std::string message = other.ErrorMessage();
  std::lock_guard lock(error_mutex_);
  fErrorMessage = message;
}

void TNameIndexTable::LoadFromStream(TStream& stream) {
  {
    std::lock_guard lock(error_mutex_);
    fErrorMessage.clear();
  }
  stream.Seek(0);
  std::vector<uint8_t> bytes = stream.ReadRest();
  // The text is UTF-8 here; line breaks are whitespace to the JSON reader, so
  // normalising them changes nothing.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  IndexDocument doc;
  IndexSax sax(doc);
  nlohmann::json::sax_parse(text, &sax);
  if (!doc.is_object) throw EDBError("index: not a JSON object");

  // Dictionaries are replaced one after another, and what was filled stays
  // when a later pair fails, so the published names are exactly those loaded.
  auto current = names_.load();
  auto next = std::make_shared<Names>(*current);
  Dictionary* dicts[3] = {&next->Ftype, &next->Fanalysts, &next->Ffamily};
  static constexpr unsigned kShift[3] = {24, 16, 0};
  static constexpr const char* kMember[3] = {"type", "analysts", "family"};
  for (int i = 0; i < 3; ++i) {
    if (!doc.has[i] || !doc.is_obj[i]) {
      next->Index();
      names_.store(next);
      throw EDBError(std::string("index: \"") + kMember[i] + "\" is not an object");
    }
    Dictionary& d = *dicts[i];
    d.clear();
    for (const auto& [name, value] : doc.pairs[i]) {
      uint32_t key = 0;
      bool ok = ParseHex32(name, key);
      if (ok) ok = d.emplace(key >> kShift[i], value).second;
      if (!ok) {
        {
          std::lock_guard lock(error_mutex_);
          fErrorMessage = std::to_string(d.size()) + "/" + name + "/" + value;
        }
        next->Index();
        names_.store(next);
        throw EDBError("index: cannot add \"" + name + "\": " +
                       (ParseHex32(name, key) ? "duplicate key" : "not a hexadecimal number"));
      }
    }
  }
  next->FInitType = 1;
  next->Index();
  names_.store(next);
}

std::string TNameIndexTable::MaskToName(const TIndexMask& aMask) const {
  const TIndexMask m = aMask;
  const auto names = names_.load();
  const char* d = DetectIdName(m.detectID_b);
  const uint8_t id = m.detectID_b;
  if (id == 0 || (id >= 19 && id <= 252)) {
    auto w = MaskWords(m);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Incorrect DetectID:%08X %08X %08X", w[0], w[1], w[2]);
    throw EDBError(buf);
  }
  if (id >= 253) return d;

  auto pick = [](const std::string* exact, const std::string* zero, const char* fallback)
      -> std::string_view { return exact ? *exact : zero ? *zero : std::string_view(fallback); };
  std::string_view T = pick(names->type_by_byte[m.type_b], names->type_by_byte[0], "Ut");
  const char* p = PlatformName(m.platform_b);
  std::string_view P = p ? p : kPlatforms[0];
  const uint32_t family = m.family;  // a packed field: copy before binding a reference
  auto fam = names->Ffamily.find(family);
  auto fam0 = names->Ffamily.find(0);
  std::string_view F = fam != names->Ffamily.end()    ? std::string_view(fam->second)
                       : fam0 != names->Ffamily.end() ? std::string_view(fam0->second)
                                                      : std::string_view("Uf");
  std::string_view A = pick(names->analyst_by_byte[m.analysts_b], names->analyst_by_byte[0], ".Ua");
  std::string_view D = d ? d : "Udi";

  char h4[8];
  std::snprintf(h4, sizeof h4, "%04X", m.reserved_w0);
  std::string out;
  out.reserve(T.size() + P.size() + F.size() + A.size() + D.size() + 16);
  auto tpf = [&] {
    out.append(T).append(".").append(P).append(".").append(F);
  };
  switch (id) {
    case 1: tpf(); out.append(A).append("!").append(D).append(std::to_string(m.sindex_w)); break;
    case 2:
    case 3: tpf(); out.append(".").append(h4).append(A).append("!").append(D); break;
    case 4:
      tpf();
      out.append(".").append(h4).append(A).append("!").append(D).append(std::to_string(m.sindex_w));
      break;
    case 5:
    case 6: tpf(); out.append(A).append("!").append(D); break;
    case 7: out.append(D).append(std::to_string(m.reserved_w0)); break;
    case 12: tpf(); out.append(A).append("!").append(D).append("-").append(std::to_string(m.reserved_w0)); break;
    case 15: tpf(); out.append(A); break;
    default:  // place rules and CLSIDs: the kind stands where the platform would
      out.append(T).append(".").append(D).append(".").append(F).append(A);
      break;
  }
  return out;
}

}  // namespace kv
