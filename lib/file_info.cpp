/*
 * Builds the JSON record of a file in two parts, version texts and content facts. Each part has a
 * stream form that does the work and a path form that opens the file and calls it. The content
 * part draws on one TPEScanner, the caller's or one made here, for digests, fuzzy hashes, icon and
 * sections. Pairs go straight into the caller's object as they are found, so a failure midway
 * leaves those already added.
 */
#include "lib/file_info.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "lib/errors.h"
#include "lib/file_stream.h"
#include "lib/md5.h"
#include "lib/os_path.h"
#include "lib/pe_resources.h"
#include "lib/pe_scanner.h"
#include "lib/report_error.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "lib/sys_error.h"

namespace kv {
namespace {

// `digits` is a minimum width, filled with zeros: Hex(0x400000, 8) gives "00400000", while a
// longer value keeps its full length.
std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

TJsonObject FuzzyObject(const TFuzzyHash& h) {
  return MakeJsonObject({"size", std::to_string(h.block), "hash1", h.hash1, "hash2", h.hash2});
}

TJsonObject Md5Object(const TMD5Digest& d, int64_t size) {
  return MakeJsonObject({"hash", MD5ToString(d), "size", std::to_string(size)});
}

}  // namespace

void TFileInfo::CollectFileVersion(TStream& aStream, TJsonObject& JSONObject) {
  TResourceVersionInfo version(aStream);
  if (!version.ResourceExists()) return;
  AddJsonPair(&JSONObject, "prodver", version.ProductVersion());
  AddJsonPair(&JSONObject, "filever", version.FileVersion());
  AddJsonPair(&JSONObject, "name", version.ProductName());
  AddJsonPair(&JSONObject, "company", version.CompanyName());
  const std::u16string joined = version.StringValueW(9) + version.StringValueW(2);
  // The size counts UTF-16 units, but the digest covers the UTF-8 bytes: a lone U+00E9 has size 1
  // and two hashed bytes.
  if (!joined.empty())
    JSONObject.AddObject("nac", Md5Object(MD5OfString(Utf16ToUtf8(joined)), static_cast<int64_t>(joined.size())));
}

void TFileInfo::CollectFileVersion(const std::filesystem::path& AFileName, TJsonObject& JSONObject) {
  // The version part is optional: a file that cannot be opened or parsed adds nothing more here,
  // and the caller goes on without a report.
  try {
    TFileStreamReadOnly stream(AFileName);
    CollectFileVersion(stream, JSONObject);
  } catch (const std::exception&) {
  }
}

void TFileInfo::CollectFileInfo(TStream& aStream, TJsonObject& JSONObject, int32_t aFuzzy_limit,
                                TPEScanner* aPes, bool IncludeFuzzy) {
  TCtx ctx;
  ctx.Options = kCtxDetectBroken;
  ctx.Fuzzy_limit = aFuzzy_limit;
  // Section fuzzy hashes appear in the record only when asked for.
  if (!IncludeFuzzy) ctx.Skip = kSkipSectionFuzzy;
  std::unique_ptr<TPEScanner> own;
  TPEScanner* pes = aPes;
  if (!pes) {
    own = std::make_unique<TPEScanner>(aStream);
    pes = own.get();
  }
  // Zero stands for the default limit in the size checks below, while ctx receives the caller's
  // value unchanged.
  const int32_t limit = aFuzzy_limit ? aFuzzy_limit : kDefaultFuzzyLimit;

  // When the scanner already carries an error, the record gets the digest and perhaps a fuzzy
  // hash, but none of the PE keys.
  if (pes->isError()) {
    const int64_t size = pes->FileSize() ? pes->FileSize() : aStream.Size();
    JSONObject.AddObject("md5", Md5Object(pes->FileMD5(), size));
    const int r = pes->ExecuteResult();
    if (r != 3 && r != -111 && r != -123 && size < limit) JSONObject.AddObject("fuz", FuzzyObject(pes->FileFuzzyHash()));
    return;
  }
  pes->CalcSizeAndMD5File();
  // A scanner that the caller has already executed is not run again, so the options set in ctx
  // have no effect on it.
  if (!pes->Executed()) pes->Execute(&ctx);
  JSONObject.AddObject("md5", Md5Object(pes->FileMD5(), pes->FileSize()));
  AddJsonPair(&JSONObject, "subs", SubsystemName(pes->SubSystem()));
  // The limit itself is excluded: with 524288, a file of 524287 bytes gets a fuzzy hash and one of
  // 524288 does not.
  if (pes->FileSize() < limit) JSONObject.AddObject("fuz", FuzzyObject(pes->FileFuzzyHash()));

  // The error state is asked again because Execute may have run since the first check.
  if (pes->FileType() == ftEXE && !pes->isError()) {
    try {
      pes->CalcIcon();
      if (pes->IconSize() > 0) {
        JSONObject.AddObject("ric", Md5Object(pes->IconMD5(), pes->IconSize()));
        if (pes->IconFuzzyHash().block > 12) JSONObject.AddObject("rfh", FuzzyObject(pes->IconFuzzyHash()));
      }
    } catch (const std::exception& e) {
      // A failing icon costs only its own keys; the rest of the record is still built.
      TReportError::Send(e, "-CollectFileInfo2");
    }
  }

  AddJsonPair(&JSONObject, "pe", pes->IsPEPlus() ? "x64" : "x86");
  if (pes->EntryPoint() != 0) {
    AddJsonPair(&JSONObject, "epsec", std::to_string(pes->RvaSectionNum()));
    AddJsonPair(&JSONObject, "eprva", Hex(pes->VirtualEP(), 8));
    AddJsonPair(&JSONObject, "ibase", Hex(pes->ImageBase(), pes->IsPEPlus() ? 16 : 8));
  }
  const size_t n = std::min<size_t>(64, pes->epsize()) + 1;
  std::string ep;
  for (size_t i = 0; i < n; ++i) ep += Hex(pes->epbuff()[i], 2);
  AddJsonPair(&JSONObject, "ep", ep);

  std::vector<TJsonObject> sections;
  for (const auto& s : pes->ExeSections()) {
    TJsonObject o;
    AddJsonPair(&o, "name", s.sName, true);
    AddJsonPair(&o, "hash", MD5ToString(s.md5), true);
    if (IncludeFuzzy)
      AddJsonPair(&o, "fhash", std::to_string(s.fh.block) + ":" + s.fh.hash1 + "+" + s.fh.hash2, true);
    AddJsonPair(&o, "size", std::to_string(s.ursz), true);
    AddJsonPair(&o, "attr", Hex(s.chr, 8), true);
    sections.push_back(std::move(o));
  }
  JSONObject.AddArray("sec", std::move(sections));
}

void TFileInfo::CollectFileInfo(const std::filesystem::path& AFileName, TJsonObject& JSONObject,
                                int32_t aFuzzy_limit) {
  // Added before the file is opened, so the record carries it even when the open fails.
  AddJsonPair(&JSONObject, "sent", "-1");
  std::unique_ptr<TFileStreamReadOnly> stream;
  try {
    stream = std::make_unique<TFileStreamReadOnly>(AFileName);
  } catch (const std::exception& e) {
    // The stream's constructor sets the last system error before it throws, so it must be read
    // here before another call changes it.
    if (!IsQuietSystemError(GetLastSystemError()))
      TReportError::Send(e, "-CollectFileInfo1:" + PathUtf8(AFileName));
    return;
  }
  CollectFileInfo(*stream, JSONObject, aFuzzy_limit, nullptr, false);
}

std::string TFileInfo::GetFileFullInfoAsJsonString(const std::filesystem::path& aFileName) {
  std::error_code ec;
  if (!std::filesystem::exists(aFileName, ec)) return "{}";
  TJsonObject record;
  CollectFileVersion(aFileName, record);
  CollectFileInfo(aFileName, record, kDefaultFuzzyLimit);
  return record.ToString();
}

}  // namespace kv
