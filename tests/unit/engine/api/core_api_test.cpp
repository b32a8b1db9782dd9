// The engine through its C interface, as the programs use it. The engine is
// one process-wide state: every test here loads what it needs itself, so
// they pass in any order; the state before any load is checked in a process
// of its own (core_api_fresh_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/api/core.h"
#include "lib/md5.h"
#include "lib/str_utils.h"
#include "tests/support/archive_writer.h"
#include "tests/support/engine_strings.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_util.h"

using kvtest::EngineText;
using kvtest::MaskName;
using kvtest::Md5Entry;
using kvtest::RecOf;
using kvtest::TextEntry;

namespace {

// What one check answered. The name is a copy, so it outlives the engine's string.
struct Checked {
  int32_t found;
  uint8_t result;
  std::string name;
};

// Runs one check with outputs that already hold values, so an output the engine leaves unwritten
// shows up in the result. The string is copied before it is released.
Checked CheckFile(const std::filesystem::path& path, int32_t options = KV_OPT_DEFAULT) {
  std::u16string file = kv::Utf8ToUtf16(path.string());
  char* name = static_cast<char*>(std::malloc(8));  // a stale value the engine must release
  std::strcpy(name, "stale");
  // A value no test expects, to tell a result that was written from one that was not.
  uint8_t result = 99;
  int32_t found = VirusChecker(file.c_str(), &name, options, &result);
  Checked c{found, result, name ? name : "(null)"};
  CoreFreeString(name);
  return c;
}

bool Load(const std::filesystem::path& dir) {
  std::u16string p = kv::Utf8ToUtf16(dir.string());
  return DBLoad(p.c_str());
}

}  // namespace

// A failed naming call must leave the caller's pointer and text alone. The caller still owns the
// string afterwards and releases it once.
TEST(CoreApi, UnknownDetectionKindFailsAndKeepsTheCallersString) {
  for (int kind : {0, 19, 252}) {
    kv::TIndexMask m;
    m.type_b = 18;
    m.detectID_b = static_cast<uint8_t>(kind);
    // Room for three letters and the terminator, in 16-bit units.
    char16_t* name = static_cast<char16_t*>(std::malloc(4 * sizeof(char16_t)));
    std::memcpy(name, u"old", 4 * sizeof(char16_t));
    EXPECT_FALSE(VirusCheckerMaskToName(reinterpret_cast<const uint8_t*>(&m), &name));
    EXPECT_EQ(kv::Utf16ToUtf8(name), "old");
    EXPECT_NE(std::string(CoreLastError()).find("Incorrect DetectID:"), std::string::npos);
    CoreFreeString(name);
  }
}

// Goes from an empty folder to a full pair of archives in the same process, then checks counts,
// names, digests, white lists and platforms against that one load.
TEST(CoreApi, LoadCheckAndCounts) {
  kvtest::TempDir db, files;
  EXPECT_TRUE(Load(db.path()));  // no archives: still a success
  // Two "md5" records make the base count 2. The "info" text gives the version on its second line
  // and the date on its third.
  kvtest::WriteArchive(db / "dbmain.kvb",
                       {Md5Entry("md5", {RecOf(kvtest::Eicar(), "0200000000000001"), RecOf("b", "12000000")}),
                        Md5Entry("whitelst", {RecOf("white main", "00000000")}),
                        TextEntry("info", "Kelvo Sweeper\n1.0.0\n2026-12-13\n")});
  // One "md5" and one "rico" record make the add-on count 2. The index that names detections is
  // here, while the EICAR record is in the main archive, so the name expected below needs both
  // archives.
  kvtest::WriteArchive(db / "dbaddon.kvb",
                       {Md5Entry("md5", {RecOf("addon", "12000000")}),
                        Md5Entry("rico", {RecOf("icon", "12000000")}),
                        Md5Entry("whitelst", {RecOf("white addon", "00000000")}),
                        TextEntry("index", R"({"type":{"02000000":"Risk"},"analysts":{"00000000":".bot"},
                                               "family":{"00000001":"EICAR-Test-File"}})"),
                        TextEntry("info", "Kelvo Sweeper\n2.0.0\n2026-12-14")});
  ASSERT_TRUE(Load(db.path()));
  EXPECT_EQ(VirusCheckerBaseSignatures(), 2u);
  EXPECT_EQ(VirusCheckerAddonSignatures(), 2u);  // white lists do not count
  EXPECT_EQ(EngineText(VirusCheckerBaseVer), "1.0.0");
  EXPECT_EQ(EngineText(VirusCheckerAddonDate), "2026-12-14");

  kvtest::WriteFile(files / "eicar.com", kvtest::Eicar());
  kvtest::WriteFile(files / "clean.txt", "clean");
  auto hit = CheckFile(files / "eicar.com");
  EXPECT_EQ(hit.found, 1);
  EXPECT_EQ(hit.result, KV_RESULT_CHECKED);
  // The record's mask 0200000000000001 fits the index keys 02000000, "Risk", and 00000001,
  // "EICAR-Test-File"; ".bot" comes from the analysts' entry.
  EXPECT_EQ(hit.name, "Risk.U.EICAR-Test-File.bot");
  auto clean = CheckFile(files / "clean.txt");
  EXPECT_EQ(clean.found, 0);
  EXPECT_EQ(clean.result, KV_RESULT_CHECKED);
  // The stale name passed in has been replaced by an empty one, so a clean file can't seem to
  // carry an earlier detection.
  EXPECT_EQ(clean.name, "");
  auto missing = CheckFile(files / "absent");
  EXPECT_EQ(missing.found, 0);
  // The found value is 0 for a clean file and for one that can't be read; only the result tells
  // them apart.
  EXPECT_EQ(missing.result, KV_RESULT_ERROR);

  // The content's digest comes with the check when the engine computed it:
  // small files always, large clean ones not (16 zero bytes).
  kvtest::WriteFile(files / "large.bin", std::string(70000, 'L'));
  for (const auto& [name, expected] : {std::pair<std::string, kv::TMD5Digest>{"clean.txt", kv::MD5OfString("clean")},
                                       {"eicar.com", kv::MD5OfString(kvtest::Eicar())},
                                       {"large.bin", kv::TMD5Digest{}}}) {
    const std::u16string path = kv::Utf8ToUtf16((files / name).string());
    char* found_name = nullptr;
    uint8_t result = 0;
    kv::TMD5Digest md5;
    // The filler makes an untouched buffer visible. For the large file the engine has to write the
    // zeros itself, not just skip the digest.
    md5.fill(0xAA);
    VirusCheckerExMD5(path.c_str(), &found_name, KV_OPT_DEFAULT, &result, nullptr, md5.data());
    CoreFreeString(found_name);
    EXPECT_EQ(md5, expected) << name;
  }

  // Entries of both archives are found, each asked with the length of its text: 11 for "white
  // addon" and 10 for "white main". With size 0 the same digest is refused, so the digest alone is
  // not enough.
  auto white = kv::MD5OfString("white addon");
  EXPECT_TRUE(VirusCheckerIsWhite(white.data(), 11));
  auto white_main = kv::MD5OfString("white main");
  EXPECT_TRUE(VirusCheckerIsWhite(white_main.data(), 10));
  EXPECT_FALSE(VirusCheckerIsWhite(white.data(), 0));

  char* platform = nullptr;
  std::u16string f = kv::Utf8ToUtf16((files / "clean.txt").string());
  VirusCheckerGetPlatform(f.c_str(), &platform);
  EXPECT_STREQ(platform, "U");
  std::u16string absent = kv::Utf8ToUtf16((files / "absent").string());
  // The pointer still holds the first answer here. The engine replaces it, which is why one
  // release at the end is enough.
  VirusCheckerGetPlatform(absent.c_str(), &platform);
  EXPECT_STREQ(platform, "Up");
  CoreFreeString(platform);
}

TEST(CoreApi, PlaceExportsRefuseIndexesOutsideTheTable) {
  const TPlaceItemRec* rec = nullptr;
  EXPECT_FALSE(VirusCheckerGetPlaceBase(0, &rec));
  EXPECT_FALSE(VirusCheckerGetPlaceAddon(12345, &rec));
  // After the refusals the pointer is still null, so no record can be picked up by overlooking the
  // return value.
  EXPECT_EQ(rec, nullptr);
}

TEST(CoreApi, GetPEInfo) {
  // A file that can't be opened fails even with no record to fill, and without touching the null
  // pointer.
  EXPECT_FALSE(GetPEInfo(u"/nonexistent", nullptr));
  TPEFileInfo info{};
  EXPECT_FALSE(GetPEInfo(u"/nonexistent", &info));

  // A small image with one section whose data follows 0x400 bytes of headers. The values expected
  // below are worked out from these numbers.
  kvtest::PeLayout layout;
  layout.plus = true;
  layout.size_of_headers = 0x400;
  kvtest::PeBytes code(0x600);
  // Since 13 is odd, the bytes run through all 256 values before they repeat, which gives the
  // hashes varied content.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 13);
  layout.sections = {kvtest::Section(".textbss", 0x1000, 0x600, code)};
  layout.entry = 0x1008;
  auto image = kvtest::BuildPe(layout);
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "a.exe", std::string(image.begin(), image.end()));
  std::u16string path = kv::Utf8ToUtf16((dir / "a.exe").string());
  ASSERT_TRUE(GetPEInfo(path.c_str(), &info));
  EXPECT_EQ(info.IsPEPlus, 1);
  EXPECT_EQ(info.FileType, 1);
  EXPECT_EQ(info.SubSystem, 2);
  EXPECT_EQ(info.FileSize, image.size());
  EXPECT_EQ(0, std::memcmp(info.FileMD5, kv::MD5OfBuffer(image.data(), image.size()).data(), 16));
  ASSERT_EQ(info.CountSection, 1);
  ASSERT_NE(info.SectionHeaders, nullptr);
  // The eight characters fill the header's name field with no terminator, so they are compared as
  // bytes and not as a string.
  EXPECT_EQ(0, std::memcmp(info.SectionHeaders, ".textbss", 8));  // raw header as stored
  // This form of the name starts with a length byte and holds at most seven characters, so
  // ".textbss" is cut to ".textbs".
  EXPECT_EQ(info.ExeSections[0].sName[0], 7);
  EXPECT_EQ(0, std::memcmp(info.ExeSections[0].sName + 1, ".textbs", 7));
  EXPECT_EQ(info.ExeSections[0].rsz, 0x600u);
  EXPECT_EQ(0, std::memcmp(info.ExeSections[0].md5, kv::MD5OfBuffer(code.data(), code.size()).data(), 16));
  EXPECT_NE(info.ExeSections[0].fh.block, 0u);
  EXPECT_GT(std::strlen(info.ExeSections[0].fh.hash1), 0u);
  EXPECT_NE(info.FileFuzzyHash.block, 0u);
  // A file offset, not the address given in the layout: 0x1008 lies 8 bytes into the section at
  // 0x1000, whose data starts at 0x400, giving 0x408.
  EXPECT_EQ(info.EntryPoint, 0x408u);
  // Counts everything from the entry point to the end of the file, so it can be larger than the
  // buffer that holds the first bytes.
  EXPECT_EQ(info.EPSize, image.size() - 0x408);
  // The smaller of the two lengths keeps the comparison inside the image when little follows the
  // entry point.
  EXPECT_EQ(0, std::memcmp(info.EPBuff, image.data() + 0x408, std::min<size_t>(511, info.EPSize)));
  CoreFreePEInfo(&info);
  // The release clears the pointer, and that is what lets the second release do nothing.
  EXPECT_EQ(info.SectionHeaders, nullptr);
  CoreFreePEInfo(&info);  // a second release is harmless

  // Not an image: the record is filled with what could be read.
  kvtest::WriteFile(dir / "t.txt", "plain text");
  std::u16string text = kv::Utf8ToUtf16((dir / "t.txt").string());
  // The same record is used again, so the section count of 1 from the image must not survive.
  // Success here means that the file was read, not that it is an image.
  ASSERT_TRUE(GetPEInfo(text.c_str(), &info));
  EXPECT_EQ(info.CountSection, 0);
  EXPECT_EQ(info.FileSize, 10u);
  CoreFreePEInfo(&info);
}

// Two threads check one infected file while the database is replaced thirty times. Each version
// holds the EICAR record, so a single miss would mean that a check saw a missing or half-built
// table.
TEST(CoreApi, ChecksDuringReloadsAlwaysSeeATable) {
  kvtest::TempDir db, files;
  auto write_db = [&](int generation) {
    std::vector<kv::TMD5Rec> recs = {RecOf(kvtest::Eicar(), "0200000000000001")};
    // The added records make each table larger than the last, from 1 record at generation 0 to
    // 3001 at generation 30.
    for (int i = 0; i < generation * 100; ++i) recs.push_back(RecOf(std::to_string(i), "12000000"));
    kvtest::WriteArchive(db / "dbmain.kvb", {Md5Entry("md5", recs)});
  };
  write_db(0);
  // Must come before the threads start, or their first checks could run without the record and
  // count as misses.
  ASSERT_TRUE(Load(db.path()));
  kvtest::WriteFile(files / "eicar.com", kvtest::Eicar());
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0}, checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        if (CheckFile(files / "eicar.com").found != 1) ++misses;
        ++checks;
      }
    });
  for (int gen = 1; gen <= 30; ++gen) {
    write_db(gen);
    ASSERT_TRUE(Load(db.path()));
  }
  stop = true;
  // The counters are read only after both threads have ended, so no check is still under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  // Without this, the test would also pass if the threads had never completed a check.
  EXPECT_GT(checks.load(), 0);
}

TEST(CoreApi, ACancelledCheckOpensNoFurtherArchiveMember) {
  kvtest::TempDir db, files;
  kvtest::WriteArchive(db / "dbmain.kvb", {Md5Entry("md5", {RecOf(kvtest::Eicar(), "0200000000000001")})});
  ASSERT_TRUE(Load(db.path()));
  kvtest::WriteFile(files / "a.zip", kvtest::BuildArchive("zip", {{"one.com", kvtest::Eicar()}}));
  std::u16string file = kv::Utf8ToUtf16((files / "a.zip").string());
  // The run with 0 proves that the member is found when nothing cancels, so the miss with 1 comes
  // from the flag and not from the archive.
  for (int32_t cancel : {0, 1}) {
    char* name = nullptr;
    uint8_t result = 99;
    // Archives are not opened under the default options, so the flag is added. The cancel value is
    // passed by address and is already set when the check begins.
    const int32_t found = VirusCheckerEx(file.c_str(), &name, KV_OPT_DEFAULT | KV_OPT_ARCHIVES, &result, &cancel);
    EXPECT_EQ(found, cancel ? 0 : 1);
    // A cancelled check reports the same result as a finished one, so the caller has to consult
    // its own flag to tell them apart.
    EXPECT_EQ(result, KV_RESULT_CHECKED);
    CoreFreeString(name);
  }
}

namespace {

// The item, item86 and item_list of place rule `index` of the add-on.
struct Expansion {
  std::string item, item86;
  std::vector<std::string> list;
};

// Copies the strings out of the engine's record, so the returned value stays usable after another
// load. A missing record gives a marker text, which makes a comparison fail instead of following a
// null pointer.
Expansion AddonPlace(uint32_t index) {
  const TPlaceItemRec* rec = nullptr;
  if (!VirusCheckerGetPlaceAddon(index, &rec) || !rec) return {"(no record)", "", {}};
  // The list is an array with a separate count, so the two pointers mark its start and its end.
  return {rec->item, rec->item86, {rec->item_list, rec->item_list + rec->item_list_count}};
}

// One folder of each list, a single value given twice, and user folders out
// of order and repeated.
const std::vector<TPlaceFolderRec> kFolders = {
    {KV_FOLDER_SINGLE, "%temp%", "c:\\old temp"},
    {KV_FOLDER_SINGLE, "%programfiles%", "c:\\program files"},
    {KV_FOLDER_SINGLE, "%temp%", "c:\\temp"},
    {KV_FOLDER_SINGLE86, "%programfiles%", "c:\\program files (x86)"},
    {KV_FOLDER_USER, "AppData", "c:\\users\\bob\\appdata\\roaming"},
    {KV_FOLDER_USER, "AppData", "c:\\users\\ann\\appdata\\roaming"},
    {KV_FOLDER_USER, "AppData", "c:\\users\\bob\\appdata\\roaming"},
    {KV_FOLDER_USER, "Local AppData", "c:\\users\\ann\\appdata\\local"},
    {KV_FOLDER_USER, "LocalLow", "c:\\users\\ann\\appdata\\locallow"},
    {KV_FOLDER_TASKS, "system", "c:\\windows\\system32"},
    {KV_FOLDER_TASKS, "windows", "c:\\windows"},
    {KV_FOLDER_TASKS, "system86", "c:\\windows\\syswow64"},
};

bool SetFolders(const std::vector<TPlaceFolderRec>& folders) {
  return DBSetPlaceFolders(folders.data(), static_cast<uint32_t>(folders.size()));
}

// The tests name these rules by position: one in the main archive and six in the add-on, numbered
// 0 to 5. A line put in between shifts the numbers after it.
void WritePlaceRules(const std::filesystem::path& db) {
  kvtest::WriteArchive(db / "dbmain.kvb", {TextEntry("pl", "12000100|%temp%\\main.exe\n")});
  kvtest::WriteArchive(db / "dbaddon.kvb", {TextEntry("pl",
                                                      "12000100|%appdata%\\evil\\run\n"
                                                      "12000200|%programfiles%\\evil\n"
                                                      "12000100|%localappdata%\\x.exe\n"
                                                      "12000100|%tasks%\\evil.job\n"
                                                      "12000100|%windir%\\w.exe\n"
                                                      "12000300|HKCU\\Software\\Evil\n")});
}

}  // namespace

TEST(CoreApi, PlaceRulesExpandWithTheFoldersSetBeforeTheLoad) {
  kvtest::TempDir db;
  WritePlaceRules(db.path());
  // Variables are expanded while the rules load, so the folders have to be set first.
  ASSERT_TRUE(SetFolders(kFolders)) << CoreLastError();
  EXPECT_STREQ(CoreLastError(), "");
  ASSERT_TRUE(Load(db.path()));
  ASSERT_EQ(VirusCheckerGetPlaceBaseAmount(), 1u);
  ASSERT_EQ(VirusCheckerGetPlaceAddonAmount(), 6u);
  const TPlaceItemRec* rec = nullptr;
  ASSERT_TRUE(VirusCheckerGetPlaceBase(0, &rec));
  EXPECT_STREQ(rec->item, "c:\\temp\\main.exe");  // the later of the two values
  ASSERT_TRUE(VirusCheckerGetPlaceAddon(0, &rec));
  EXPECT_EQ(rec->kind, 1);
  // The first user in sort order is the item; each folder counts once.
  EXPECT_EQ(AddonPlace(0).item, "c:\\users\\ann\\appdata\\roaming\\evil\\run");
  // Bob's folder was given twice and before Ann's, yet Ann's is the item and Bob's appears once in
  // the list.
  EXPECT_EQ(AddonPlace(0).list, std::vector<std::string>{"c:\\users\\bob\\appdata\\roaming\\evil\\run"});
  EXPECT_EQ(AddonPlace(1).item, "c:\\program files\\evil");
  // The 32-bit form takes its value from the separate list for it, under the same variable name.
  EXPECT_EQ(AddonPlace(1).item86, "c:\\program files (x86)\\evil");
  // LocalLow belongs to "%localappdata%" too.
  EXPECT_EQ(AddonPlace(2).item, "c:\\users\\ann\\appdata\\local\\x.exe");
  EXPECT_EQ(AddonPlace(2).list, std::vector<std::string>{"c:\\users\\ann\\appdata\\locallow\\x.exe"});
  // One variable yields three places: the "system" folder gives the item, "system86" the 32-bit
  // form and "windows" the list entry, each with "\tasks" added.
  EXPECT_EQ(AddonPlace(3).item, "c:\\windows\\system32\\tasks\\evil.job");
  EXPECT_EQ(AddonPlace(3).item86, "c:\\windows\\syswow64\\tasks\\evil.job");
  EXPECT_EQ(AddonPlace(3).list, std::vector<std::string>{"c:\\windows\\tasks\\evil.job"});
  EXPECT_EQ(AddonPlace(4).item, "\\w.exe");  // a variable without a value
  ASSERT_TRUE(VirusCheckerGetPlaceAddon(5, &rec));
  // The root "HKCU" is split off into the numeric value of HKEY_CURRENT_USER, and the rest is kept
  // in lower case with its leading backslash.
  EXPECT_EQ(rec->key, 0x80000001u);
  EXPECT_STREQ(rec->item, "\\software\\evil");
  // Six rules have the indexes 0 to 5, so 6 is the first one outside.
  EXPECT_FALSE(VirusCheckerGetPlaceAddon(6, &rec));
  // A valid index is still refused when there is nowhere to put the record.
  EXPECT_FALSE(VirusCheckerGetPlaceBase(0, nullptr));

  // New values apply from the next load on. Without any, a single
  // variable expands to nothing and a per-user one stays as written.
  ASSERT_TRUE(DBSetPlaceFolders(nullptr, 0)) << CoreLastError();
  // Clearing the folders leaves the loaded rules as they are; the old expansion stands until the
  // load that follows.
  EXPECT_EQ(AddonPlace(0).item, "c:\\users\\ann\\appdata\\roaming\\evil\\run");
  ASSERT_TRUE(Load(db.path()));
  EXPECT_EQ(AddonPlace(0).item, "%appdata%\\evil\\run");
  EXPECT_TRUE(AddonPlace(0).list.empty());
  EXPECT_EQ(AddonPlace(1).item86, "\\evil");
  // With no system folder only the fixed part remains, just as for the single variables.
  EXPECT_EQ(AddonPlace(3).item, "\\tasks\\evil.job");
}

// A refused call must change nothing. A valid set goes in first, each bad one is tried after it,
// and the load at the end shows which folders are in force.
TEST(CoreApi, PlaceFoldersTheInterfaceDoesNotDefineAreRefusedAndTheOldOnesKept) {
  kvtest::TempDir db;
  WritePlaceRules(db.path());
  ASSERT_TRUE(SetFolders(kFolders)) << CoreLastError();
  // In the first case a valid record comes before the bad one. Had it been taken over, the main
  // rule would expand to "c:\x\main.exe" below.
  const std::vector<std::pair<const char*, std::vector<TPlaceFolderRec>>> cases = {
      {"another list", {{KV_FOLDER_SINGLE, "%temp%", "c:\\x"}, {4, "%temp%", "c:\\y"}}},
      {"a negative list", {{-1, "%temp%", "c:\\y"}}},
      {"no name", {{KV_FOLDER_USER, nullptr, "c:\\y"}}},
      {"no value", {{KV_FOLDER_SINGLE, "%temp%", nullptr}}},
      {"another tasks folder", {{KV_FOLDER_TASKS, "system32", "c:\\y"}}},
  };
  for (const auto& [what, folders] : cases) {
    EXPECT_FALSE(SetFolders(folders)) << what;
    EXPECT_STRNE(CoreLastError(), "") << what;
  }
  // A null pointer is accepted only with a count of 0, where it clears the folders; with a count
  // of 1 there is nothing to read.
  EXPECT_FALSE(DBSetPlaceFolders(nullptr, 1));
  EXPECT_STRNE(CoreLastError(), "");
  // Folders take effect at a load, so without this one the old expansions would prove nothing
  // about the refused sets.
  ASSERT_TRUE(Load(db.path()));
  const TPlaceItemRec* rec = nullptr;
  ASSERT_TRUE(VirusCheckerGetPlaceBase(0, &rec));
  EXPECT_STREQ(rec->item, "c:\\temp\\main.exe");
  EXPECT_EQ(AddonPlace(0).item, "c:\\users\\ann\\appdata\\roaming\\evil\\run");
}

// An archive file looked at on its own: what it holds alone (not merged
// with the loaded tables, as a reload would), with the loaded database and
// the file left as they were.
TEST(CoreApi, InspectArchiveLeavesTheLoadedDatabaseAndTheFileAlone) {
  kvtest::TempDir db, other;
  kvtest::WriteArchive(db / "dbmain.kvb", {Md5Entry("md5", {RecOf(kvtest::Eicar(), "0200000000000001")}),
                                           TextEntry("info", "Kelvo Sweeper\n1.0.0\n2026-12-13 00:00\n")});
  // Gives the engine one signature and version 1.0.0, which differ from what each inspected file
  // holds, so any leak from one to the other would show.
  ASSERT_TRUE(Load(db.path()));
  kvtest::WriteArchive(other / "empty.kvb", {TextEntry("info", "Kelvo Sweeper\n0.9\n2026-01-01 00:00\n")});
  kvtest::WriteFile(other / "junk.kvb", "not a scrambled archive");
  struct Case {
    const char* file;
    int32_t archive;
    int32_t state;
    const char* version;
    uint32_t signatures;
  } cases[] = {
      {"empty.kvb", KV_ARCHIVE_MAIN, KV_ARCHIVE_LOADED, "0.9", 0},  // no "md5" entry: none, whatever is loaded
      {"junk.kvb", KV_ARCHIVE_MAIN, KV_ARCHIVE_REJECTED, "", 0},
      {"absent.kvb", KV_ARCHIVE_ADDON, KV_ARCHIVE_MISSING, "", 0},
      {"empty.kvb", 7, -1, "", 0},
  };
  for (const Case& c : cases) {
    const std::u16string path = kv::Utf8ToUtf16((other / c.file).string());
    char *version = nullptr, *date = nullptr, *message = nullptr;
    // Starts at a value no case expects, so the zeros below must have been written by the call.
    uint32_t signatures = 99;
    EXPECT_EQ(DBInspectArchive(path.c_str(), c.archive, &version, &date, &signatures, &message), c.state) << c.file;
    // An archive number that doesn't exist is a wrong call, not a state of the file, so nothing is
    // checked of its outputs.
    if (c.state != -1) {
      EXPECT_EQ(std::string(version ? version : ""), c.version) << c.file;
      EXPECT_EQ(signatures, c.signatures) << c.file;
      // The message is empty exactly when the archive could be loaded; a rejected or missing file
      // has to come with a reason.
      EXPECT_EQ(std::string(message ? message : "").empty(), c.state == KV_ARCHIVE_LOADED) << c.file;
    }
    CoreFreeString(version);
    CoreFreeString(date);
    CoreFreeString(message);
  }
  EXPECT_TRUE(std::filesystem::exists(other / "junk.kvb"));  // never deleted
  EXPECT_EQ(VirusCheckerBaseSignatures(), 1u);              // the loaded one untouched
  EXPECT_EQ(EngineText(VirusCheckerBaseVer), "1.0.0");
}
