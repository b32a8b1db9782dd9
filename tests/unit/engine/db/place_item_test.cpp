// Place rules: every rule kind, registry roots and value names, single and
// per-user folder variables, the malformed-line rule, and the C form the
// place exports hand out.
#include "engine/db/place_item.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/db/database.h"
#include "engine/db/scrambled_zip.h"
#include "lib/errors.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;

namespace {

PlaceFolders Folders() {
  PlaceFolders f;
  f.single = {{"%programfiles%", "c:\\program files"}, {"%windir%", "c:\\windows"}, {"%temp%", "c:\\tmp"}};
  f.single86 = {{"%programfiles%", "c:\\program files (x86)"}};
  f.per_user = {{"AppData", {"c:\\users\\ann\\appdata\\roaming", "", "c:\\users\\bob\\appdata\\roaming"}},
                {"Local AppData", {"c:\\users\\ann\\appdata\\local", "c:\\users\\bob\\appdata\\local"}},
                {"LocalLow", {"c:\\users\\ann\\appdata\\locallow", "c:\\users\\bob\\appdata\\locallow"}},
                {"Startup", {"c:\\s"}}};
  f.system_dir = "c:\\windows\\system32";
  f.windows_dir = "c:\\windows";
  f.system86_dir = "c:\\windows\\syswow64";
  return f;
}

kv::TPlaceItemRec Parse(const std::string& line, const PlaceFolders& f = Folders()) {
  kv::TPlaceItemRec rec;
  TPlaceItem::ParseRule(line, f, rec);
  return rec;
}

}  // namespace

TEST(PlaceItem, RuleKindsFromTheIdentifier) {
  struct Case {
    const char* line;
    TPlaceItemKind kind;
    uint8_t detect_id;
    TPlaceRegItemKind reg_kind;
  } cases[] = {
      {"12000000|HKLM\\Software\\X!V", pikRegistry, 13, prikValue},
      {"12000100|c:\\x.exe", pikFile, 8, prikUndefined},
      {"12000200|c:\\x", pikFolder, 10, prikUndefined},
      {"12000300|HKLM\\Software\\X", pikRegistry, 16, prikKey},
      {"12001000|HKLM\\Software\\X!V", pikRegistry, 14, prikValue},
      {"12001100|c:\\x.exe", pikFile, 9, prikUndefined},
      {"12001200|c:\\x", pikFolder, 11, prikUndefined},
      {"12001300|HKLM\\Software\\X", pikRegistry, 17, prikKey},
      // Another word: a registry rule, the identifier's kind as parsed; no
      // value kind, so it is taken as a key.
      {"1200050000000000000000AB|HKLM\\Software\\X!V", pikRegistry, 0xAB, prikKey},
  };
  for (const auto& c : cases) {
    const auto rec = Parse(c.line);
    EXPECT_EQ(rec.kind, c.kind) << c.line;
    EXPECT_EQ(rec.mask.detectID_b, c.detect_id) << c.line;
    EXPECT_EQ(rec.regItemKind, c.reg_kind) << c.line;
    EXPECT_EQ(rec.mask.type_b, 0x12) << c.line;
  }
}

TEST(PlaceItem, RegistryRootsAndValueNames) {
  struct Case {
    const char* line;
    uint32_t key;
    const char* item;
    const char* value;
    TPlaceRegItemKind reg_kind;
  } cases[] = {
      {"12000000|HKCU\\Software\\Run!Evil", kHKeyCurrentUser, "\\software\\run", "evil", prikValue},
      {"12000000|HKU\\S-1-5-18\\Software!X", kHKeyUsers, "\\s-1-5-18\\software", "x", prikValue},
      {"12000000|HKLM\\A!B!C", kHKeyLocalMachine, "\\a", "b!c", prikValue},  // the first "!" splits
      {"12000000|HKCR\\clsid\\{X}", kHKeyClassesRoot, "\\clsid\\{x}", "", prikKey},  // no "!": a key rule
      {"12000300|HKCU\\Software\\A!B", kHKeyCurrentUser, "\\software\\a!b", "", prikKey},  // key rules keep "!"
      {"12000000|XXXX\\Software!V", 0, "\\software", "v", prikValue},  // an unknown root
      {"  12000000 | HKLM\\Trimmed!V  ", kHKeyLocalMachine, "\\trimmed", "v", prikValue},
  };
  for (const auto& c : cases) {
    const auto rec = Parse(c.line);
    EXPECT_EQ(rec.key, c.key) << c.line;
    EXPECT_EQ(rec.item, c.item) << c.line;
    EXPECT_EQ(rec.reg_value, c.value) << c.line;
    EXPECT_EQ(rec.regItemKind, c.reg_kind) << c.line;
  }
  EXPECT_THROW(Parse("12000000|HKLM"), EConvertError);  // "Empty key"
  EXPECT_THROW(Parse("12000000|hku"), EConvertError);
}

TEST(PlaceItem, FolderVariablesExpand) {
  struct Case {
    const char* place;
    const char* item;
    const char* item86;
    std::vector<std::string> list;
  } cases[] = {
      {"c:\\plain\\x.exe", "c:\\plain\\x.exe", "", {}},
      {"%programfiles%\\evil\\%programfiles%", "c:\\program files\\evil\\c:\\program files",
       "c:\\program files (x86)\\evil\\c:\\program files (x86)", {}},
      {"%windir%\\x.exe", "c:\\windows\\x.exe", "", {}},
      {"%system%\\x.dll", "\\x.dll", "\\x.dll", {}},  // no value on this system: expands to nothing
      {"%WINDIR%\\x.exe", "%WINDIR%\\x.exe", "", {}},  // variables are found case-sensitively
      // Per user: the list walked from its end, empty entries dropped; the
      // first entry is the item.
      {"%appdata%\\evil.exe", "c:\\users\\ann\\appdata\\roaming\\evil.exe", "",
       {"c:\\users\\bob\\appdata\\roaming\\evil.exe"}},
      // Local AppData from Windows 6 on: every LocalLow expansion first.
      {"%localappdata%\\e", "c:\\users\\ann\\appdata\\local\\e", "",
       {"c:\\users\\bob\\appdata\\locallow\\e", "c:\\users\\ann\\appdata\\locallow\\e",
        "c:\\users\\bob\\appdata\\local\\e"}},
      // The first variable in the search order wins: %startup% before %appdata%.
      {"%appdata%\\%startup%", "%appdata%\\c:\\s", "", {}},
      {"%tasks%\\job", "c:\\windows\\system32\\tasks\\job", "c:\\windows\\syswow64\\tasks\\job",
       {"c:\\windows\\tasks\\job"}},
      // A per-user list the system does not have: nothing to expand with.
      {"%favorites%\\x", "%favorites%\\x", "", {}},
  };
  for (const auto& c : cases) {
    const auto rec = Parse(std::string("12000100|") + c.place);
    EXPECT_EQ(rec.item, c.item) << c.place;
    EXPECT_EQ(rec.item86, c.item86) << c.place;
    EXPECT_EQ(rec.ItemList, c.list) << c.place;
  }
  PlaceFolders before6 = Folders();
  before6.windows6 = false;
  EXPECT_EQ(Parse("12000100|%localappdata%\\e", before6).ItemList,
            std::vector<std::string>{"c:\\users\\bob\\appdata\\local\\e"});
}

namespace {

std::vector<uint8_t> PlaceArchive(const std::string& text) {
  return producer::BuildZip({kvtest::TextEntry("pl", text)});
}

}  // namespace

TEST(PlaceItem, EntryLoadsOneRecordPerLineAndToleratesOneBadLine) {
  TkvbDB db;
  db.PL->SetFolders(std::make_shared<const PlaceFolders>(Folders()));
  const auto zip = PlaceArchive("12000100|%appdata%\\a.exe\nshort\n12000000|HKLM\n12000300|HKCU\\Software\\K\n");
  MemorySource source(zip);
  const auto status = db.LoadArchive(ArchiveKind::Addon, source);  // staged, with the live table's folders
  ASSERT_EQ(status.state, ArchiveLoadStatus::kLoaded) << status.message;
  ASSERT_EQ(db.PL->Count(), 4);
  EXPECT_EQ(db.PL->GetItem(0)->item, "c:\\users\\ann\\appdata\\roaming\\a.exe");
  EXPECT_EQ(db.PL->GetItem(1)->item, "");  // a short line: an empty record
  EXPECT_EQ(db.PL->GetItem(3)->item, "\\software\\k");
  EXPECT_EQ(db.PL->GetItem(4), nullptr);

  // The C form points at the same texts.
  const ::TPlaceItemRec* c = db.PL->GetItemC(0);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->item, "c:\\users\\ann\\appdata\\roaming\\a.exe");
  EXPECT_EQ(c->kind, 1);
  EXPECT_EQ(c->item_list_count, 1u);
  EXPECT_STREQ(c->item_list[0], "c:\\users\\bob\\appdata\\roaming\\a.exe");
  EXPECT_EQ(c->mask[8], 8);  // detectID_b: a file rule
  const ::TPlaceItemRec* k = db.PL->GetItemC(3);
  EXPECT_EQ(k->key, kHKeyCurrentUser);
  EXPECT_EQ(k->reg_item_kind, 1);
  EXPECT_EQ(k->item_list, nullptr);

  // A second bad line fails the whole archive.
  const auto bad = PlaceArchive("12000000|HKLM\nnot an identifier|x\n");
  MemorySource bad_source(bad);
  EXPECT_EQ(db.LoadArchive(ArchiveKind::Addon, bad_source).state, ArchiveLoadStatus::kRejected);
  EXPECT_EQ(db.PL->Count(), 0);
}
