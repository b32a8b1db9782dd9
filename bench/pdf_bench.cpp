// The PDF script scan on a 500 KB document: text objects, binary streams and
// a few script fragments, the kind of file the PDF stage reads whole.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/check/pdf_checker.h"
#include "lib/stream.h"

namespace {

std::vector<uint8_t> MakePdf(size_t size) {
  std::mt19937 rng(26);
  std::string pdf = "%PDF-1.7\n";
  int obj = 1;
  while (pdf.size() < size) {
    pdf += std::to_string(obj++) + " 0 obj\n<< /Type /Page /Contents " + std::to_string(obj) + " 0 R >>\nendobj\n";
    pdf += std::to_string(obj++) + " 0 obj\n<< /Length 4096 /Filter /FlateDecode >>\nstream\n";
    for (int i = 0; i < 4096; ++i) pdf += static_cast<char>(rng());
    pdf += "\nendstream\nendobj\n";
    if (obj % 20 == 0) pdf += "<< /S /JavaScript /JS (app.alert\\(\"page \" + this.pageNum\\);) >>\n";
    pdf += "BT /F1 12 Tf 72 712 Td (The quick brown fox jumps over the lazy dog) Tj ET\n";
  }
  pdf.resize(size);
  return {pdf.begin(), pdf.end()};
}

void BM_PdfCheck(benchmark::State& state) {
  const auto bytes = MakePdf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kv::ByteViewStream stream(bytes);
    kv::TPDFChecker pdf(stream);
    pdf.Run();
    benchmark::DoNotOptimize(pdf.Infected());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PdfCheck)->Arg(100 * 1000)->Arg(500 * 1000)->Unit(benchmark::kMicrosecond);

}  // namespace
