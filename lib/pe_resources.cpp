/*
 * Finds the resource section of a PE image and walks its tree of type, name and language down to
 * one data block. Each constructor runs Open, which checks the section offset and reads the root
 * directory; the derived constructors then look for a version block or an icon group.
 * ReadDirectory replaces fCurrentEntries at each step down, and FirstDataEntry leaves its hit in
 * fCurrentEntry, from which DataFileOffset derives the file position. The walk reports damage by
 * exception, and the code that starts it turns that into the two status flags.
 */
#include "lib/pe_resources.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/errors.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {
namespace {

constexpr uint32_t kTypeIcon = 3;
constexpr uint32_t kTypeGroupIcon = 14;
constexpr uint32_t kTypeVersion = 16;
constexpr uint32_t kMaxIconGroupBytes = 1048576;

// Goes through memcpy because header fields may sit at addresses not aligned for T. Bytes are
// taken in host order, so the parsing assumes a little-endian machine.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool SameKeyIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x < 128) x = static_cast<char16_t>(std::tolower(x));
    if (y < 128) y = static_cast<char16_t>(std::tolower(y));
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void TPEResources::ReadExact(int64_t position, void* buffer, size_t count) {
  if (position < 0) throw EReadError("resource: negative offset");
  fPeStream.Seek(position);
  fPeStream.ReadBuffer(buffer, count);
}

// Both outputs start at -1 and are assigned only on a match, so every false return leaves the pair
// that Open treats as no resources, even when a short read raised.
bool TPEResources::LocateResourceSection(TStream& s, int64_t& raw, int64_t& rva) {
  raw = rva = -1;
  try {
    const int64_t size = s.Size();
    if (size <= 64) return false;
    uint8_t mz[2];
    s.Seek(0);
    s.ReadBuffer(mz, 2);
    if (!((mz[0] == 'M' && mz[1] == 'Z') || (mz[0] == 'Z' && mz[1] == 'M'))) return false;
    uint32_t lfanew = 0;
    s.Seek(60);
    s.ReadBuffer(&lfanew, 4);
    if (lfanew == 0 || lfanew >= size || 64 + int64_t{lfanew} + 24 >= size) return false;
    uint8_t hdr[24];
    s.Seek(lfanew);
    s.ReadBuffer(hdr, 24);
    if (Load<uint32_t>(hdr) != 0x00004550) return false;
    const uint16_t nsec = Load<uint16_t>(hdr + 6);
    const uint16_t opt_size = Load<uint16_t>(hdr + 20);
    // 224 bytes is a PE32 optional header with 16 data directories: 96 + 16 * 8. PE32+ has 112
    // bytes before the directories, hence the exact 240 required below.
    if (nsec < 1 || nsec > 96 || opt_size < 224) return false;
    uint8_t opt[240] = {};
    s.ReadBuffer(opt, 224);
    const uint16_t magic = Load<uint16_t>(opt);
    bool plus = magic == 0x20B;
    if (!(magic == 0x10B || (plus && opt_size == 240))) return false;
    // The resource directory is entry 2 of the table, so its RVA lies 2 * 8 = 16 bytes in.
    const uint32_t res_rva = plus ? Load<uint32_t>(opt + 112 + 16) : Load<uint32_t>(opt + 96 + 16);
    const int64_t sections = int64_t{lfanew} + 24 + opt_size;
    for (uint16_t i = 0; i < nsec; ++i) {
      uint8_t sh[40];
      s.Seek(sections + 40 * i);
      s.ReadBuffer(sh, 40);
      // The section has to begin exactly at the directory's RVA; resources starting in the middle
      // of a section are not found.
      if (Load<uint32_t>(sh + 12) == res_rva) {
        raw = Load<uint32_t>(sh + 20);
        rva = res_rva;
        return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

TPEResources::TPEResources(TStream& stream) : fPeStream(stream) {
  int64_t raw, rva;
  LocateResourceSection(stream, raw, rva);
  Open(raw, rva);
}

TPEResources::TPEResources(TStream& stream, int64_t raw, int64_t rva) : fPeStream(stream) {
  Open(raw, rva);
}

void TPEResources::Open(int64_t raw, int64_t rva) {
  fPointerToRawData = raw;
  fVirtResOffset = rva;
  fResourceExists = false;
  try {
    if (raw >= 0 && rva >= 0 && raw < fPeStream.Size()) {
      ReadDirectory(raw);
      fResourceExists = true;
    }
  } catch (const std::exception&) {
    fResourceExists = false;
  }
}

void TPEResources::ReadDirectory(int64_t position) {
  const int64_t size = fPeStream.Size();
  if (size - position < 17) throw EReadError("resource: directory past the end");
  uint8_t head[16];
  ReadExact(position, head, 16);
  const uint32_t named = Load<uint16_t>(head + 12), ids = Load<uint16_t>(head + 14);
  const int64_t at = position + 16;
  if (!(at + 4 * int64_t{named + ids} < size)) throw EReadError("resource: directory entries past the end");
  fCurrentEntries.resize(named + ids);
  if (!fCurrentEntries.empty())
    ReadExact(at, fCurrentEntries.data(), fCurrentEntries.size() * sizeof(Entry));
}

// The top bit of OffsetToData marks a subdirectory, and the other 31 bits are its offset from the
// section start. Named entries have the top bit set in NameOrID, so a small numeric ID cannot
// match one.
bool TPEResources::EnterById(uint32_t id) {
  for (const auto& e : fCurrentEntries) {
    if ((e.OffsetToData & 0x80000000u) && e.NameOrID == id) {
      // This call refills fCurrentEntries, which e refers to, so the loop must not go on
      // afterwards.
      ReadDirectory(fPointerToRawData + (e.OffsetToData & 0x7FFFFFFFu));
      return true;
    }
  }
  return false;
}

bool TPEResources::EnterFirst() {
  if (fCurrentEntries.empty()) return false;
  ReadDirectory(fPointerToRawData + (fCurrentEntries[0].OffsetToData & 0x7FFFFFFFu));
  return true;
}

// A leaf is an entry without the subdirectory bit. Its first two words are the data's RVA and
// size. The RVA counts from the image base, which is why DataFileOffset subtracts the section's
// RVA: with raw 0x400 and section RVA 0x5000, data at 0x5120 lies at file offset 0x520.
bool TPEResources::FirstDataEntry() {
  for (const auto& e : fCurrentEntries) {
    if (!(e.OffsetToData & 0x80000000u)) {
      uint32_t data[2];
      ReadExact(fPointerToRawData + e.OffsetToData, data, sizeof data);
      fCurrentEntry.OffsetToData = data[0];
      fCurrentEntry.Size = data[1];
      return true;
    }
  }
  return false;
}

// Starts from the root again because an earlier search left fCurrentEntries at a deeper level.
// Each step of the chain searches the directory that the step before it loaded.
bool TPEResources::FindResource(uint32_t type) {
  ReadDirectory(fPointerToRawData);
  return EnterById(type) && EnterFirst() && FirstDataEntry();
}

bool TPEResources::FindResourceById(uint32_t type, uint32_t id) {
  ReadDirectory(fPointerToRawData);
  return EnterById(type) && EnterById(id) && FirstDataEntry();
}

// ---- version information --------------------------------------------------

TResourceVersionInfo::TResourceVersionInfo(TStream& stream) : TPEResources(stream) { ReadVersion(); }
TResourceVersionInfo::TResourceVersionInfo(TStream& stream, int64_t raw, int64_t rva)
    : TPEResources(stream, raw, rva) {
  ReadVersion();
}

// A missing version block clears fResourceExists, while a read that fails partway clears fNoErrors
// and leaves fResourceExists true. StringValueW therefore tests both.
void TResourceVersionInfo::ReadVersion() {
  if (!fResourceExists) return;
  try {
    if (!FindResource(kTypeVersion)) {
      fResourceExists = false;
      return;
    }
    uint16_t length = 0;
    ReadExact(DataFileOffset(), &length, 2);
    fSize = length;
    fStream.resize(length);
    ReadExact(DataFileOffset(), fStream.data(), length);
    size_t at, len;
    bool text;
    if (Query(u"\\", at, len, text) && len == 52) std::memcpy(fFixedInfo.data(), fStream.data() + at, 52);
    if (Query(u"\\VarFileInfo\\Translation", at, len, text) && len >= 4) {
      const uint32_t t = Load<uint32_t>(fStream.data() + at);
      fLangID = static_cast<uint16_t>(t >> 16);
      fCharsetID = static_cast<uint16_t>(t & 0xFFFF);
      char buf[16];
      // Prints the low word of the translation first, which is how string tables are named:
      // 0x04E40409 gives fLangID 0x04E4 and fCharsetID 0x0409, printed as 040904E4.
      std::snprintf(buf, sizeof buf, "%08X", uint32_t{fLangID} | uint32_t{fCharsetID} << 16);
      fLangCharsetID = buf;
    }
  } catch (const std::exception&) {
    fNoErrors = false;
  }
}

bool TResourceVersionInfo::Query(const std::u16string& path, size_t& value_at, size_t& value_len,
                                 bool& text) const {
  // Path components, empty ones skipped ("\\" separates like "\").
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);

  const uint8_t* base = fStream.data();
  const size_t block_end = fStream.size();
  // A node: wLength, wValueLength, wType, key (UTF-16, NUL-terminated), padding
  // to 4, value, padding to 4, children up to wLength.
  struct Node {
    size_t start, end, key_at, key_len, value_at, value_len, children_at;
    bool text;
  };
  // Accepts a node only when its stated length fits within limit, the end of its parent, so nested
  // nodes stay inside fStream. Refusing lengths under 6 also ensures that the sibling loop moves
  // forward.
  auto parse = [&](size_t at, size_t limit, Node& n) -> bool {
    if (at + 6 > limit) return false;
    const uint16_t wlen = Load<uint16_t>(base + at);
    const uint16_t vlen = Load<uint16_t>(base + at + 2);
    const uint16_t type = Load<uint16_t>(base + at + 4);
    if (wlen < 6 || at + wlen > limit) return false;
    n.start = at;
    n.end = at + wlen;
    n.key_at = at + 6;
    size_t p = n.key_at;
    while (p + 2 <= n.end && Load<uint16_t>(base + p) != 0) p += 2;
    if (p + 2 > n.end) return false;
    n.key_len = (p - n.key_at) / 2;
    // Skips the terminator and rounds up to a multiple of 4. The root key VS_VERSION_INFO ends at
    // 6 + 30 = 36, so its value starts at (36 + 5) & ~3 = 40.
    p = (p + 2 + 3) & ~size_t{3};
    n.text = type == 1;
    // Text nodes state their value length in UTF-16 units, binary nodes in bytes.
    const size_t bytes = n.text ? size_t{vlen} * 2 : vlen;
    n.value_at = p;
    n.value_len = std::min(bytes, n.end > p ? n.end - p : 0);
    n.children_at = std::min((p + bytes + 3) & ~size_t{3}, n.end);
    return true;
  };
  auto key = [&](const Node& n) {
    std::u16string k(n.key_len, u'\0');
    std::memcpy(k.data(), base + n.key_at, n.key_len * 2);
    return k;
  };
  Node node{};
  if (!parse(0, block_end, node)) return false;
  for (const auto& part : parts) {
    bool found = false;
    for (size_t at = node.children_at; at < node.end;) {
      Node child{};
      if (!parse(at, node.end, child)) break;
      if (SameKeyIgnoringCase(key(child), part)) {
        node = child;
        found = true;
        break;
      }
      at = (child.end + 3) & ~size_t{3};
    }
    if (!found) return false;
  }
  value_at = node.value_at;
  value_len = node.value_len;
  text = node.text;
  return true;
}

std::u16string TResourceVersionInfo::StringValueW(int index) const {
  static const char16_t* const kKeys[] = {
      u"Comments",       u"CompanyName",     u"FileDescription", u"FileVersion",
      u"InternalName",   u"LegalCopyright",  u"LegalTradeMarks", u"OriginalFilename",
      u"ProductName",    u"ProductVersion",  u"SpecialBuild",    u"PrivateBuild"};
  if (index < 1 || index > 12 || !fResourceExists || !fNoErrors || fStream.empty()) return {};
  const std::u16string k = kKeys[index - 1];
  size_t at, len;
  bool text;
  const std::u16string id = Utf8ToUtf16(fLangCharsetID);
  if (!Query(u"\\\\StringFileInfo\\\\" + id + u"\\\\" + k, at, len, text) &&
      !Query(u"\\\\StringFileInfo\\\\040904E4\\\\" + k, at, len, text))
    return {};
  std::u16string v(len / 2, u'\0');
  std::memcpy(v.data(), fStream.data() + at, v.size() * 2);
  if (auto nul = v.find(u'\0'); nul != std::u16string::npos) v.resize(nul);
  return v;
}

std::string TResourceVersionInfo::StringValue(int index) const { return Utf16ToUtf8(StringValueW(index)); }

// ---- icons ------------------------------------------------------------------

TResourceIcons::TResourceIcons(TStream& stream) : TPEResources(stream) { ReadGroup(); }

TResourceIcons::TResourceIcons(TStream& stream, int64_t raw, int64_t rva) : TPEResources(stream, raw, rva) {
  ReadGroup();
}

// The call without an output buffer checks the group and also fills fStream and the totals, so the
// images are ready once construction ends with ResourceExists() true.
void TResourceIcons::ReadGroup() {
  try {
    if (fResourceExists && FindResource(kTypeGroupIcon)) group_offset_ = DataFileOffset();
    else fResourceExists = false;
  } catch (const std::exception&) {
    fResourceExists = false;
  }
  fResourceExists = fResourceExists && WriteIconsToStream(nullptr);
}

// Rereads the group and rebuilds the icon members on each call. Output is appended, header and
// directory before the images, so after a false return out may already hold a partial file.
bool TResourceIcons::WriteIconsToStream(std::vector<uint8_t>* out) {
  if (!fResourceExists || !fNoErrors) return false;
  try {
    uint8_t head[6];
    ReadExact(group_offset_, head, 6);
    const uint16_t count = Load<uint16_t>(head + 4);
    std::vector<uint8_t> entries(size_t{count} * 14);
    if (count) ReadExact(group_offset_ + 6, entries.data(), entries.size());
    fIcons.clear();
    fTotalSize = 0;
    uint64_t total = 0;
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* e = entries.data() + 14 * i;
      fIcons.push_back({Load<uint16_t>(e + 12), Load<uint32_t>(e + 8)});
      total += Load<uint32_t>(e + 8);
    }
    fCount = count;
    fTotalSize = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    if (out) {
      out->insert(out->end(), head, head + 6);
      // An .ico directory entry takes 16 bytes against 14 in the resource: the first 12 are
      // shared, then a 4-byte file offset replaces the 2-byte icon ID. With two icons the images
      // start at 6 + 32 = 38, and if the first has 744 bytes, the second starts at 782.
      uint32_t offset = 6 + 16 * uint32_t{count};
      for (uint16_t i = 0; i < count; ++i) {
        out->insert(out->end(), entries.data() + 14 * i, entries.data() + 14 * i + 12);
        const auto* o = reinterpret_cast<const uint8_t*>(&offset);
        out->insert(out->end(), o, o + 4);
        offset += fIcons[i].Size;
      }
    }
    if (total >= kMaxIconGroupBytes) return false;
    fStream.assign(static_cast<size_t>(total), 0);
    size_t at = 0;
    for (const auto& icon : fIcons) {
      // Images are joined in group order, which the offsets written above rely on. The length
      // comes from the group entry, not from the icon's own data entry.
      if (!FindResourceById(kTypeIcon, icon.id)) return false;
      ReadExact(DataFileOffset(), fStream.data() + at, icon.Size);
      at += icon.Size;
    }
    if (out) out->insert(out->end(), fStream.begin(), fStream.end());
    return true;
  } catch (const std::exception&) {
    fNoErrors = false;
    return false;
  }
}

}  // namespace kv
