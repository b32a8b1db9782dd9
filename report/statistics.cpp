/*
 * Manages an identifier for this installation and sends usage data under it. The constructor
 * settles the identifier from two copies, a scrambled zip file and a registry value, and the other
 * methods only read it. From it, the settings and the host's facts come two JSON documents,
 * statistics and system information. SendStatistics posts the first in the background, and the
 * second only if the reply to the first gives "exists" as 0. InformUninstall, by contrast, blocks
 * its caller until it has an outcome.
 */
#include "report/statistics.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/core/program_info.h"
#include "lib/file_stream.h"
#include "lib/file_utils.h"
#include "lib/guid.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "platform/host_info.h"
#include "report/json_report.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string Lower(std::string s) { return LowerAscii(std::move(s)); }

// The language and territory of the system's default locale ("en", "US").
std::pair<std::string, std::string> LocaleParts() {
  std::string lang;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v) {
      lang = v;
      break;
    }
  // "de_AT.UTF-8" is cut to "de_AT" and splits at index 2 into "de" and "AT". The test for "C"
  // comes after the cut, so that "C.UTF-8" counts as no locale too.
  lang = lang.substr(0, lang.find_first_of(".@"));
  const size_t under = lang.find('_');
  if (lang == "C" || lang == "POSIX") return {"", ""};
  return {lang.substr(0, under), under == std::string::npos ? "" : lang.substr(under + 1)};
}

// A code missing from the table is returned as it is, so an unlisted "hu" is reported as "hu".
std::string EnglishName(const std::map<std::string, std::string>& names, const std::string& code) {
  const auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

}  // namespace

// Returns an empty string for every failure it handles; the constructor can't tell a missing file
// from a damaged one and treats both as no identifier.
std::string ReadUidFile(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  std::string bytes;
  try {
    TFileStreamReadOnly in(file);
    const std::vector<uint8_t> raw = in.ReadRest();
    bytes.assign(raw.begin(), raw.end());
  } catch (const std::exception& e) {
    TReportError::Send(e, "-ReadGUIDFromFile");
    return "";
  }
  // Undoes the XOR of WriteUidFile, which is its own inverse. It must run first, as libarchive
  // would not recognise the scrambled bytes as a zip.
  for (char& c : bytes) c = static_cast<char>(c ^ kUidFileXor);
  std::unique_ptr<struct archive, ReadDeleter> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return "";
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    if (!name || std::string(name) != "UID") continue;
    // At most 64 bytes are kept; n is the number really read, and the resize drops the zero
    // padding.
    std::string uid(64, '\0');
    const la_ssize_t n = archive_read_data(a.get(), uid.data(), uid.size());
    if (n < 0) return "";  // a damaged archive: no UID, silently
    uid.resize(static_cast<size_t>(n));
    return uid;
  }
  return "";
}

// The result is an error text, empty on success.
std::string WriteUidFile(const fs::path& file, const std::string& uid) {
  // The memory writer cannot grow its buffer. The 4096 spare bytes are for the headers and
  // directory of the single entry.
  std::vector<char> buffer(4096 + uid.size());
  size_t used = 0;
  std::unique_ptr<struct archive, WriteDeleter> a(archive_write_new());
  archive_write_set_format_zip(a.get());
  archive_write_set_format_option(a.get(), "zip", "compression", "deflate");
  if (archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) return "zip";
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "UID");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(uid.size()));
  archive_write_header(a.get(), e);
  archive_write_data(a.get(), uid.data(), uid.size());
  archive_entry_free(e);
  // Closing writes the zip's central directory, so used is final only from here on.
  archive_write_close(a.get());
  std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  for (uint8_t& b : bytes) b ^= kUidFileXor;
  try {
    fs::create_directories(file.parent_path());
    WriteFileAtomically(file, bytes);
  } catch (const std::exception& ex) {
    TReportError::Send(ex, "-WriteGUIDToFile");
    return ex.what();
  }
  return "";
}

std::string GetUpdateQuery() {
  // The description has blanks and brackets, which a URL cannot carry as
  // they are: they are percent-encoded (the server reads the same text).
  std::string os;
  // Unsigned, because isalnum is undefined for negative values and %02X needs a plain byte: a
  // blank becomes %20 and an opening bracket %28.
  for (unsigned char c : OperatingSystemDescription()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      os.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      os += buf;
    }
  }
  return "?v=" + GetVersionText() + "&p=1&a=64&os=" + os;
}

TStatistic::TStatistic(fs::path uid_file, platform::Registry* registry) : fVSFileName(std::move(uid_file)) {
  using platform::RegRoot;
  constexpr const char* kKey = "Software\\Kelvo\\Sweeper";
  try {
    // Keeps the opened system alive while the borrowed registry pointer is in use.
    std::unique_ptr<platform::InspectedSystem> local;
    if (!registry) {
      local = platform::OpenLocalSystem();
      registry = &local->registry();
    }
    const std::string from_file = ReadUidFile(fVSFileName);
    std::string from_registry;
    const auto key = registry->Available() ? registry->OpenKey(RegRoot::kCurrentUser, kKey) : nullptr;
    if (key) {
      if (const auto value = key->Value("UID")) from_registry = platform::RegValueText(*value);
    }
    // The value goes where the key is; a missing key is not made.
    auto write_registry = [&] {
      // Best effort, as the file: a copy that cannot be written is made
      // again from the other at the next start.
      if (key) (void)registry->SetValue(RegRoot::kCurrentUser, kKey, platform::RegStringValue("UID", fGUID));
    };
    // A lone copy wins and is written to the other place; two equal copies are kept and nothing is
    // written.
    if (from_file.empty() && !from_registry.empty()) {
      fGUID = from_registry;
      (void)WriteUidFile(fVSFileName, fGUID);  // best effort: the registry still holds it
    } else if (!from_file.empty() && from_registry.empty()) {
      fGUID = from_file;
      write_registry();
    } else if (!from_file.empty() && from_file == from_registry) {
      fGUID = from_file;
    } else {
      // Both places are empty or they disagree. Neither copy is preferred, so "A1" in the file and
      // "B2" in the registry both give way to a new identifier.
      std::string g = TGuidEx::NewGuid().ToString();
      // Drops the braces: for "{AB}" with size 4, substr(1, 2) leaves "AB".
      if (!g.empty() && g.front() == '{') g = g.substr(1, g.size() - 2);
      fGUID = UpperAscii(g);
      (void)WriteUidFile(fVSFileName, fGUID);  // best effort: the registry may still keep it
      write_registry();
    }
  } catch (const std::exception& e) {
    // An empty identifier is the mark of failure: GetStatisticsData and GetSystemInfoData then
    // return an empty string.
    fGUID.clear();
    TReportError::Send(e, "-ReadGUID");
  }
}

std::string TStatistic::GetStatisticsData(const TSettingsModel& s, const StatisticsCounts& counts) const {
  if (fGUID.empty()) return "";
  try {
    nlohmann::ordered_json doc;
    doc["uid"] = Lower(fGUID);
    // With reporting switched off, the document holds the uid alone.
    if (s.ReportStatistics) {
      auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
      doc["settings"] = {{"language", s.Language},
                         {"ignore_list", std::to_string(counts.ignore_list)},
                         {"quarantine", std::to_string(counts.quarantine)},
                         {"logs", std::to_string(counts.logs)},
                         {"autorun", flag(counts.autorun)},
                         {"auto_update", flag(s.UpdateAutomatically)},
                         {"use_proxy", flag(s.UseProxyServer)},
                         {"ignore_big", flag(s.SkipLarge)},
                         {"ignore_pua", flag(s.SkipPUA)}};
      // The Security Center's products (none, and nothing written, where
      // the system has no Security Center).
      for (const auto& [kind, member] : {std::pair{"AntiVirusProduct", "antivirus"},
                                         std::pair{"AntiSpywareProduct", "anti_spyware"},
                                         std::pair{"FirewallProduct", "firewall"}}) {
        const auto products = products_ ? products_(kind) : platform::HostSecurityProducts(kind);
        if (!products || products->empty()) continue;
        nlohmann::ordered_json list = nlohmann::ordered_json::object();
        // The product name is the key, so of two products with one name the later one's state
        // stays.
        for (const auto& product : *products) list[product.name] = product.active ? "1" : "0";
        doc[member] = list;
      }
    }
    // dump throws on text that isn't valid UTF-8; the handler below turns that into an empty
    // result.
    return doc.dump();
  } catch (const std::exception& e) {
    TReportError::Send(e, "-getStat");
    return "";
  }
}

std::string TStatistic::GetSystemInfoData() const {
  if (fGUID.empty()) return "";
  static const std::map<std::string, std::string> kLanguages = {
      {"en", "English"}, {"de", "German"},  {"fr", "French"},   {"es", "Spanish"},  {"it", "Italian"},
      {"pt", "Portuguese"}, {"nl", "Dutch"}, {"pl", "Polish"},  {"ru", "Russian"},  {"uk", "Ukrainian"},
      {"cs", "Czech"},   {"sv", "Swedish"}, {"da", "Danish"},   {"fi", "Finnish"},  {"nb", "Norwegian"},
      {"tr", "Turkish"}, {"ja", "Japanese"}, {"zh", "Chinese"}, {"ko", "Korean"},   {"ar", "Arabic"}};
  static const std::map<std::string, std::string> kCountries = {
      {"US", "United States"}, {"GB", "United Kingdom"}, {"DE", "Germany"},   {"AT", "Austria"},
      {"CH", "Switzerland"},   {"FR", "France"},         {"ES", "Spain"},     {"IT", "Italy"},
      {"NL", "Netherlands"},   {"PL", "Poland"},         {"RU", "Russia"},    {"UA", "Ukraine"},
      {"CA", "Canada"},        {"AU", "Australia"},      {"BR", "Brazil"},    {"PT", "Portugal"},
      {"JP", "Japan"},         {"CN", "China"},          {"IN", "India"},     {"SE", "Sweden"}};
  try {
    const auto [language, territory] = LocaleParts();
    // Shifting by 20 bits turns bytes into mebibytes: 8589934592 becomes 8192.
    const uint64_t memory_mb = platform::HostMemoryBytes() >> 20;
    std::string locale = EnglishName(kLanguages, language);
    locale = locale.substr(0, locale.find(' '));
    nlohmann::ordered_json doc = {{"uid", Lower(fGUID)},
                                  {"os", OperatingSystemDescription()},
                                  {"arch", sizeof(void*) == 8 ? "win64" : "win32"},
                                  {"locale", locale},
                                  {"country", EnglishName(kCountries, territory)},
                                  {"location", territory},
                                  {"memory", std::to_string(memory_mb)}};
    return doc.dump();
  } catch (const std::exception& e) {
    TReportError::Send(e, "-getStat");
    return "";
  }
}

// dir needs its trailing slash, as the parts are simply joined. The uid follows with & because
// GetUpdateQuery has already opened the query with a question mark.
std::string TStatistic::UninstallUrl(const std::string& dir) const {
  return dir + "bind/uninstall.php" + GetUpdateQuery() + "&uid=" + Lower(fGUID);
}

bool TStatistic::InformUninstall(const std::string& url, const HttpSettings& http) const {
  HttpSettings settings = http;
  settings.connect_timeout_s = 20;
  settings.stall_timeout_s = 20;
  HttpClient client(settings);
  // Tries up to three times, without a pause. A result that is neither Ok nor carries an error
  // text is tried again and reported only on the third round; an error text ends the loop at once.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string reply;
    const HttpResult r = client.Post(url, "application/x-www-form-urlencoded", "", reply);
    if (r.Ok()) return true;
    if (!r.error.empty()) {
      TReportError::Send(r.error, "-IUninst");
      return false;
    }
    if (attempt == 3) TReportError::Send("-IUninst.timeout (" + r.reason + ":" + std::to_string(r.status) + ")", "");
  }
  return false;
}

void TStatistic::SendStatistics(const std::string& url, const std::string& sysinfo_url, const HttpSettings& http,
                                const TSettingsModel& settings, const StatisticsCounts& counts) const {
  // Both documents are built here, on the caller's thread, so the closure holds finished strings
  // and needs neither this object nor the settings model afterwards.
  std::string data = GetStatisticsData(settings, counts);
  std::replace(data.begin(), data.end(), '\\', '/');
  const std::string sysinfo = GetSystemInfoData();
  RunUpload([=] {
    HttpClient client(http);
    std::string reply;
    if (!client.Post(url, "application/json", data, reply).Ok() || reply.empty()) return;
    // With exceptions off, a malformed reply yields a discarded value, which is no object and so
    // fails the test below.
    const auto answer = nlohmann::json::parse(reply, nullptr, false);
    // contains has to come before the lookup, since operator[] on a const object must not be given
    // a missing key. Both {"exists":"0"} and {"exists":0} lead to the second POST.
    const bool unknown = answer.is_object() && answer.contains("exists") &&
                         (answer["exists"] == "0" || answer["exists"] == 0);
    if (unknown) {
      std::string ignored;
      client.Post(sysinfo_url, "application/json", sysinfo, ignored);
    }
  });
}

}  // namespace kv
