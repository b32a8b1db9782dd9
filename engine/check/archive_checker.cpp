#include "engine/check/archive_checker.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/db/archive_source.h"
#include "lib/errors.h"
#include "lib/stream.h"
#include "lib/str_utils.h"

namespace kv {
namespace {

constexpr size_t kMemberBlock = 64 * 1024;

// The stream from `base` on as an archive's bytes, so that an archive
// appended to an executable is read in place.
class StreamByteSource final : public ArchiveByteSource {
 public:
  StreamByteSource(TStream& stream, int64_t base) : stream_(stream), base_(base) {}
  uint64_t Size() const override { return static_cast<uint64_t>(std::max<int64_t>(stream_.Size() - base_, 0)); }
  size_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
    stream_.Seek(base_ + static_cast<int64_t>(offset));
    return stream_.ReadFully(buffer, count);
  }

 private:
  TStream& stream_;
  int64_t base_;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

void SupportFormat(struct archive* a, TArchiveChecker::TArchiveClass cls) {
  switch (cls) {
    // Both ZIP readers: the one by central directory, and the one by local
    // headers, which also takes an archive with no members.
    case TArchiveChecker::TArchiveClass::Zip: archive_read_support_format_zip(a); break;
    case TArchiveChecker::TArchiveClass::Rar:
      archive_read_support_format_rar(a);
      archive_read_support_format_rar5(a);
      break;
    case TArchiveChecker::TArchiveClass::SevenZip: archive_read_support_format_7zip(a); break;
    case TArchiveChecker::TArchiveClass::Cab: archive_read_support_format_cab(a); break;
  }
}


// The member's bytes, at most `limit` of them; false when it holds more.
bool ReadMember(struct archive* a, int64_t declared, int64_t limit, std::vector<uint8_t>& bytes) {
  bytes.clear();
  bytes.reserve(static_cast<size_t>(std::clamp<int64_t>(declared, 0, 1 << 20)));
  uint8_t block[kMemberBlock];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, block, sizeof block);
    if (n == 0) return true;
    if (n < 0) throw EReadError(std::string("archive member: ") + (archive_error_string(a) ? archive_error_string(a) : "read error"));
    if (static_cast<int64_t>(bytes.size()) + n > limit) return false;  // the header understated the size
    bytes.insert(bytes.end(), block, block + n);
  }
}

}  // namespace

const std::vector<TArchiveChecker::TFileSignatureArchiveClass>& TArchiveChecker::Signatures() {
  static const std::vector<TFileSignatureArchiveClass> table = {
      {{0x50, 0x4B, 0x05, 0x06}, TArchiveClass::Zip},      {{0x50, 0x4B, 0x03, 0x04}, TArchiveClass::Zip},
      {{0x50, 0x4B, 0x4C, 0x49}, TArchiveClass::Zip},      {{0x50, 0x4B, 0x53, 0x70}, TArchiveClass::Zip},
      {{0x57, 0x69, 0x6E, 0x5A}, TArchiveClass::Zip},      {{0x52, 0x61, 0x72, 0x21}, TArchiveClass::Rar},
      {{0x37, 0x7A, 0xBC, 0xAF}, TArchiveClass::SevenZip}, {{0x49, 0x53, 0x63, 0x28}, TArchiveClass::Cab},
      {{0x4D, 0x53, 0x43, 0x46}, TArchiveClass::Cab},
  };
  return table;
}

bool TArchiveChecker::ClassOf(uint32_t aFileSignature, TArchiveClass& cls) {
  const uint8_t b[4] = {static_cast<uint8_t>(aFileSignature), static_cast<uint8_t>(aFileSignature >> 8),
                        static_cast<uint8_t>(aFileSignature >> 16), static_cast<uint8_t>(aFileSignature >> 24)};
  for (const auto& s : Signatures())
    if (std::memcmp(s.Bytes, b, 4) == 0) {
      cls = s.ArchiveClass;
      return true;
    }
  return false;
}

uint8_t TArchiveChecker::CheckArchive(TChecker& checker, TStream& aStream, TDetect& aDetect, uint32_t aOptions,
                                      const std::string& AFileName, const TChecker::FileMask* aFileMask,
                                      uint32_t aFileSignature, int64_t aItemSizeLimit, int64_t aOffset,
                                      const TChecker::OnChecked& aOnChecked, const TCancelToken& cancel) {
  TArchiveClass cls;
  if (!ClassOf(aFileSignature, cls)) return crNotAnArchive;

  StreamByteSource source(aStream, aOffset > 0 && aOffset < aStream.Size() ? aOffset : 0);
  ArchiveSourceBinding binding(source);
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return crError;
  SupportFormat(a.get(), cls);
  binding.Attach(a.get());
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return crError;

  int64_t limit = aItemSizeLimit;
  if (aOptions & kOptSizeCap) limit = std::min(limit, kSizeCapBytes);
  const bool filtered = aFileMask && !aFileMask->empty();
  std::vector<uint8_t> bytes;
  try {
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return crError;  // damaged: what was checked keeps its results
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;
      if (cancel.Cancelled()) break;
      const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
      if (declared > limit) continue;
      const char* utf8 = archive_entry_pathname_utf8(entry);
      const char* raw = archive_entry_pathname(entry);
      const std::string path = utf8 ? utf8 : raw ? raw : "";
      if (filtered &&
          std::find(aFileMask->begin(), aFileMask->end(), UpperFileExtension(path)) == aFileMask->end())
        continue;
      if (!ReadMember(a.get(), declared, limit, bytes)) continue;

      auto member = std::make_unique<TDetect>();
      member->ArchiveDepth = static_cast<uint16_t>(aDetect.ArchiveDepth + 1);
      const std::string name = AFileName + "\\" + path;
      member->Item0().FileName = name;
      {
        TMemoryStream stream(std::move(bytes));
        bytes = {};
        checker.Check(stream, *member, aOptions, aFileMask, aOnChecked, name, cancel);
      }  // the member's bytes are released here
      if (member->Item0()._Kind != okClean) {
        member->Item0().Archived = true;
        aDetect.Add(std::move(member));
      }
    }
  } catch (const std::exception&) {
    return crError;
  }
  return crChecked;
}

}  // namespace kv
