// Archives (option 0x8000): a ZIP, RAR, 7z or CAB archive at the top level
// has its members checked through the pipeline; an archive appended to an
// executable (self-extractors, droppers) is opened where the last section's
// data ends. With option 0x40000 other containers (disk images, tar,
// compressed streams) are opened too; one whose members are clean is then
// checked as the file it is as well, so that a container cannot hide its own
// digest.
#include "engine/check/archive_checker.h"
#include "engine/check/check_job.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {
namespace {

constexpr uint32_t kZipLocalHeader = 0x04034B50;  // "PK" 3 4

}  // namespace

bool TChecker::ArchiveStage(CheckJob& job) {
  if (!job.may_open_archive) return false;
  // Java and Android packages are ZIP files that are checked as files.
  const std::string ext = UpperFileExtension(job.file_name);
  if (job.signature == kZipLocalHeader && (ext == ".JAR" || ext == ".APK")) return false;
  const uint8_t r = TArchiveChecker::CheckArchive({*this, job.stream, job.detect, job.options, job.file_name,
                                                   job.file_mask, job.signature, kArchiveSizeLimit, 0,
                                                   job.on_checked, job.cancel, ContainerBudget()});
  if (r == crNotAnArchive) return false;
  job.result = r;
  TArchiveChecker::TArchiveClass cls;
  const bool other = !TArchiveChecker::ClassOf(job.signature, cls);
  return !other || job.item.Kind != okClean;
}

bool TChecker::AppendedArchiveStage(CheckJob& job) {
  if (!job.may_open_archive || job.scanner->ExeSections().empty()) return false;
  const auto& last = job.scanner->ExeSections().back();
  const int64_t overlay = static_cast<int64_t>(last.raw) + last.rsz;
  if (overlay + 16 >= job.size || UpperFileExtension(job.file_name) == ".DLL") return false;
  uint32_t overlay_signature = 0;
  job.stream.Seek(overlay);
  job.stream.ReadBuffer(&overlay_signature, 4);
  TArchiveChecker::CheckArchive({*this, job.stream, job.detect, job.options, job.file_name, job.file_mask,
                                 overlay_signature, kArchiveSizeLimit, overlay, job.on_checked, job.cancel,
                                 ContainerBudget()});
  return job.item.Kind != okClean;
}

}  // namespace kv
