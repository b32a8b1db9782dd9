#include "engine/db/name_index.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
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
  auto family = std::make_shared<FamilyNames>();
  family->Append(0, "Gen");
  family->Seal();
  n->Ffamily = std::move(family);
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


// The usual shape of an "index" entry, read straight from its stream without
// holding the text: one object of objects whose members are plain strings
// (printable ASCII, no escapes), the family words strictly ascending (as the
// producer writes them, so no word can repeat). Every document it accepts is
// one the JSON reader accepts, with the same pairs; on anything else it
// answers false having decided nothing, and the entry is read again by the
// JSON reader, whose rules (escapes, other values, errors) then apply.
class PlainIndexReader {
 public:
  PlainIndexReader(TStream& stream, IndexDocument& doc, FamilyNames& family)
      : stream_(stream), doc_(doc), family_(family), block_(1 << 20) {}

  bool Read() {
    stream_.Seek(0);
    if (!Expect('{')) return false;
    doc_.is_object = true;
    if (Peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        name_.clear();
        if (!String(name_) || !Expect(':')) return false;
        static constexpr std::string_view kNames[] = {"type", "analysts", "family"};
        int target = -1;
        for (int i = 0; i < 3; ++i) {
          // The first member of a name is the one taken; a repeat is ignored.
          if (name_ == kNames[i] && !doc_.has[i]) target = i;
        }
        if (target >= 0) doc_.has[target] = doc_.is_obj[target] = true;
        if (!Section(target)) return false;
        const int c = Peek();
        ++pos_;
        if (c == '}') break;
        if (c != ',') return false;
      }
    }
    return Peek() == kEnd;
  }

 private:
  static constexpr int kEnd = -1;

  bool Fill() {
    pos_ = 0;
    end_ = eof_ ? 0 : stream_.Read(block_.data(), block_.size());
    if (end_ == 0) eof_ = true;
    return end_ > 0;
  }
  // The next character that is not JSON whitespace, not taken; kEnd at the end.
  int Peek() {
    for (;;) {
      while (pos_ < end_) {
        const char c = block_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
      }
      if (!Fill()) return kEnd;
    }
  }
  bool Expect(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  // A plain string's characters, appended to `out`.
  bool String(std::string& out) {
    if (!Expect('"')) return false;
    for (;;) {
      const char* begin = block_.data() + pos_;
      const char* last = block_.data() + end_;
      const char* p = begin;
      while (p != last) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
        ++p;
      }
      out.append(begin, p);
      pos_ = static_cast<size_t>(p - block_.data());
      if (p != last) {
        if (*p != '"') return false;
        ++pos_;
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // One top-level member's value: an object of plain strings, kept for
  // `target` (0 type, 1 analysts, 2 family; -1 read and dropped).
  bool Section(int target) {
    if (!Expect('{')) return false;
    // The entry bounds the table: a pair takes at least seven characters
    // ("0":"",), a name no more than its own text.
    if (target == 2) family_.Reserve(static_cast<size_t>(std::max<int64_t>(stream_.Size(), 0)) / 7 + 1,
                                     static_cast<size_t>(std::max<int64_t>(stream_.Size(), 0)));
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      key_.clear();
      value_.clear();
      if (!String(key_) || !Expect(':') || !String(value_)) return false;
      if (target == 2) {
        uint32_t word = 0;
        if (!ParseHex32(key_, word)) return false;
        if (family_.size() && word <= family_.LastWord()) return false;
        family_.Append(word, value_);
      } else if (target >= 0) {
        doc_.pairs[target].emplace_back(key_, value_);
      }
      const int c = Peek();
      ++pos_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }
  TStream& stream_;
  IndexDocument& doc_;
  FamilyNames& family_;
  std::vector<char> block_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::string name_, key_, value_;
};

}  // namespace

template <class T>
void FamilyNames::Buffer<T>::Reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* p = std::realloc(data_, n * sizeof(T));
  if (!p) throw std::bad_alloc();
  data_ = static_cast<T*>(p);
  capacity_ = n;
#if defined(MADV_HUGEPAGE)
  // Huge pages where the kernel gives them on request: millions of names
  // are written once and read at random, and fault in a few hundred steps
  // instead of tens of thousands.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data_) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(data_) + n * sizeof(T)) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

template <class T>
void FamilyNames::Buffer<T>::Fit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  // A smaller block: the allocator gives back the tail of a large one in
  // place; should it move the block, the values move with it.
  if (void* p = std::realloc(data_, size_ * sizeof(T))) {
    data_ = static_cast<T*>(p);
    capacity_ = size_;
  }
}

template class FamilyNames::Buffer<uint32_t>;
template class FamilyNames::Buffer<char>;

std::optional<std::string_view> FamilyNames::Find(uint32_t word) const {
  const uint32_t* it = std::lower_bound(words_.begin(), words_.end(), word);
  if (it == words_.end() || *it != word) return std::nullopt;
  const char* p = arena_.begin() + starts_[static_cast<size_t>(it - words_.begin())];
  size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    length |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return std::string_view(p, length);
}

void FamilyNames::Reserve(size_t names, size_t name_bytes) {
  words_.Reserve(names);
  starts_.Reserve(names);
  arena_.Reserve(name_bytes);
}

void FamilyNames::Append(uint32_t word, std::string_view name) {
  // Offsets are 32-bit: an entry is at most 1 GiB, and its names are shorter.
  if (arena_.size() + name.size() + 10 > std::numeric_limits<uint32_t>::max())
    throw EDBError("index: too many family names");
  words_.PushBack(word);
  starts_.PushBack(static_cast<uint32_t>(arena_.size()));
  char length[10];
  size_t used = 0;
  size_t rest = name.size();
  while (rest >= 0x80) {
    length[used++] = static_cast<char>(0x80 | (rest & 0x7F));
    rest >>= 7;
  }
  length[used++] = static_cast<char>(rest);
  arena_.Append(length, used);
  arena_.Append(name.data(), name.size());
}

size_t FamilyNames::Seal() {
  const size_t n = words_.size();
  size_t repeat = n;
  if (std::adjacent_find(words_.begin(), words_.end(), std::greater_equal<>()) != words_.end()) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return words_[a] < words_[b]; });
    for (size_t i = 1; i < n; ++i)
      if (words_[order[i]] == words_[order[i - 1]]) repeat = std::min<size_t>(repeat, order[i]);
    Buffer<uint32_t> words, starts;
    words.Reserve(repeat);
    starts.Reserve(repeat);
    for (uint32_t at : order) {
      if (at >= repeat) continue;
      words.PushBack(words_[at]);
      starts.PushBack(starts_[at]);
    }
    words_ = std::move(words);
    starts_ = std::move(starts);
  }
  words_.Fit();
  starts_.Fit();
  arena_.Fit();
  return repeat;
}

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
  IndexDocument doc;
  auto family = std::make_shared<FamilyNames>();
  // The usual entry is read once, in blocks, its family names straight into
  // their table; any other goes to the JSON reader whole.
  const bool plain = PlainIndexReader(stream, doc, *family).Read();
  if (!plain) {
    doc = IndexDocument();
    family = std::make_shared<FamilyNames>();
    stream.Seek(0);
    std::vector<uint8_t> bytes = stream.ReadRest();
    // The text is UTF-8 here; line breaks are whitespace to the JSON reader, so
    // normalising them changes nothing.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    IndexSax sax(doc);
    nlohmann::json::sax_parse(text, &sax);
  }
  if (!doc.is_object) throw EDBError("index: not a JSON object");

  // Dictionaries are replaced one after another, and what was filled stays
  // when a later pair fails, so the published names are exactly those loaded.
  auto current = names_.load();
  auto next = std::make_shared<Names>(*current);
  Dictionary* dicts[2] = {&next->Ftype, &next->Fanalysts};
  static constexpr unsigned kShift[2] = {24, 16};
  static constexpr const char* kMember[3] = {"type", "analysts", "family"};
  auto fail = [&](const std::string& name, const std::string& value, size_t count, const std::string& why) {
    {
      std::lock_guard lock(error_mutex_);
      fErrorMessage = std::to_string(count) + "/" + name + "/" + value;
    }
    next->Index();
    names_.store(next);
    throw EDBError("index: cannot add \"" + name + "\": " + why);
  };
  for (int i = 0; i < 3; ++i) {
    if (!doc.has[i] || !doc.is_obj[i]) {
      next->Index();
      names_.store(next);
      throw EDBError(std::string("index: \"") + kMember[i] + "\" is not an object");
    }
    if (i == 2) break;
    Dictionary& d = *dicts[i];
    d.clear();
    for (const auto& [name, value] : doc.pairs[i]) {
      uint32_t key = 0;
      if (!ParseHex32(name, key)) fail(name, value, d.size(), "not a hexadecimal number");
      if (!d.emplace(key >> kShift[i], value).second) fail(name, value, d.size(), "duplicate key");
    }
  }
  if (!plain) {
    // The first pair that fails decides: a key that is not a number, or one
    // that an earlier pair already has. The pairs before it are kept.
    const auto& pairs = doc.pairs[2];
    size_t name_bytes = 0;
    for (const auto& pair : pairs) name_bytes += pair.second.size() + 5;
    family->Reserve(pairs.size(), name_bytes);
    size_t bad_key = pairs.size();
    for (size_t i = 0; i < pairs.size(); ++i) {
      uint32_t key = 0;
      if (!ParseHex32(pairs[i].first, key)) {
        bad_key = i;
        break;
      }
      family->Append(key, pairs[i].second);
    }
    const size_t repeat = family->Seal();
    next->Ffamily = family;
    if (repeat < bad_key) fail(pairs[repeat].first, pairs[repeat].second, repeat, "duplicate key");
    if (bad_key < pairs.size())
      fail(pairs[bad_key].first, pairs[bad_key].second, bad_key, "not a hexadecimal number");
  } else {
    family->Seal();
    next->Ffamily = family;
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
  auto fam = names->Ffamily->Find(family);
  if (!fam) fam = names->Ffamily->Find(0);
  std::string_view F = fam ? *fam : std::string_view("Uf");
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
