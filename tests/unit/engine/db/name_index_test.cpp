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
