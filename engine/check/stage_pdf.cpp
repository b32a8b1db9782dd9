// PDF documents (option 0x80): their script fragments decide. The checker
// reads the object's own bytes, so a PDF inside an archive is scanned too.
#include "engine/check/check_job.h"
#include "engine/check/pdf_checker.h"

namespace kv {
namespace {

constexpr uint32_t kPdfSignature = 0x46445025;  // "%PDF"

}  // namespace

bool TChecker::PDFStage(CheckJob& job) const {
  if (!(job.options & kOptPDF) || job.file_name.empty() || job.signature != kPdfSignature) return false;
  if (job.size <= kPdfSizeLimit) {
    TPDFChecker pdf(job.stream);
    pdf.Run();
    if (pdf.Infected()) {
      job.item.ThreatName = "PDF.Exploit.JS";
      job.item.Kind = okThreat;
    }
  }
  return true;
}

}  // namespace kv
