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

  // 10 when the signature is not an archive's; 0 when the archive was read
  // (detections are merged into aDetect); 64 when it could not be opened or
  // read (members checked before the failure keep their results).
  static uint8_t CheckArchive(TChecker& checker, TStream& aStream, TDetect& aDetect, uint32_t aOptions,
                              const std::string& AFileName, const TChecker::FileMask* aFileMask,
                              uint32_t aFileSignature, int64_t aItemSizeLimit, int64_t aOffset,
                              const TChecker::OnChecked& aOnChecked, const TCancelToken& cancel);
};

}  // namespace kv
