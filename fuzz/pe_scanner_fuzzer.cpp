// Fuzz target for the PE scanner, its resource walkers and the file
// information record: the input is an image; everything the detection stages
// and the record read from it is exercised.
#include <cstddef>
#include <cstdint>

#include "lib/file_info.h"
#include "lib/pe_resources.h"
#include "lib/pe_scanner.h"
#include "lib/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::ByteViewStream stream({data, size});
  kv::TPEScanner scanner(stream);
  kv::TCtx ctx;
  ctx.Options = kv::kCtxDetectBroken;
  ctx.Fuzzy_limit = 65536;
  try {
    scanner.Execute(&ctx);
    if (!scanner.isError()) {
      scanner.CalcIcon();
      kv::TMD5Digest d{};
      int32_t n = 0;
      scanner.GetMD5NameCompany(d, n);
      scanner.ReadImportList();
      scanner.ReadExportList();
    }
    (void)scanner.GetFirstBytes(16);
    (void)scanner.FileMD5();
  } catch (const std::exception&) {
    // Stream failures propagate to the caller by design; a memory stream has none.
  }
  // The parse a checker asks for when its tables need less: every mix of
  // the skip bits (taken from the last byte), with section heads kept.
  if (size > 0) {
    kv::TPEScanner lean(stream);
    kv::TCtx lean_ctx;
    lean_ctx.Options = kv::kCtxDetectBroken;
    lean_ctx.Fuzzy_limit = 65536;
    lean_ctx.Skip = data[size - 1] & 0x3F;
    try {
      lean.Execute(&lean_ctx);
    } catch (const std::exception&) {
    }
  }
  // The file information record over the same bytes (its own scanner).
  kv::TJsonObject record;
  kv::TFileInfo::CollectFileVersion(stream, record);
  kv::TFileInfo::CollectFileInfo(stream, record, 65536, nullptr, true);
  (void)record.ToString();

  kv::TResourceVersionInfo version(stream);
  for (int i = 1; i <= 12; ++i) (void)version.StringValue(i);
  kv::TResourceIcons icons(stream);
  std::vector<uint8_t> ico;
  icons.WriteIconsToStream(&ico);
  return 0;
}
