#include <gtest/gtest.h>

#include "engine/db/name_index.h"
#include "lib/errors.h"
#include "lib/stream.h"
#include "tests/support/test_util.h"

using namespace kv;

namespace {

TIndexMask Mask(uint8_t type, uint8_t platform, uint32_t family, uint8_t analyst, uint8_t kind,
                uint16_t reserved = 0, uint16_t sindex = 0) {
  TIndexMask m;
  m.type_b = type;
  m.platform_b = platform;
  m.family = family;
  m.analysts_b = analyst;
  m.detectID_b = kind;
  m.reserved_w0 = reserved;
  m.sindex_w = sindex;
  return m;
}

void LoadIndex(TNameIndexTable& t, const std::string& text) {
  TMemoryStream s(kvtest::Bytes(text));
  t.Load(s);
}

}  // namespace

TEST(NameIndex, BuiltInNames) {
  TNameIndexTable t;
  struct Case {
    TIndexMask mask;
    const char* name;
  } cases[] = {
      {Mask(18, 2, 0, 0, 15), "Trojan.Win32.Gen.bot"},
      {Mask(18, 2, 0, 0, 1, 0, 3), "Trojan.Win32.Gen.bot!s3"},
      {Mask(8, 0, 0, 0, 2, 0x1A2B), "Adware.U.Gen.1A2B.bot!ff"},
      {Mask(8, 0, 0, 0, 3, 0x00FF), "Adware.U.Gen.00FF.bot!fi"},
      {Mask(8, 1, 0, 0, 4, 0x0001, 2), "Adware.WinNT.Gen.0001.bot!fs2"},
      {Mask(16, 3, 0, 0, 12, 42), "Virus.Win64.Gen.bot!ep-42"},
      {Mask(99, 99, 99, 99, 7, 5), "Mal/Fraud!se-5"},
      {Mask(0, 0, 0, 0, 13), "Malware.RPL.Gen.bot"},
      {Mask(1, 2, 0, 0, 8), "PUP.PL.Gen.bot"},
      {Mask(1, 2, 0, 0, 18), "PUP.UID.Gen.bot"},
      {Mask(1, 2, 0, 0, 5), "PUP.Win32.Gen.bot!n"},
      {Mask(1, 2, 0, 0, 6), "PUP.Win32.Gen.bot!i"},
      {Mask(0, 0, 0, 0, 253), "Susp.Signature"},
      {Mask(0, 0, 0, 0, 254), "Broken Executable"},
      {Mask(5, 5, 5, 5, 255), "Target not found"},
      // Unknown platform, type, analyst and family fall back to entry 0.
      {Mask(200, 7, 12345, 77, 15), "Malware.U.Gen.bot"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.MaskToName(c.mask), c.name);
  EXPECT_EQ(t.InitType(), 0);
}

TEST(NameIndex, IncorrectDetectIdNamesTheThreeWords) {
  TNameIndexTable t;
  try {
    t.MaskToName(Mask(18, 0, 0, 0, 19));
    FAIL();
  } catch (const EDBError& e) {
    EXPECT_STREQ(e.what(), "Incorrect DetectID:12000000 00000000 00000013");
  }
  for (int kind : {0, 19, 100, 252}) EXPECT_THROW(t.MaskToName(Mask(1, 0, 0, 0, static_cast<uint8_t>(kind))), EDBError);
}

TEST(NameIndex, LoadedNamesReplaceBuiltInsWhole) {
  TNameIndexTable t;
  LoadIndex(t, R"({"type": {"12000000": "Trojan", "01000000": "PUP"},
                   "analysts": {"00030000": ".jm"},
                   "family": {"00000007": "Zbot"}})");
  EXPECT_EQ(t.InitType(), 1);
  EXPECT_EQ(t.MaskToName(Mask(18, 2, 7, 3, 15)), "Trojan.Win32.Zbot.jm");
  // No type 0, analyst 0 or family 0 any more: the last fallbacks show.
  EXPECT_EQ(t.MaskToName(Mask(3, 2, 8, 0, 15)), "Ut.Win32.Uf.Ua");
  t.Init();
  EXPECT_EQ(t.InitType(), 0);
  EXPECT_EQ(t.MaskToName(Mask(18, 2, 7, 3, 15)), "Trojan.Win32.Gen.jm");
}

TEST(NameIndex, FailingEntries) {
  struct Case {
    const char* text;
    const char* error_pair;  // fErrorMessage after the failure
  } cases[] = {
      {"not json", ""},
      {"[1, 2]", ""},
      {R"({"type": {}, "analysts": {}})", ""},                      // family missing
      {R"({"type": "x", "analysts": {}, "family": {}})", ""},       // not an object
      {R"({"type": {"12000000": "A", "12FFFFFF": "B"}, "analysts": {}, "family": {}})",
       "1/12FFFFFF/B"},                                               // same key after >> 24
      {R"({"type": {}, "analysts": {"00010000": ".a", "00010000": ".b"}, "family": {}})",
       "1/00010000/.b"},                                              // repeated name
      {R"({"type": {}, "analysts": {}, "family": {"zz": "F"}})", "0/zz/F"},  // not hex
  };
  for (const auto& c : cases) {
    TNameIndexTable t;
    EXPECT_THROW(LoadIndex(t, c.text), std::exception) << c.text;
    EXPECT_EQ(t.InitType(), 0) << c.text;
    EXPECT_EQ(t.ErrorMessage(), c.error_pair) << c.text;
  }
}

TEST(NameIndex, APartlyLoadedEntryKeepsWhatWasLoaded) {
  TNameIndexTable t;
  // "type" loads, "analysts" fails on its second pair, "family" is not reached.
  EXPECT_THROW(LoadIndex(t, R"({"type": {"12000000": "Troj"},
                                "analysts": {"00010000": ".a", "00011111": ".b"},
                                "family": {"00000000": "Other"}})"),
               EDBError);
  EXPECT_EQ(t.InitType(), 0);
  // Type replaced, analysts hold the one pair loaded, family still built in.
  EXPECT_EQ(t.MaskToName(Mask(18, 0, 0, 1, 15)), "Troj.U.Gen.a");
  EXPECT_EQ(t.MaskToName(Mask(0, 0, 0, 0, 15)), "Ut.U.Gen.Ua");
}

namespace {

// An "index" entry with `families` family names "F<word>", words 1, 2, ...
// in order, with `tail` appended inside the family object.
std::string ManyFamilies(uint32_t families, const std::string& tail = "") {
  std::string text = R"({"type": {"12000000": "Trojan"}, "analysts": {"00000000": ""}, "family": {)";
  char key[16];
  for (uint32_t w = 1; w <= families; ++w) {
    std::snprintf(key, sizeof key, "%08X", w);
    text += std::string(w > 1 ? ",\n" : "\n") + "\"" + key + "\": \"F" + std::to_string(w) + "\"";
  }
  return text + tail + "}}";
}

std::string FamilyOf(const TNameIndexTable& t, uint32_t word) {
  return t.MaskToName(Mask(18, 0, word, 0, 15));
}

}  // namespace

// Entries of the usual shape are read in one pass straight into the family
// table; anything else (escapes, other values, words out of order, errors)
// goes to the JSON reader. Both give the same names and the same failures.
TEST(NameIndex, EveryShapeOfEntryGivesTheSameNames) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<uint32_t, const char*>> names;  // family word -> detection name
  } cases[] = {
      {"plain", R"({"type": {"12000000": "Trojan"}, "analysts": {"00000000": ""},
                   "family": {"00000000": "Gen", "00000002": "Two", "0000000A": "Ten"}})",
       {{0, "Trojan.U.Gen"}, {2, "Trojan.U.Two"}, {10, "Trojan.U.Ten"}, {5, "Trojan.U.Gen"}}},
      {"words out of order", R"({"type": {"12000000": "Trojan"}, "analysts": {},
                   "family": {"0000000A": "Ten", "00000000": "Gen", "2": "Two"}})",
       {{0, "Trojan.U.Gen.Ua"}, {2, "Trojan.U.Two.Ua"}, {10, "Trojan.U.Ten.Ua"}}},
      {"escapes and other values", R"({"type": {"12000000": "Tro\u006Aan"}, "analysts": {"00000000": "\t"},
                   "family": {"00000001": "A\"B", "00000002": 5, "00000003": null, "00000004": "\u00E9"}})",
       {{1, "Trojan.U.A\"B\t"}, {2, "Trojan.U.5\t"}, {3, "Trojan.U.null\t"}, {4, "Trojan.U.\xC3\xA9\t"}}},
      {"other members, repeated members, no blanks",
       R"({"x":{"a":"b"},"family":{"00000001":"First"},"type":{"12000000":"T"},"family":{"00000001":"Second"},)"
       R"("analysts":{}})",
       {{1, "T.U.First.Ua"}}},
      {"the same with a member of another kind",
       R"({"x":{"a":"b"},"family":{"00000001":"First"},"type":{"12000000":"T"},"family":{"00000001":"Second"},)"
       R"("analysts":{},"y":[1,{"z":2}]})",
       {{1, "T.U.First.Ua"}}},
      {"blanks everywhere", "\r\n { \"type\" :\t{ \"12000000\" : \"T\" } ,\n\"analysts\":{ } , \"family\" : { "
                            "\"1\" : \"One\" } } \n",
       {{1, "T.U.One.Ua"}}},
  };
  for (const auto& c : cases) {
    TNameIndexTable t;
    ASSERT_NO_THROW(LoadIndex(t, c.text)) << c.what;
    EXPECT_EQ(t.InitType(), 1) << c.what;
    for (const auto& [word, name] : c.names) EXPECT_EQ(FamilyOf(t, word), name) << c.what << " word " << word;
  }
}

TEST(NameIndex, AFailingFamilyKeepsThePairsBeforeTheFirstBadOne) {
  struct Case {
    const char* what;
    std::string family;   // the family object's members
    const char* error_pair;
    const char* error;
    std::vector<std::pair<uint32_t, const char*>> names;  // after the failure
  } cases[] = {
      // The repeat of word 1 comes before the bad key: it decides.
      {"repeat, then not hex", R"("00000003": "C", "00000001": "A", "1": "again", "zz": "Z", "00000002": "B")",
       "2/1/again", "duplicate key", {{3, "C"}, {1, "A"}, {2, "Gen"}}},
      {"not hex, then repeat", R"("00000003": "C", "x1": "X", "00000003": "again")", "1/x1/X",
       "not a hexadecimal number", {{3, "C"}, {1, "Gen"}}},
      {"repeat in ascending words", R"("00000001": "A", "00000002": "B", "00000002": "B2", "00000003": "C")",
       "2/00000002/B2", "duplicate key", {{1, "A"}, {2, "B"}, {3, "Gen"}}},
      {"too long to be a word", R"("00000001": "A", "000000002": "B")", "1/000000002/B",
       "not a hexadecimal number", {{1, "A"}, {2, "Gen"}}},
  };
  for (const auto& c : cases) {
    TNameIndexTable t;
    const std::string text = R"({"type": {"12000000": "T"}, "analysts": {"00000000": ""}, "family": {)" +
                             c.family + R"(, "00000000": "Gen"}})";
    try {
      LoadIndex(t, text);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const EDBError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_EQ(t.ErrorMessage(), c.error_pair) << c.what;
    EXPECT_EQ(t.InitType(), 0) << c.what;
    // The family 0 ("Gen") comes after the failure, so an unknown word has no
    // fallback but "Uf"; the pairs before the failure are there.
    for (const auto& [word, family] : c.names) {
      const std::string expected = std::string("T.U.") + (std::string(family) == "Gen" ? "Uf" : family);
      EXPECT_EQ(FamilyOf(t, word), expected) << c.what << " word " << word;
    }
  }
}

TEST(NameIndex, ManyFamiliesEitherWay) {
  // Past the first reading block and the point where the table sizes
  // itself; the second entry turns to the JSON reader at its last pair.
  constexpr uint32_t kFamilies = 60000;
  const std::string plain = ManyFamilies(kFamilies);
  ASSERT_GT(plain.size(), size_t{1} << 20);
  const std::string escaped = ManyFamilies(kFamilies, R"(, "FFFFFFFF": "Last\u0021")");
  for (const std::string* text : {&plain, &escaped}) {
    TNameIndexTable t;
    ASSERT_NO_THROW(LoadIndex(t, *text));
    for (uint32_t w : {1u, 2u, 4095u, 4096u, 4097u, 30000u, kFamilies})
      EXPECT_EQ(FamilyOf(t, w), "Trojan.U.F" + std::to_string(w));
    EXPECT_EQ(FamilyOf(t, kFamilies + 1), "Trojan.U.Uf");
    if (text == &escaped) {
      EXPECT_EQ(FamilyOf(t, 0xFFFFFFFF), "Trojan.U.Last!");
    }
  }
}

TEST(NameIndex, AReloadOfTypesKeepsFamiliesSharedNotCopied) {
  // A failure in "type" leaves the family names of the set before; they are
  // the same object, not a copy.
  TNameIndexTable t;
  LoadIndex(t, ManyFamilies(3));
  const auto before = t.CurrentNames();
  EXPECT_THROW(LoadIndex(t, R"({"type": {"12000000": "A", "12000001": "B"}, "analysts": {}, "family": {}})"),
               EDBError);
  EXPECT_EQ(t.CurrentNames()->Ffamily, before->Ffamily);
  EXPECT_EQ(FamilyOf(t, 2), "A.U.F2");
}
