/*
 * Keeps a per-thread error code, translates errno values into the Windows numbering and sorts out
 * the codes that stay unreported.
 */
#include "lib/sys_error.h"

#include <cerrno>

namespace kv {
namespace {
// Every thread starts at 0 and sees its own failures alone.
thread_local int t_last_error = 0;
}

int GetLastSystemError() noexcept { return t_last_error; }
void SetLastSystemError(int code) noexcept { t_last_error = code; }

int SystemErrorFromErrno(int err) noexcept {
  switch (err) {
    case 0: return 0;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case ENAMETOOLONG:
    case EILSEQ: return kErrorInvalidName;
    case EISDIR: return kErrorAccessDenied;
    // Shortages of memory, descriptors or disk space map to codes outside IsQuietSystemError's
    // list.
    case ENOMEM: return 8;
    case EMFILE:
    case ENFILE: return 4;
    case ENOSPC: return 112;
    default: return 31;
  }
}

bool IsQuietSystemError(int code) noexcept {
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorAccessDenied:
    case kErrorSharingViolation:
    case kErrorVirusInfected:
    case kErrorVirusDeleted: return true;
    default: return false;
  }
}

}  // namespace kv
