/*
 * Builds Windows shortcuts in memory, block by block, and checks which target path is read from
 * them. Concat joins the blocks in file order: header, then ID list, then LinkInfo, and the header
 * flags have to name the blocks that follow. The tests cover the choice between the two path
 * sources, damaged input, and reading from disk.
 */
#include <gtest/gtest.h>

#include "lib/shell_link.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

using kvtest::Append16;
using kvtest::Append32;
using kvtest::PeBytes;

namespace {

// The fixed part is 0x4C bytes: its own size at 0, the shell link class id at 4, the flags at 20.
// In the flags, 0x1 announces an ID list and 0x2 a LinkInfo, so 0x3 means both, in that order.
PeBytes Header(uint32_t flags) {
  PeBytes b(0x4C, 0);
  kvtest::Put32(b, 0, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::memcpy(b.data() + 4, clsid, 16);
  kvtest::Put32(b, 20, flags);
  return b;
}

// A LinkInfo block with a local base path and suffix, and optionally a
// network share name.
PeBytes LinkInfo(const std::string& base, const std::string& suffix, const std::string& net = "") {
  PeBytes li(0x1C, 0);
  const uint32_t flags = (base.empty() ? 0 : 1) | (net.empty() ? 0 : 2);
  kvtest::Put32(li, 4, 0x1C);
  kvtest::Put32(li, 8, flags);
  PeBytes tail;
  // Offsets count from the start of the block, and the tail is appended right after the 0x1C-byte
  // header, so the running offset starts there. For base "C:\b.exe" the base is at 28 and, with
  // its NUL, takes 9 bytes, which puts the suffix at 37.
  uint32_t at = 0x1C;
  if (!base.empty()) {
    kvtest::Put32(li, 16, at);
    tail.insert(tail.end(), base.begin(), base.end());
    tail.push_back(0);
    at += static_cast<uint32_t>(base.size() + 1);
  }
  if (!net.empty()) {
    kvtest::Put32(li, 20, at);
    PeBytes link(0x14, 0);
    // The share name's offset is relative to this inner block, not to the LinkInfo around it.
    kvtest::Put32(link, 8, 0x14);
    link.insert(link.end(), net.begin(), net.end());
    link.push_back(0);
    kvtest::Put32(link, 0, static_cast<uint32_t>(link.size()));
    tail.insert(tail.end(), link.begin(), link.end());
    at += static_cast<uint32_t>(link.size());
  }
  // Written even for an empty suffix, where it points at a lone NUL.
  kvtest::Put32(li, 24, at);
  tail.insert(tail.end(), suffix.begin(), suffix.end());
  tail.push_back(0);
  li.insert(li.end(), tail.begin(), tail.end());
  kvtest::Put32(li, 0, static_cast<uint32_t>(li.size()));
  return li;
}

// An ID list: My Computer, a volume, then file entries (short names, and a
// long name in an extension block for the last one).
PeBytes IdList(const std::string& volume, const std::vector<std::string>& names, const std::u16string& long_last) {
  PeBytes items;
  // Each item starts with a 16-bit size that includes the size field itself; here it is 0x14,
  // matching the resize.
  PeBytes root = {0x14, 0x00, 0x1F, 0x50};
  root.resize(0x14, 0);
  items.insert(items.end(), root.begin(), root.end());
  PeBytes vol = {0, 0, 0x2F};
  vol.insert(vol.end(), volume.begin(), volume.end());
  vol.resize(25, 0);
  kvtest::Put16(vol, 0, static_cast<uint16_t>(vol.size()));
  items.insert(items.end(), vol.begin(), vol.end());
  for (size_t i = 0; i < names.size(); ++i) {
    PeBytes it = {0, 0, 0x32, 0};
    it.resize(14, 0);
    it.insert(it.end(), names[i].begin(), names[i].end());
    it.push_back(0);
    // Pads to an even length so that the extension block starts on an even offset: "EVIL~1.EXE"
    // gives 14 + 10 + 1 = 25 bytes, padded to 26.
    if (it.size() % 2) it.push_back(0);
    if (i + 1 == names.size() && !long_last.empty()) {
      PeBytes ext;
      Append16(ext, 0);  // size, patched below
      Append16(ext, 9);  // version
      Append32(ext, 0xBEEF0004);
      // The long name starts at byte 46 of the extension. For the 16 characters of "evil
      // payload.exe" the block becomes 46 + 32 + 4 = 82 bytes.
      ext.resize(46, 0);
      for (char16_t c : long_last) Append16(ext, c);
      Append16(ext, 0);
      Append16(ext, 0);
      kvtest::Put16(ext, 0, static_cast<uint16_t>(ext.size()));
      it.insert(it.end(), ext.begin(), ext.end());
    }
    // Set last because the item size also covers the extension block.
    kvtest::Put16(it, 0, static_cast<uint16_t>(it.size()));
    items.insert(items.end(), it.begin(), it.end());
  }
  // A zero size ends the list. The length in front of the list counts this terminator but not
  // itself.
  Append16(items, 0);
  PeBytes out;
  Append16(out, static_cast<uint16_t>(items.size()));
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

PeBytes Concat(std::initializer_list<PeBytes> parts) {
  PeBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// LinkInfo wins over the ID list when both are present, and a network share wins over the local
// base path. With the ID list alone, the first folder stays "PROGRA~1" because IdList gives a long
// name to the last entry alone.
TEST(ShellLink, TargetsFromLinkInfoAndIdList) {
  const auto ids = IdList("C:\\", {"PROGRA~1", "EVIL~1.EXE"}, u"evil payload.exe");
  struct Case {
    const char* name;
    PeBytes link;
    std::string target;
  } cases[] = {
      {"local base path", Concat({Header(0x2), LinkInfo("C:\\Program Files\\", "app.exe")}),
       "C:\\Program Files\\app.exe"},
      {"network path preferred", Concat({Header(0x2), LinkInfo("Z:\\", "doc.txt", "\\\\server\\share")}),
       "\\\\server\\share\\doc.txt"},
      {"ID list and link info", Concat({Header(0x3), ids, LinkInfo("D:\\x.exe", "")}), "D:\\x.exe"},
      {"ID list alone", Concat({Header(0x1), ids}), "C:\\PROGRA~1\\evil payload.exe"},
      {"no path", Header(0), ""},
      {"not a link", PeBytes(100, 0x4C), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::ShellLinkTarget(c.link), c.target) << c.name;
}

TEST(ShellLink, TruncatedOrLyingLinksGiveNoPath) {
  // The two sources name different files, so the result shows which one was used. Even a cut that
  // drops just the final NUL of the suffix must not yield the LinkInfo path.
  auto good = Concat({Header(0x3), IdList("C:\\", {"A.EXE"}, u""), LinkInfo("C:\\b.exe", "")});
  ASSERT_EQ(kv::ShellLinkTarget(good), "C:\\b.exe");
  // Every truncation either still finds a path from what is complete, or none;
  // it never reads past the end (the sanitizer build checks that).
  for (size_t n = 0; n < good.size(); ++n) {
    auto cut = PeBytes(good.begin(), good.begin() + static_cast<long>(n));
    auto t = kv::ShellLinkTarget(cut);
    EXPECT_TRUE(t.empty() || t == "C:\\A.EXE") << n << ": " << t;
  }
  // Sizes that lie: an ID list running past the end, a LinkInfo size too large.
  auto lying = good;
  // Offset 0x4C is the first byte after the header, here the ID list length. The LinkInfo is found
  // by skipping that length, so it is lost too although its own bytes are intact.
  kvtest::Put16(lying, 0x4C, 0xFFFF);
  EXPECT_EQ(kv::ShellLinkTarget(lying), "");
  auto big_info = Concat({Header(0x2), LinkInfo("C:\\b.exe", "")});
  // Without an ID list the same offset holds the LinkInfo size.
  kvtest::Put32(big_info, 0x4C, 0x7FFFFFFF);
  EXPECT_EQ(kv::ShellLinkTarget(big_info), "");
  // A path longer than the 260-character buffer is cut.
  auto longpath = Concat({Header(0x2), LinkInfo("C:\\" + std::string(400, 'a'), "")});
  EXPECT_EQ(kv::ShellLinkTarget(longpath).size(), kv::kMaxLinkPath);
}

// A missing file gives an empty path, the same result as a link without a target.
TEST(ShellLink, FromAFile) {
  kvtest::TempDir dir;
  auto link = Concat({Header(0x2), LinkInfo("C:\\x.exe", "")});
  kvtest::WriteFile(dir / "a.lnk", std::string(link.begin(), link.end()));
  EXPECT_EQ(kv::GetLinkPath(dir / "a.lnk"), "C:\\x.exe");
  EXPECT_EQ(kv::GetLinkPath(dir / "absent.lnk"), "");
}
