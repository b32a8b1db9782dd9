// Fuzz target for the PDF script scan: the input is scanned as a PDF (with
// "%PDF" put in front when it does not start with it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/check/pdf_checker.h"
#include "lib/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  if (size < 4 || std::memcmp(data, "%PDF", 4) != 0) bytes.assign({'%', 'P', 'D', 'F'});
  bytes.insert(bytes.end(), data, data + size);
  kv::TMemoryStream stream(std::move(bytes));
  kv::TPDFChecker pdf(stream);
  pdf.Run();
  return 0;
}
