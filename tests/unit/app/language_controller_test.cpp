// Language files and the language controller: line ends, encodings, names
// that are not trimmed, first-line-wins, the files that are offered, and
// what the controller answers and applies.
#include "app/core/language_controller.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Records what a TLanguageController hands to its view, so that the controller test can read back
// the names offered, the language applied last and how often one was applied.
struct View : ILanguageView {
  void LanguageLoadList(const std::vector<TLanguage>& list) override {
    names.clear();
    for (const auto& l : list) names.push_back(l.Name);
  }
  void LanguageRefresh(const LanguageEntries& entries) override {
    ++refreshes;
    // Entry "0" holds a language's own name, so this one string tells which language was applied.
    applied = entries.Value("0");
  }
  void LanguageRegisterController(TLanguageController* c) override { controller = c; }
  std::vector<std::string> names;
  std::string applied;
  int refreshes = 0;
  TLanguageController* controller = nullptr;
};

// Puts the byte order mark first, then two bytes for each code unit: "0" (0x0030) becomes 30 00 in
// little-endian order and 00 30 in big-endian. Surrogates go through unchecked, which lets a test
// build malformed text.
std::vector<uint8_t> Utf16(const std::u16string& text, bool little) {
  std::vector<uint8_t> out = little ? std::vector<uint8_t>{0xFF, 0xFE} : std::vector<uint8_t>{0xFE, 0xFF};
  for (char16_t c : text) {
    const uint8_t lo = static_cast<uint8_t>(c & 0xFF), hi = static_cast<uint8_t>(c >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  return out;
}

}  // namespace

TEST(LanguageFile, LinesNamesAndValues) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;  // name -> value ("" missing)
  };
  const std::vector<Case> cases = {
      {"CR LF", "0=English\r\n130=Objects\r\n", {{"0", "English"}, {"130", "Objects"}}},
      {"LF", "0=English\n130=Objects", {{"0", "English"}, {"130", "Objects"}}},
      {"CR alone", "0=English\r130=Objects\r131=Threats", {{"130", "Objects"}, {"131", "Threats"}}},
      {"empty lines between", "\r\n\n0=A\r\r\n130=B\n", {{"0", "A"}, {"130", "B"}}},
      {"a name is not trimmed", "100 =Scanner\n 101=Sub", {{"100", ""}, {"100 ", "Scanner"}, {"101", ""}}},
      {"the first line of a number counts", "130=First\n130=Second", {{"130", "First"}}},
      {"names ignore letter case", "Abc=1\nABC=2", {{"abc", "1"}}},
      {"a line without = is ignored", "no equals\n130=x", {{"no equals", ""}, {"130", "x"}}},
      {"the value keeps later = and |", "130=a=b|c", {{"130", "a=b|c"}}},
      {"an empty value", "130=", {{"130", ""}}},
  };
  for (const Case& c : cases) {
    const LanguageEntries entries = ParseLanguageText(c.text);
    for (const auto& [name, value] : c.expected) EXPECT_EQ(entries.Value(name), value) << c.what << ": " << name;
  }
  // Value shows only which line won; the count shows that the second one was not stored as well.
  EXPECT_EQ(ParseLanguageText("130=First\n130=Second").Count(), 1u);
  // Value answers "" for a missing entry and for an empty one alike, so only Has can tell them
  // apart.
  EXPECT_TRUE(ParseLanguageText("130=").Has("130"));

  // A megabyte in one line is a text like any other.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(ParseLanguageText("0=Big\n130=" + big + "\n131=after").Item(130).size(), big.size());
  // The entry behind the long line shows that parsing goes on at the right place after it.
  EXPECT_EQ(ParseLanguageText("0=Big\n130=" + big + "\n131=after").Item(131), "after");
}

TEST(LanguageFile, EncodingsAndSplitting) {
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "0" would become part of \xBF.
  EXPECT_EQ(DecodeLanguageBytes(kvtest::Bytes("\xEF\xBB\xBF" "0=Deutsch")), "0=Deutsch");
  EXPECT_EQ(DecodeLanguageBytes(Utf16(u"0=Fran\u00E7ais\r\n130=\u00DC", true)), "0=Fran\xC3\xA7" "ais\r\n130=\xC3\x9C");
  EXPECT_EQ(DecodeLanguageBytes(Utf16(u"0=\u0420\u0443\u0441", false)), "0=\xD0\xA0\xD1\x83\xD1\x81");
  EXPECT_EQ(DecodeLanguageBytes(Utf16(std::u16string(u"0=") + char16_t(0xD800), true)), "0=\xEF\xBF\xBD");
  // An odd last byte of UTF-16 is dropped; no BOM: the bytes as they are.
  std::vector<uint8_t> odd = Utf16(u"0=A", true);
  // The mark and three characters make 8 bytes; this ninth one is half a code unit.
  odd.push_back('x');
  EXPECT_EQ(DecodeLanguageBytes(odd), "0=A");
  EXPECT_EQ(DecodeLanguageBytes(kvtest::Bytes("0=Caf\xC3\xA9")), "0=Caf\xC3\xA9");
  EXPECT_EQ(DecodeLanguageBytes({}), "");

  EXPECT_EQ(SplitLanguageText("Objects scanned|Number of objects examined"),
            std::make_pair(std::string("Objects scanned"), std::string("Number of objects examined")));
  EXPECT_EQ(SplitLanguageText("Update|a|b"), std::make_pair(std::string("Update"), std::string("a|b")));
  EXPECT_EQ(SplitLanguageText("Plain"), std::make_pair(std::string("Plain"), std::string()));
}

TEST(LanguageFolders, WhichFilesAreOffered) {
  kvtest::TempDir dir;
  const fs::path bundled = dir / "bundled", updated = dir / "updated";
  fs::create_directories(bundled);
  fs::create_directories(updated);
  kvtest::WriteFile(bundled / "english.lng", "0=English\n130=Objects scanned\n");
  kvtest::WriteFile(bundled / "german.lng", "0=Deutsch\n130=Alt\n");
  kvtest::WriteFile(updated / "german.lng", "0=Deutsch\n130=Neu\n");  // the updater's copy wins
  kvtest::WriteFile(bundled / "french.LNG", "0=Fran\xC3\xA7" "ais\n");  // extension compared exactly
  kvtest::WriteFile(bundled / "nameless.lng", "130=x\n");                // no entry 0
  kvtest::WriteFile(bundled / "emptyname.lng", "0=\n130=x\n");
  kvtest::WriteFile(bundled / "notes.txt", "0=Notes\n");
  // The extension fits, but a folder must not be offered as a language.
  fs::create_directories(bundled / "folder.lng");
  // Joins two cases in one file: UTF-16 must be decoded before the lone CR can split its lines.
  std::vector<uint8_t> utf16 = Utf16(u"0=Espa\u00F1ol\r130=Objetos", true);
  kvtest::WriteFile(bundled / "spanish.lng", std::string(utf16.begin(), utf16.end()));

  // A folder that does not exist adds nothing and does not stop the others from being read.
  const auto list = LoadLanguages({bundled, updated, dir / "missing"});
  std::vector<std::string> names;
  for (const auto& l : list) names.push_back(l.Name);
  // The order is that of the file names (english, german, spanish); by language name Deutsch would
  // come first.
  EXPECT_EQ(names, (std::vector<std::string>{"English", "Deutsch", "Espa\xC3\xB1ol"}));
  EXPECT_EQ(list[1].Entries.Item(130), "Neu");
  // File names the copy the entries came from, here the one in the later folder.
  EXPECT_EQ(list[1].File, updated / "german.lng");
  EXPECT_EQ(list[2].Entries.Item(130), "Objetos");
}

TEST(LanguageController, ChoosingAndAsking) {
  kvtest::TempDir dir;
  {
    // No languages at all: every text is a placeholder, nothing applies.
    View view;
    TLanguageController c(&view, {dir / "none"});
    // The constructor alone registers the controller and loads the list; the test makes no other
    // call before these checks.
    EXPECT_EQ(view.controller, &c);
    EXPECT_TRUE(view.names.empty());
    EXPECT_EQ(c.GetItem(130), "<ITEM130>");
    c.SetLanguage("English");
    EXPECT_EQ(view.refreshes, 0);
    EXPECT_EQ(c.CurrentName(), "");
  }
  kvtest::WriteFile(dir / "a.lng", "0=English\n130=Objects scanned\n");
  kvtest::WriteFile(dir / "b.lng", "0=Deutsch\n130=Gepr\xC3\xBC" "fte Objekte\n");
  kvtest::WriteFile(dir / "c.lng", "0=deutsch\n130=Zweite\n");  // the same name: the first file applies
  View view;
  TLanguageController c(&view, {dir.path()});
  // Both spellings are listed, although a choice by name can reach only the first of them.
  EXPECT_EQ(view.names, (std::vector<std::string>{"English", "Deutsch", "deutsch"}));
  EXPECT_EQ(c.GetItem(130), "Objects scanned");  // the first is current before any choice
  // With a language loaded a missing entry is empty; the <ITEM...> placeholder above came from
  // having no language.
  EXPECT_EQ(c.GetItem(999), "");
  // Matches b.lng regardless of case, and the view gets the file's own spelling. Had c.lng been
  // taken, item 130 would be "Zweite".
  c.SetLanguage("DEUTSCH");
  EXPECT_EQ(view.applied, "Deutsch");
  EXPECT_EQ(c.GetItem(130), "Gepr\xC3\xBC" "fte Objekte");
  // An unknown name keeps the current language and applies it again.
  c.SetLanguage("Klingon");
  // One refresh for each SetLanguage call, so constructing the controller caused none.
  EXPECT_EQ(view.refreshes, 2);
  EXPECT_EQ(view.applied, "Deutsch");
  EXPECT_EQ(c.CurrentName(), "Deutsch");
  // A reload keeps the choice when the language is still there.
  kvtest::WriteFile(dir / "b.lng", "0=Deutsch\n130=Neu\n");
  c.Reload();
  // "Neu" shows both that the file was read again and that the choice held: falling back to the
  // first language would give "Objects scanned".
  EXPECT_EQ(c.GetItem(130), "Neu");
}
