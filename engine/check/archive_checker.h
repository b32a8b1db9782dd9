// TArchiveChecker: opens ZIP, RAR, 7z and CAB archives (also when appended to
// an executable) and runs each selected member through the checker, merging
// the members' detections into the caller's result.
//
// Members are extracted one at a time into memory, also from solid archives
// (the reader decompresses them as one stream, in member order), so at most
// one member's bytes are held at once. A member is never read past the size
// limit, whatever its header declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/check/cancel.h"
#include "engine/check/checker.h"

namespace kv {

class TStream;

// Result of CheckArchive when the signature is not an archive's.
inline constexpr uint8_t crNotAnArchive = 10;

class TArchiveChecker {
 public:
  enum class TArchiveClass { Zip, Rar, SevenZip, Cab };
  struct TFileSignatureArchiveClass {
    uint8_t Bytes[4];
    TArchiveClass ArchiveClass;
  };
  // The signature table, in the order it is searched.
  static const std::vector<TFileSignatureArchiveClass>& Signatures();
  // The reader for the first four bytes (little-endian), or false.
  static bool ClassOf(uint32_t aFileSignature, TArchiveClass& cls);

  // What to open and how: the archive is `stream` from `offset` on (an
  // archive appended to an executable starts past its image); its members
  // are checked by `checker` with `options`, `file_mask` and `on_checked`,
  // up to `item_size_limit` bytes each, and merged into `detect`.
  struct ArchiveRequest {
    TChecker& checker;
    TStream& stream;
    TDetect& detect;
    uint32_t options;
    const std::string& file_name;
    const TChecker::FileMask* file_mask;
    uint32_t signature;  // the archive's first four bytes, little-endian
    int64_t item_size_limit;
    int64_t offset;
    const TChecker::OnChecked& on_checked;
    const CancelToken& cancel;
    // Bytes the container's members (and, for a compressed stream, its
    // decoding) may take in all; past it the container is too large.
    int64_t budget = kContainerBudget;
  };

  // With option 0x40000 ("other containers") a whole file whose signature is
  // none of the table's, and that is not an executable, is offered to every
  // container reader libarchive has (ISO 9660, tar, cpio, ar, XAR, LHA, and
  // the table's formats found by other means) under gzip, bzip2, xz, lzma,
  // zstd, lzip or compress; a single compressed stream is one member.
  //
  // 10 when the signature is not an archive's (nor, with 0x40000, a file
  // that libarchive reads as a container); 0 when the archive was read
  // (detections are merged into the request's detect); 64 when it could not
  // be opened or read whole (members checked before the failure, and what a
  // broken member held, keep their results); 2 when it was read as far as
  // its budget allowed and holds more. An other container that carries a
  // container's signature (a compression's, tar's, ISO 9660's, cpio's, ar's,
  // XAR's) and then does not open or read is damaged (64), not a plain file:
  // the bytes decoded before the break are still checked, and a tar header
  // that does not check out is passed by to the members behind it.
  static uint8_t CheckArchive(const ArchiveRequest& request);

  // The member name of a single compressed stream: the file's own name
  // without its folder and its compression extension ("a.exe.gz" gives
  // "a.exe"; a name without one stays whole).
  static std::string CompressedStreamMemberName(const std::string& file_name);
};

}  // namespace kv
