// The calling thread's last system error, in the Windows numbering that the
// checker's rules and error reports use. On Linux, file operations translate
// errno into it (ENOENT -> 2, ENOTDIR -> 3, EACCES -> 5, ...).
#pragma once

namespace kv {

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorInvalidName = 123;
constexpr int kErrorVirusInfected = 225;
constexpr int kErrorVirusDeleted = 226;

int GetLastSystemError() noexcept;
void SetLastSystemError(int code) noexcept;

// Maps an errno value onto the Windows numbering (unknown values map to 31,
// "a device attached to the system is not functioning", never to a quiet code).
int SystemErrorFromErrno(int err) noexcept;

// Errors that the engine never reports: not found, path not found, access
// denied, sharing violation, and the two anti-virus refusals.
bool IsQuietSystemError(int code) noexcept;

}  // namespace kv
