// "config.dat": the settings file byte for byte, forgiving reads of damaged
// or short files that are then not written over, and settings by name.
#include "app/core/settings_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using kv::TSettingsModel;

namespace {

// The file's forms, written out by hand.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& Str(const std::u16string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.push_back(static_cast<uint8_t>(s.size() >> 8));
    for (char16_t c : s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return *this;
  }
  Bytes& Bool(bool v) { return Str(v ? u"True" : u"False"); }
  Bytes& Int(int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return *this;
  }
};

// A new installation's file.
std::vector<uint8_t> DefaultFile() {
  Bytes f;
  f.Bool(false).Bool(true).Bool(true).Bool(true).Bool(true).Bool(false).Bool(true);  // TerminateIE..WarnOutdated
  f.Int(7).Str(u"English").Bool(false).Str(u"").Str(u"").Bool(false).Str(u"").Str(u"");  // ..Password
  f.Double(0).Str(u"http://update.kelvo-sweeper.example").Bool(true).Bool(true);        // ..NewVersionNotification
  f.Bool(true).Bool(false).Bool(false).Bool(false).Bool(false);                          // SkipLarge..SkipPUA
  return f.b;
}

std::vector<uint8_t> Read(const fs::path& file) {
  const std::string s = kvtest::ReadFile(file);
  return {s.begin(), s.end()};
}

}  // namespace

TEST(Settings, TheFileIsByteForByteTheStreamFormat) {
  TSettingsModel model;
  EXPECT_EQ(model.SaveToStream(), DefaultFile());
  const auto bytes = model.SaveToStream();
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{5, 0, 'F', 0, 'a', 0, 'l', 0, 's', 0, 'e', 0}));

  // Language "Deutsch" and LastChecked 1 January 2015 (day 42005) read back.
  model.Language = "Deutsch";
  model.LastChecked = 42005.0;
  model.Password = "p\xc3\xa4ss";  // UTF-16 in the file
  model.WarnOutdatedDays = -3;
  Bytes expected;
  expected.Bool(false).Bool(true).Bool(true).Bool(true).Bool(true).Bool(false).Bool(true).Int(-3).Str(u"Deutsch");
  expected.Bool(false).Str(u"").Str(u"").Bool(false).Str(u"").Str(u"p\u00e4ss").Double(42005.0);
  expected.Str(u"http://update.kelvo-sweeper.example").Bool(true).Bool(true).Bool(true).Bool(false).Bool(false);
  expected.Bool(false).Bool(false);
  EXPECT_EQ(model.SaveToStream(), expected.b);
  TSettingsModel back;
  EXPECT_TRUE(back.LoadFromStream(expected.b));
  EXPECT_EQ(back.Language, "Deutsch");
  EXPECT_EQ(back.LastChecked, 42005.0);
  EXPECT_EQ(back.Password, "p\xc3\xa4ss");
  EXPECT_EQ(back.WarnOutdatedDays, -3);
}

TEST(Settings, ShortOrDamagedFilesKeepTheDefaultsOfWhatCannotBeRead) {
  TSettingsModel changed;
  changed.TerminateIE = true;
  changed.Language = "Deutsch";
  changed.SkipPUA = true;
  const auto full = changed.SaveToStream();
  // Every cut of the file: what was read is set, the rest keeps its default.
  for (size_t n = 0; n < full.size(); ++n) {
    TSettingsModel m;
    EXPECT_FALSE(m.LoadFromStream(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)))) << n;
    EXPECT_EQ(m.TerminateIE, n >= 10) << n;  // "True" takes 10 bytes
    EXPECT_FALSE(m.SkipPUA) << n;
  }
  // Bytes after the last value: read, but not whole.
  auto longer = full;
  longer.push_back(0);
  TSettingsModel m;
  EXPECT_FALSE(m.LoadFromStream(longer));
  EXPECT_TRUE(m.SkipPUA);
  // A Boolean that is neither name keeps its value and reading goes on; a
  // negative string length stops it.
  Bytes odd;
  odd.Str(u"Maybe").Bool(false);
  TSettingsModel o;
  EXPECT_FALSE(o.LoadFromStream(odd.b));
  EXPECT_FALSE(o.TerminateIE);
  EXPECT_FALSE(o.ReportStatistics);
  TSettingsModel neg;
  EXPECT_FALSE(neg.LoadFromStream({0xff, 0xff, 'x', 0}));
  EXPECT_TRUE(neg.ReportStatistics);
  // "true" in any case is the enumeration's name all the same.
  Bytes lower;
  lower.Str(u"TRUE");
  TSettingsModel l;
  EXPECT_FALSE(l.LoadFromStream(lower.b));  // only the first value is there
  EXPECT_TRUE(l.TerminateIE);
}

TEST(Settings, ADamagedFileIsNotWrittenOverUnlessSomethingChanged) {
  kvtest::TempDir dir;
  const fs::path file = dir / "config.dat";
  {
    kv::SettingsFile settings(file);  // no file: the defaults, written at the end
    EXPECT_EQ(settings.LoadProblem(), "");
  }
  EXPECT_EQ(Read(file), DefaultFile());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the proxy password

  const auto whole = DefaultFile();
  const auto cut = std::vector<uint8_t>(whole.begin(), whole.begin() + 30);
  kvtest::WriteFile(file, std::string(cut.begin(), cut.end()));
  {
    kv::SettingsFile settings(file);
    EXPECT_NE(settings.LoadProblem().find("damaged"), std::string::npos);
  }
  EXPECT_EQ(Read(file), cut);  // left as it was
  {
    kv::SettingsFile settings(file);
    settings.Model().OpenLog = true;
    settings.Changed();
  }
  TSettingsModel back;
  EXPECT_TRUE(back.LoadFromStream(Read(file)));
  EXPECT_TRUE(back.OpenLog);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left
}

TEST(Settings, ByName) {
  TSettingsModel m;
  EXPECT_EQ(TSettingsModel::Names().size(), 24u);
  EXPECT_EQ(TSettingsModel::Names().front(), "TerminateIE");
  EXPECT_EQ(TSettingsModel::Names().back(), "SkipPUA");
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* after;
  };
  const Case cases[] = {
      {"openlog", "on", true, "True"},          {"OpenLog", "FALSE", true, "False"},
      {"OpenLog", "maybe", false, "False"},     {"WarnOutdatedDays", "28", true, "28"},
      {"WarnOutdatedDays", "2x", false, "28"},  {"WarnOutdatedDays", "99999999999", false, "28"},
      {"Language", "Deutsch", true, "Deutsch"}, {"UpdateUrl", "http://mirror.local", true, "http://mirror.local"},
      {"UpdateUrl", "", true, "http://update.kelvo-sweeper.example"},
      {"LastChecked", "42005.5", true, "42005.5"}, {"LastChecked", "inf", false, "42005.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Set(c.name, c.text).empty(), c.ok) << c.name << "=" << c.text;
    EXPECT_EQ(m.Get(c.name), c.after) << c.name << "=" << c.text;
  }
  EXPECT_FALSE(m.Set("NoSuchSetting", "1").empty());
  EXPECT_EQ(m.Get("NoSuchSetting"), std::nullopt);
  EXPECT_FALSE(m.Set("Username", std::string(32768, 'x')).empty());
  // A longer string set directly is cut to what the length field holds.
  m.ProxyServer = std::string(40000, 'p');
  TSettingsModel back;
  EXPECT_TRUE(back.LoadFromStream(m.SaveToStream()));
  EXPECT_EQ(back.ProxyServer.size(), 32767u);
}
