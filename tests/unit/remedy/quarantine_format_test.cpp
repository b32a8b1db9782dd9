// The quarantine's files: record files byte for byte against bytes written
// by hand from the layout, what damaged records give, the scrambler's pad
// and block rule, and the content archive (one Deflate entry, read back
// unscrambled, entries that hold paths refused, every file name kept as
// its entry's name byte for byte).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/md5.h"
#include "remedy/quarantine.h"
#include "remedy/quarantine_content.h"
#include "remedy/quarantine_item.h"
#include "tests/support/test_util.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

struct Bytes {
  std::vector<uint8_t> b;
  Bytes& raw(std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  Bytes& u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  // ASCII text as the files keep it: byte count, UTF-16LE.
  Bytes& text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size() * 2));
    for (char c : s) raw({static_cast<unsigned char>(c), 0});
    return *this;
  }
};

// {01020304-0506-0708-090A-0B0C0D0E0F10} in its binary layout.
const std::initializer_list<int> kIdBytes = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
const char* kIdText = "{01020304-0506-0708-090A-0B0C0D0E0F10}";

uint64_t DoubleBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

}  // namespace

TEST(QuarantineRecord, FilesAreByteForByteTheLayout) {
  // A value record: every field, in order.
  TQuarantineRegNameItem value("Software\\Run", "Trojan.X");
  value.ID = *TGUID::FromString(kIdText);
  value.DateTime = 42000.5;  // 1914-12-28 12:00
  value.ThreatCategory = TThreatCategory::tcRegName;
  value.RootKey = platform::RegRoot::kLocalMachine;
  value.Access = 0x200;
  value.RegKeyWithoutRedirect = "SOFTWARE\\Run";
  value.RegName = "Evil";
  Bytes expected;
  expected.raw(kIdBytes).raw({193}).u64(DoubleBits(42000.5)).text("Software\\Run").text("Trojan.X");
  expected.raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).raw({193});
  expected.u64(0xFFFFFFFF80000002ull).u32(0x200).text("SOFTWARE\\Run").text("Evil");
  EXPECT_EQ(value.Serialize(), expected.b);

  auto back = TQuarantineItem::Deserialize(expected.b.data(), expected.b.size());
  auto* v = dynamic_cast<TQuarantineRegNameItem*>(back.get());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ID.ToString(), kIdText);
  EXPECT_EQ(v->DateTime, 42000.5);
  EXPECT_EQ(v->Value, "Software\\Run");
  EXPECT_EQ(v->Vendor, "Trojan.X");
  EXPECT_EQ(v->RootKey, platform::RegRoot::kLocalMachine);
  EXPECT_EQ(v->Access, 0x200u);
  EXPECT_EQ(v->RegName, "Evil");
  EXPECT_EQ(v->GetDisplayValue(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Run:Evil");
  EXPECT_EQ(v->FileName(), std::string(kIdText) + ".data");

  // A file record of a BHO threat ends after the threat category; a key
  // record of HKEY_CLASSES_ROOT carries 0xFFFFFFFF80000000.
  TQuarantineFileItem file("C:\\x\\\xC3\xA4.dll", "Adware.Y");  // "ä" is one UTF-16 unit
  file.ID = *TGUID::FromString(kIdText);
  file.DateTime = 1.25;
  file.ThreatCategory = TThreatCategory::tcBHO;
  Bytes f;
  f.raw(kIdBytes).raw({190}).u64(DoubleBits(1.25)).u32(20);
  for (char c : std::string("C:\\x\\")) f.raw({static_cast<unsigned char>(c), 0});
  f.raw({0xE4, 0}).raw({'.', 0, 'd', 0, 'l', 0, 'l', 0}).text("Adware.Y");
  f.raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).raw({196});
  EXPECT_EQ(file.Serialize(), f.b);

  TQuarantineRegKeyItem key("CLSID\\{X}", "Adware.Y");
  key.RootKey = platform::RegRoot::kClassesRoot;
  const auto k = key.Serialize();
  const size_t root_at = k.size() - 8 - 4 - 4;  // before Access and the empty native path
  uint64_t root = 0;
  for (int i = 0; i < 8; ++i) root |= static_cast<uint64_t>(k[root_at + static_cast<size_t>(i)]) << (8 * i);
  EXPECT_EQ(root, 0xFFFFFFFF80000000ull);
}

TEST(QuarantineRecord, DamagedRecordsAreRefusedWithAReason) {
  TQuarantineRegNameItem value("Software\\Run", "Trojan.X");
  value.RegName = "Evil";
  const auto whole = value.Serialize();
  // Every cut of a whole record is refused, never read past its end.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_THROW(TQuarantineItem::Deserialize(cut.data(), cut.size()), std::runtime_error) << n;
  }
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"category 191", [](auto& b) { b[16] = 191; }, "Incorrect quarantine category:191"},
      {"category 0", [](auto& b) { b[16] = 0; }, "Incorrect quarantine category:0"},
      {"negative length", [](auto& b) { b[25] = b[26] = b[27] = b[28] = 0xFF; }, "damaged record"},
      {"odd length", [](auto& b) { b[25] = 3; }, "damaged record"},
      {"length past the end", [](auto& b) { b[28] = 0x7F; }, "damaged record"},
      // RootKey stands before Access (4), the empty native path (4) and
      // "Evil" (4 + 8); its low byte 9 names no root.
      {"unknown root", [&](auto& b) { b[whole.size() - 12 - 4 - 4 - 8] = 0x09; }, "damaged record"},
  };
  for (const auto& c : cases) {
    auto b = whole;
    c.damage(b);
    try {
      TQuarantineItem::Deserialize(b.data(), b.size());
      ADD_FAILURE() << c.what << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(QuarantineScrambler, PadAndBlocks) {
  const std::string hex = MD5ToString(MD5OfString("KvSw-Quarantine-Scrambler-2026"));
  const auto& pad = QuarantinePad();
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(pad[i], std::toupper(static_cast<unsigned char>(hex[i])));
  // 33 bytes: byte 0 and byte 32 (the next block's first) stay; byte i of
  // a block takes pad character i (counted from 1); the last is unused.
  std::vector<uint8_t> data(33, 0);
  ScrambleQuarantine(data.data(), data.size(), 0);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[32], 0);
  for (size_t i = 1; i < 32; ++i) EXPECT_EQ(data[i], pad[i - 1]) << i;
  // The same in pieces that start anywhere, and twice is none at all.
  std::vector<uint8_t> text(1000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7);
  auto whole = text, pieces = text;
  ScrambleQuarantine(whole.data(), whole.size(), 0);
  for (size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 97 + 1)
    ScrambleQuarantine(pieces.data() + at, std::min(step, pieces.size() - at), at);
  EXPECT_EQ(whole, pieces);
  ScrambleQuarantine(whole.data(), whole.size(), 0);
  EXPECT_EQ(whole, text);
}

namespace {

// The entries of a ZIP as libarchive reads them: name and raw content.
std::vector<std::pair<std::string, std::string>> ZipEntries(const fs::path& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, zip.c_str(), 4096) == ARCHIVE_OK) {
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
      archive_read_data(a, data.data(), data.size());
      out.emplace_back(archive_entry_pathname(e), data);
    }
  }
  archive_read_free(a);
  return out;
}

void WriteZip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, zip.c_str());
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}
void WriteZip(const fs::path& zip, const std::string& name, const std::string& data) { WriteZip(zip, {{name, data}}); }

}  // namespace

TEST(QuarantineContent, OneDeflateEntryOfScrambledBytes) {
  kvtest::TempDir dir;
  std::string original(33, 'A');
  original[32] = 'Z';
  kvtest::WriteFile(dir / "sample.exe", original);
  const int fd = ::open((dir / "sample.exe").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const ContentDigest stored = StoreContent(RealQuarantineDisk(), fd, "sample.exe", dir / "x.quar");
  ::close(fd);
  EXPECT_EQ(stored.size, 33u);
  EXPECT_EQ(stored.md5, MD5OfString(original));
  EXPECT_FALSE(fs::exists(dir / "x.quar.part"));

  const std::string zip = kvtest::ReadFile(dir / "x.quar");
  ASSERT_GE(zip.size(), 30u);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(static_cast<uint8_t>(zip[8]), 8);  // Deflate
  const auto entries = ZipEntries(dir / "x.quar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "sample.exe");
  ASSERT_EQ(entries[0].second.size(), 33u);
  EXPECT_EQ(entries[0].second[0], 'A');   // first byte of a block stays
  EXPECT_EQ(entries[0].second[32], 'Z');
  EXPECT_EQ(static_cast<uint8_t>(entries[0].second[1]), 'A' ^ QuarantinePad()[0]);

  std::string back;
  const ContentDigest read =
      ExtractContent(dir / "x.quar", "sample.exe", [&](const uint8_t* p, size_t n) { back.append(reinterpret_cast<const char*>(p), n); });
  EXPECT_EQ(back, original);
  EXPECT_EQ(read, stored);
}

TEST(QuarantineContent, ArchivesNotWrittenByUsAreRefused) {
  kvtest::TempDir dir;
  const auto fails = [&](const fs::path& zip, const std::string& entry, const std::string& why) {
    try {
      ExtractContent(zip, entry, [](const uint8_t*, size_t) {});
      ADD_FAILURE() << zip << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  };
  fails(dir / "missing.quar", "a.exe", "content file missing");
  kvtest::WriteFile(dir / "garbage.quar", "not a zip at all");
  fails(dir / "garbage.quar", "a.exe", "damaged content file");
  WriteZip(dir / "path.quar", "../../etc/a.exe", "x");
  fails(dir / "path.quar", "a.exe", "holds a path");
  WriteZip(dir / "other.quar", "b.exe", "x");
  fails(dir / "other.quar", "a.exe", "holds no entry 'a.exe'");
  WriteZip(dir / "two.quar", {{"a.exe", "x"}, {"b.exe", "y"}});
  fails(dir / "two.quar", "a.exe", "holds 2 entries, not one");
  WriteZip(dir / "none.quar", {});
  fails(dir / "none.quar", "a.exe", "holds 0 entries, not one");
  // Cut inside its central directory: the end record is gone.
  const std::string whole = kvtest::ReadFile(dir / "other.quar");
  kvtest::WriteFile(dir / "cut.quar", whole.substr(0, whole.size() - 30));
  fails(dir / "cut.quar", "b.exe", "damaged content file: not a ZIP archive");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "etc/a.exe"));
}

TEST(QuarantineContent, LargeFilesAreDeflateEntriesToo) {
  // From 16 MiB on, content is compressed at Deflate's fastest level:
  // still one Deflate entry, read back whole.
  kvtest::TempDir dir;
  std::string big(17u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  kvtest::WriteFile(dir / "big.bin", big);
  const int fd = ::open((dir / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const ContentDigest stored = StoreContent(RealQuarantineDisk(), fd, "big.bin", dir / "big.quar");
  ::close(fd);
  const std::string head = kvtest::ReadFile(dir / "big.quar").substr(0, 30);
  EXPECT_EQ(static_cast<uint8_t>(head[8]), 8);  // Deflate
  const ContentDigest read = ExtractContent(dir / "big.quar", "big.bin", [](const uint8_t*, size_t) {});
  EXPECT_EQ(read, stored);
  EXPECT_EQ(read.md5, MD5OfString(big));
}

TEST(QuarantineContent, Zip64LayoutReadsBackInBothReaders) {
  kvtest::TempDir dir;
  const std::string original = "MZ a file kept with the ZIP64 fields";
  kvtest::WriteFile(dir / "a.exe", original);
  const int fd = ::open((dir / "a.exe").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const ContentDigest stored = StoreContent(RealQuarantineDisk(), fd, "a.exe", dir / "a.quar", true);
  ::close(fd);
  const std::string zip = kvtest::ReadFile(dir / "a.quar");
  EXPECT_NE(zip.find(std::string("PK\x06\x06", 4)), std::string::npos);  // the ZIP64 end record
  EXPECT_EQ(ExtractContent(dir / "a.quar", "a.exe", [](const uint8_t*, size_t) {}), stored);
  // Python's zipfile: one Deflate entry whose bytes unscramble to the file.
  const std::string script =
      "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); (e,)=z.infolist(); "
      "assert e.compress_type==zipfile.ZIP_DEFLATED and e.filename=='a.exe'; "
      "open(sys.argv[2],'wb').write(z.read(e))";
  const std::string command =
      "python3 -c \"" + script + "\" '" + (dir / "a.quar").string() + "' '" + (dir / "raw").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string raw = kvtest::ReadFile(dir / "raw");
  ScrambleQuarantine(reinterpret_cast<uint8_t*>(raw.data()), raw.size(), 0);
  EXPECT_EQ(raw, original);
}

TEST(QuarantineContent, EveryFileNameIsItsEntryByteForByte) {
  // A file name is bytes: each one is stored as its entry's name and found
  // again by those bytes, whatever the locale; an independent reader sees
  // the same bytes, marked as UTF-8 only when they are.
  const auto repeat = [](const std::string& piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
  };
  struct Case {
    const char* what;
    std::string name;
    bool utf8;
  };
  const Case cases[] = {
      {"plain", "evil.com", true},
      {"accent", "ok\xC3\xA9.com", true},
      {"emoji", "\xF0\x9F\x98\x80.com", true},
      {"not UTF-8", "bad\xFF\xFE.com", false},
      {"a lone continuation byte", "\x80x.com", false},
      {"backslash", "a\\b.com", true},
      {"only backslashes", "\\\\", true},
      {"newline", "new\nline.com", true},
      {"255 bytes", repeat("n", 251) + ".com", true},
      {"255 bytes of two-byte letters", repeat("\xC3\xA9", 126) + "a.c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir dir;
    const std::string original = "MZ the content of " + std::string(c.what);
    kvtest::WriteFile(dir / c.name, original);
    const int fd = ::open((dir / c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << "the file system refuses the name";
    const ContentDigest stored = StoreContent(RealQuarantineDisk(), fd, c.name, dir / "x.quar");
    ::close(fd);

    // What was stored comes back, or the reason it does not.
    const auto read_back = [&](const fs::path& zip) -> std::string {
      std::string back;
      try {
        const ContentDigest read = ExtractContent(
            zip, c.name, [&](const uint8_t* p, size_t n) { back.append(reinterpret_cast<const char*>(p), n); });
        if (!(read == stored)) return "another digest";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
      return back;
    };
    EXPECT_EQ(read_back(dir / "x.quar"), original);
    // The comparison is exact: the name one byte shorter is not the entry.
    try {
      ExtractContent(dir / "x.quar", c.name.substr(0, c.name.size() - 1), [](const uint8_t*, size_t) {});
      ADD_FAILURE() << "another name was found";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("holds no entry"), std::string::npos) << e.what();
    }

    // Python's zipfile: the entry's bytes, and whether it was told UTF-8.
    const std::string script =
        "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); (e,)=z.infolist(); "
        "utf8=bool(e.flag_bits & 0x800); "
        "open(sys.argv[2],'wb').write(e.filename.encode('utf-8' if utf8 else 'cp437')); "
        "open(sys.argv[3],'w').write(str(utf8)); open(sys.argv[4],'wb').write(z.read(e))";
    const std::string command = "python3 -c \"" + script + "\" '" + (dir / "x.quar").string() + "' '" +
                                (dir / "name").string() + "' '" + (dir / "utf8").string() + "' '" +
                                (dir / "raw").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(kvtest::ReadFile(dir / "name"), c.name);
    EXPECT_EQ(kvtest::ReadFile(dir / "utf8"), c.utf8 ? "True" : "False");
    std::string raw = kvtest::ReadFile(dir / "raw");
    ScrambleQuarantine(reinterpret_cast<uint8_t*>(raw.data()), raw.size(), 0);
    EXPECT_EQ(raw, original);

    // The layout written before: every name marked as UTF-8, no host in the
    // version needed. It reads back the same, but for a name that ends in a
    // backslash, which libarchive then takes for a folder (such a file never
    // got past the read-back after it was written, so none was kept).
    if (c.name.back() == '\\') continue;
    std::string zip = kvtest::ReadFile(dir / "x.quar");
    const size_t central = zip.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    zip[5] = zip[central + 7] = '\0';
    zip[7] = zip[central + 9] = '\x08';
    kvtest::WriteFile(dir / "old.quar", zip);
    EXPECT_EQ(read_back(dir / "old.quar"), original);
  }
}
