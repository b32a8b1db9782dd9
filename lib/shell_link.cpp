/*
 * Finds the target path in the bytes of a Windows shell link. GetLinkPath loads the file and
 * ShellLinkTarget checks the header, then walks the two optional blocks in stored order: the ID
 * list first, then LinkInfo. The LinkInfo path wins and the ID list path is the fallback. Offsets
 * found in the data are read through Reader, which answers nullopt outside the data, so a damaged
 * link ends in an empty string or in the other block's path.
 */
#include "lib/shell_link.h"

#include <cstring>
#include <optional>

#include "lib/file_stream.h"
#include "lib/str_utils.h"

namespace kv {
namespace {

constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHasLinkTargetIDList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kVolumeIDAndLocalBasePath = 0x1;
constexpr uint32_t kCommonNetworkRelativeLinkAndPathSuffix = 0x2;

// Bounds-checked little-endian reads over the link's bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  std::optional<uint8_t> U8(size_t at) const {
    if (at >= d_.size()) return std::nullopt;
    return d_[at];
  }
  std::optional<uint16_t> U16(size_t at) const {
    // Subtracting after the first test avoids a sum that could wrap: with 10 bytes and at = 9, one
    // byte is left and the read is refused. memcpy is used because fields may sit at odd
    // addresses.
    if (at > d_.size() || d_.size() - at < 2) return std::nullopt;
    uint16_t v;
    std::memcpy(&v, d_.data() + at, 2);
    return v;
  }
  std::optional<uint32_t> U32(size_t at) const {
    if (at > d_.size() || d_.size() - at < 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, d_.data() + at, 4);
    return v;
  }
  // A NUL-terminated 8-bit string within [at, end); nullopt without a NUL.
  std::optional<std::string> Ansi(size_t at, size_t end) const {
    end = std::min(end, d_.size());
    if (at >= end) return std::nullopt;
    const void* nul = std::memchr(d_.data() + at, 0, end - at);
    if (!nul) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d_.data() + at),
                       static_cast<const uint8_t*>(nul) - (d_.data() + at));
  }
  // A NUL-terminated UTF-16 string within [at, end), as UTF-8.
  std::optional<std::string> Wide(size_t at, size_t end) const {
    end = std::min(end, d_.size());
    std::u16string s;
    for (size_t p = at; p + 2 <= end; p += 2) {
      char16_t c;
      std::memcpy(&c, d_.data() + p, 2);
      if (c == 0) return Utf16ToUtf8(s);
      s += c;
    }
    return std::nullopt;
  }
  size_t size() const { return d_.size(); }

 private:
  std::span<const uint8_t> d_;
};

std::string Join(const std::string& base, const std::string& suffix) {
  if (suffix.empty()) return base;
  if (!base.empty() && base.back() != '\\') return base + "\\" + suffix;
  return base + suffix;
}

// The LinkInfo block at `at`: network path first, then local base path.
std::string FromLinkInfo(const Reader& r, size_t at) {
  const auto size = r.U32(at), header = r.U32(at + 4), flags = r.U32(at + 8);
  // 0x1C bytes cover the seven fixed fields, so once the block is known to fit, the offsets at 16,
  // 20 and 24 are readable.
  if (!size || !header || !flags || *size < 0x1C || *header < 0x1C || *header > *size) return {};
  if (at + *size > r.size()) return {};
  const size_t end = at + *size;
  const auto local_off = r.U32(at + 16), net_off = r.U32(at + 20), suffix_off = r.U32(at + 24);
  std::string suffix;
  if (suffix_off && *suffix_off) {
    // A header of 0x24 bytes or more also has Unicode offsets at 28 and 32; the 8-bit string
    // serves when the Unicode one is absent or empty.
    if (*header >= 0x24) {
      if (auto u = r.U32(at + 32); u && *u)
        if (auto s = r.Wide(at + *u, end)) suffix = *s;
    }
    if (suffix.empty())
      if (auto s = r.Ansi(at + *suffix_off, end)) suffix = *s;
  }
  if ((*flags & kCommonNetworkRelativeLinkAndPathSuffix) && net_off && *net_off) {
    // CommonNetworkRelativeLink: size, flags, NetNameOffset, ...
    const size_t link = at + *net_off;
    const auto link_size = r.U32(link), name_off = r.U32(link + 8);
    if (link_size && name_off && *link_size >= 0x14 && link + *link_size <= end) {
      std::string net;
      // A name that starts beyond 0x14 leaves room for the Unicode name's offset at 20; at exactly
      // 0x14 the name itself begins there.
      if (*name_off > 0x14) {
        if (auto u = r.U32(link + 20); u && *u)
          if (auto s = r.Wide(link + *u, link + *link_size)) net = *s;
      }
      if (net.empty())
        if (auto s = r.Ansi(link + *name_off, link + *link_size)) net = *s;
      if (!net.empty()) return Join(net, suffix);
    }
  }
  if ((*flags & kVolumeIDAndLocalBasePath) && local_off && *local_off) {
    std::string base;
    if (*header >= 0x24) {
      if (auto u = r.U32(at + 28); u && *u)
        if (auto s = r.Wide(at + *u, end)) base = *s;
    }
    if (base.empty())
      if (auto s = r.Ansi(at + *local_off, end)) base = *s;
    // No separator is added here, unlike the network form: "C:\docs\" and "a.txt" give
    // "C:\docs\a.txt".
    if (!base.empty()) return base + suffix;
  }
  return {};
}

// The path spelled by the ID list: a volume item ("C:\") followed by file
// entries (their long names from the 0xBEEF0004 extension block when present).
std::string FromIdList(const Reader& r, size_t at, size_t end) {
  std::string path;
  bool have_volume = false;
  for (size_t p = at; p + 2 <= end;) {
    const auto item_size = r.U16(p);
    if (!item_size) return {};
    if (*item_size == 0) break;  // the terminator
    // Below 3 an item has no type byte. One bad size discards the whole list, because later items
    // can no longer be located.
    if (*item_size < 3 || p + *item_size > end) return {};
    const size_t item_end = p + *item_size;
    const uint8_t type = r.U8(p + 2).value_or(0);  // inside the item: its size is at least 3
    // The mask drops the top bit and the low four: 0x2F gives 0x20, a volume, while 0x31 and 0x32
    // give 0x30, file entries. In these, bit 0x04 marks a UTF-16 name.
    if ((type & 0x70) == 0x20) {
      if (auto v = r.Ansi(p + 3, item_end)) {
        path = *v;
        have_volume = !path.empty();
      }
    } else if ((type & 0x70) == 0x30 && have_volume) {
      // size(2) type(1) pad(1) file size(4) time(4) attributes(2) name
      const size_t name_at = p + 14;
      std::optional<std::string> name =
          (type & 0x04) ? r.Wide(name_at, item_end) : r.Ansi(name_at, item_end);
      if (!name) return {};
      // The extension block holds the long Unicode name.
      for (size_t q = name_at; q + 8 <= item_end; q += 2) {
        // Here q is tried as the block's start, with the version at q + 2 and the signature at q +
        // 4; the search is needed because the name before it varies in length.
        const auto sig = r.U32(q + 4);
        if (sig && *sig == 0xBEEF0004) {
          const auto version = r.U16(q + 2);
          // Where the long name starts depends on the block's version: 18 bytes in for version 4,
          // 46 for version 9. Below 3 the offset stays 0 and the short name is kept.
          size_t offset = 0;
          if (version && *version >= 9) offset = 46;
          else if (version && *version >= 8) offset = 30;
          else if (version && *version >= 7) offset = 26;
          else if (version && *version >= 3) offset = 18;
          if (offset)
            if (auto longname = r.Wide(q + offset, item_end); longname && !longname->empty()) name = longname;
          break;
        }
      }
      path = Join(path, *name);
    }
    p = item_end;
  }
  return have_volume ? path : std::string();
}

}  // namespace

std::string ShellLinkTarget(std::span<const uint8_t> data) {
  const Reader r(data);
  const auto header = r.U32(0);
  if (!header || *header != kHeaderSize || data.size() < kHeaderSize) return {};
  if (std::memcmp(data.data() + 4, kLinkClsid, 16) != 0) return {};
  // The size test above makes this read certain to succeed, so the optional is dereferenced
  // unchecked.
  const uint32_t flags = *r.U32(20);
  size_t at = kHeaderSize;
  std::string from_ids;
  if (flags & kHasLinkTargetIDList) {
    const auto id_size = r.U16(at);
    // A list that runs past the end: the link is truncated or lies.
    if (!id_size || at + 2 + *id_size > r.size()) return {};
    from_ids = FromIdList(r, at + 2, at + 2 + *id_size);
    // The size field does not count its own two bytes: with a size of 100 the list spans 78 to
    // 178, and LinkInfo starts at 178.
    at += 2 + *id_size;
  }
  std::string path;
  if ((flags & kHasLinkInfo) && at < r.size()) path = FromLinkInfo(r, at);
  if (path.empty()) path = from_ids;
  if (path.size() > kMaxLinkPath) path.resize(kMaxLinkPath);
  return path;
}

std::string GetLinkPath(const std::filesystem::path& file_name) {
  try {
    TFileStreamReadOnly stream(file_name);
    const int64_t size = stream.Size();
    // At most 1048576 bytes are accepted, so a huge file is not loaded into memory just to look
    // for a link.
    if (size <= 0 || size > (int64_t{1} << 20)) return {};
    auto bytes = stream.ReadRest();
    return ShellLinkTarget(bytes);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kv
