#include "engine/check/pdf_checker.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_stream.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {
namespace {

// Start patterns (upper case): a space stands for zero or more spaces, "*"
// for any bytes up to the next pattern character. Each has its end pattern.
struct Pattern {
  std::string_view start, end;
};
constexpr std::array<Pattern, 5> kPatterns = {{
    {"< SCRIPT*>", "</ SCRIPT"},
    {"/JAVASCRIPT (", ")"},
    {"/JS (", ")"},
    {"/AA (", ")"},
    {"/OPENACTION (", ")"},
}};
constexpr std::string_view kEndStream = "ENDSTREAM";
constexpr std::string_view kStream = "STREAM";

uint8_t Upper(uint8_t c) { return static_cast<uint8_t>(UpperAscii(static_cast<char>(c))); }
bool IsQuote(uint8_t c) { return c == '\'' || c == '"'; }

}  // namespace

void TStatisticChars::Add(uint8_t c) {
  if (c <= 0x20) return;
  ++fAllChar;
  if (c >= '0' && c <= '9') {
    ++fNumbers;
    return;
  }
  const bool special = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x5E) ||
                       c == 0x60 || (c >= 0x7B && c <= 0x7E) || c == 0xB9;
  if (special) ++fSpecial;
}

// Buffered byte reader over the stream (the file is read in blocks, byte by
// byte only from memory).
class TPDFChecker::Reader {
 public:
  explicit Reader(TStream* s) : stream_(s), buffer_(64 * 1024) {
    if (stream_) stream_->Seek(0);
  }
  bool Get(uint8_t& c) {
    if (pos_ == end_) {
      if (!stream_ || eof_) return false;
      end_ = stream_->Read(buffer_.data(), buffer_.size());
      pos_ = 0;
      if (end_ == 0) {
        eof_ = true;
        return false;
      }
    }
    c = buffer_[pos_++];
    return true;
  }

 private:
  TStream* stream_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

TPDFChecker::TPDFChecker(const std::filesystem::path& AFileName) {
  try {
    owned_ = std::make_unique<TFileStreamReadOnly>(AFileName);
    FFileStream = owned_.get();
  } catch (const std::exception&) {
    FFileStream = nullptr;  // reads as empty: not infected
  }
}

TPDFChecker::TPDFChecker(TStream& stream) : FFileStream(&stream) {}

TPDFChecker::~TPDFChecker() = default;

void TPDFChecker::Run() {
  Reader in(FFileStream);
  uint8_t sig[4];
  for (uint8_t& b : sig)
    if (!in.Get(b)) return;
  if (std::memcmp(sig, "%PDF", 4) != 0) return;

  // The next character outside escapes (a backslash and the byte after it).
  auto next_ordinary = [&](uint8_t& c) {
    for (;;) {
      if (!in.Get(c)) return false;
      if (c != '\\') return true;
      uint8_t escaped;
      if (!in.Get(escaped)) return false;
    }
  };

  TStatisticChars stats;
  uint8_t c;
  // The character that broke a partial match may begin a pattern itself
  // ("/JavaScript /JS (": the "/" of "/JS"): it is looked at again.
  bool again = false;
  while (again || next_ordinary(c)) {
    again = false;
    // Step 3: find a start pattern.
    std::array<size_t, kPatterns.size()> pos{};
    std::array<bool, kPatterns.size()> active{};
    int count = 0;
    for (size_t p = 0; p < kPatterns.size(); ++p)
      if (static_cast<uint8_t>(kPatterns[p].start[0]) == Upper(c)) active[p] = true, pos[p] = 1, ++count;
    int matched = -1;
    bool eof = false;
    const bool started = count > 0;
    while (matched < 0 && count > 0) {
      if (!next_ordinary(c)) {
        eof = true;
        break;
      }
      for (size_t p = 0; p < kPatterns.size() && matched < 0; ++p) {
        if (!active[p]) continue;
        const std::string_view pat = kPatterns[p].start;
        if (pat[pos[p]] == ' ') {
          ++pos[p];
          while (c == ' ')
            if (!in.Get(c)) return;
        }
        if (pat[pos[p]] == '*') {
          ++pos[p];
          while (c != static_cast<uint8_t>(pat[pos[p]]))
            if (!in.Get(c)) return;
        }
        if (static_cast<uint8_t>(pat[pos[p]]) == Upper(c)) {
          if (++pos[p] == pat.size()) matched = static_cast<int>(p);
        } else {
          active[p] = false;
          --count;
        }
      }
    }
    if (eof) break;
    if (matched < 0) {
      again = started;  // a started match read c and failed on it
      continue;
    }

    // Step 4: read the fragment up to its end pattern.
    const std::string_view end = kPatterns[static_cast<size_t>(matched)].end;
    stats.Reset();
    size_t end_pos = 0, endstream_pos = 0;
    bool skip_leading = true;
    int depth = end == ")" ? 1 : 0;
    std::string pending;
    // An escape counts as one special character plus the escaped byte;
    // false at the end of the file.
    auto count_escape = [&] {
      uint8_t escaped;
      if (!in.Get(escaped)) return false;
      stats.AddSpecChar();
      stats.Add(escaped);
      return true;
    };
    uint8_t b;
    while (end_pos < end.size() && in.Get(b)) {
      if (b == '\\') {
        if (!count_escape()) break;
        continue;
      }
      if (skip_leading) {
        if (b <= 0x20) continue;
        skip_leading = false;
      }
      if (IsQuote(b)) {
        end_pos = 0;
        stats.Add(b);
        uint8_t q;
        while (in.Get(q)) {
          if (q == '\\') {
            if (!count_escape()) break;
            continue;
          }
          stats.Add(q);
          if (q == b) break;
        }
        continue;
      }
      if (end[end_pos] == ' ') {
        ++end_pos;
        bool more = true;
        while (b == ' ' && (more = in.Get(b))) pending.push_back(' ');
        if (!more) break;
      }
      if (b == '(') ++depth;
      else if (b == ')') --depth;
      if (depth <= 0 && static_cast<uint8_t>(end[end_pos]) == Upper(b)) {
        pending.push_back(static_cast<char>(b));
        ++end_pos;
      } else {
        stats.Add(b);
        for (char p : pending) stats.Add(static_cast<uint8_t>(p));
        pending.clear();
        end_pos = 0;
      }
      // Stream data inside a fragment is not script: from "endstream" to the
      // next "stream" nothing is counted.
      if (Upper(b) == static_cast<uint8_t>(kEndStream[endstream_pos])) {
        if (++endstream_pos == kEndStream.size()) {
          stats.SubtractAll(static_cast<uint32_t>(kEndStream.size()));
          size_t stream_pos = 0;
          uint8_t s;
          while (stream_pos < kStream.size() && in.Get(s)) {
            if (Upper(s) == static_cast<uint8_t>(kStream[stream_pos])) ++stream_pos;
            else stream_pos = Upper(s) == static_cast<uint8_t>(kStream[0]) ? 1 : 0;
          }
          skip_leading = true;
          endstream_pos = 0;
        }
      } else {
        endstream_pos = Upper(b) == static_cast<uint8_t>(kEndStream[0]) ? 1 : 0;
      }
    }
    // Step 5: a complete fragment is evaluated.
    if (end_pos == end.size() && !FInfected && stats.AllChars() != 0) {
      const double all = stats.AllChars();
      FInfected = stats.Numbers() * 100.0 / all > 59 || stats.SpecialChars() * 100.0 / all > 49;
    }
  }
}

}  // namespace kv
