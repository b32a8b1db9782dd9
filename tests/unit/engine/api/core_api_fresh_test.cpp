// The engine before any database load, in a process that never loaded one
// (its own executable, so no other test can have run first).
#include <gtest/gtest.h>

#include <string>

#include "engine/api/core.h"
#include "lib/index_mask.h"
#include "lib/str_utils.h"
#include "tests/support/engine_strings.h"

using kvtest::EngineText;
using kvtest::MaskName;

TEST(CoreApi, BeforeAnyLoad) {
  uint8_t digest[16] = {1};
  EXPECT_FALSE(VirusCheckerIsWhite(digest, 10));
  EXPECT_EQ(VirusCheckerGetPlaceBaseAmount(), 0u);
  EXPECT_EQ(VirusCheckerGetPlaceAddonAmount(), 0u);
  EXPECT_EQ(VirusCheckerBaseSignatures(), 0u);
  EXPECT_EQ(VirusCheckerAddonSignatures(), 0u);
  EXPECT_EQ(EngineText(VirusCheckerBaseVer), "");
  EXPECT_EQ(EngineText(VirusCheckerAddonVer), "");
  EXPECT_EQ(EngineText(VirusCheckerBaseDate), "");
  EXPECT_EQ(EngineText(VirusCheckerAddonDate), "");
  EXPECT_EQ(VirusCheckerGetLatestDbVersion(), 0.0);
  kv::TIndexMask m;
  m.type_b = 18;
  m.platform_b = 2;
  m.detectID_b = 15;
  EXPECT_EQ(MaskName(m), "Trojan.Win32.Gen.bot");
  EXPECT_STREQ(CoreLastError(), "");
  char* message = nullptr;
  EXPECT_EQ(DBArchiveStatus(KV_ARCHIVE_MAIN, &message), KV_ARCHIVE_NOT_LOADED);
  EXPECT_STREQ(message, "");
  CoreFreeString(message);
  EXPECT_EQ(DBArchiveStatus(KV_ARCHIVE_ADDON, nullptr), KV_ARCHIVE_NOT_LOADED);
}
