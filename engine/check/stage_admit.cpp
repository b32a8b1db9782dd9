// Admission: what is known before any table is asked. An object that cannot
// be read, is empty, is over the size cap or was checked already is decided
// here; for the rest the name digest and (for small objects) the content
// digest are taken.
#include "engine/check/check_job.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "lib/sys_error.h"

namespace kv {

bool TChecker::Admit(CheckJob& job) const {
  job.size = job.stream.Size();
  job.item.Size = job.size;
  job.item.FileName = job.file_name;
  job.size32 = static_cast<int32_t>(job.size);
  if (job.size == -1) {
    const int err = GetLastSystemError();
    job.result = (err == kErrorFileNotFound || err == kErrorPathNotFound) ? crNotFound : crError;
    return true;
  }
  if (job.size == 0) {
    job.result = crEmpty;
    return true;
  }
  if ((job.options & kOptSizeCap) && job.size > kSizeCapBytes) {
    job.result = crTooLarge;
    return true;
  }
  job.name_digest = job.file_name.empty() ? MD5OfStream(job.stream) : MD5OfString(LowerAscii(job.file_name));
  if (!(job.options & kOptIgnoreCheckedList) && !isNewFile(job.size32, job.name_digest)) {
    job.result = crAlreadyChecked;
    return true;
  }
  if (job.file_name.empty()) job.content = job.name_digest;
  else if (job.size <= kEagerDigestLimit) job.content = MD5OfStream(job.stream);
  return false;
}

void TChecker::ReadSignature(CheckJob& job) const {
  if (job.size >= 4) {
    job.stream.Seek(0);
    job.stream.ReadBuffer(&job.signature, 4);
  }
  // Archives: named objects up to the archive size limit, top level only
  // (members are checked through this pipeline and not opened again).
  job.may_open_archive = (job.options & kOptArchives) && !job.file_name.empty() &&
                         job.size <= kArchiveSizeLimit && job.detect.ArchiveDepth == 0;
}

}  // namespace kv
