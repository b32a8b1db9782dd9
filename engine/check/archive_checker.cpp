#include "engine/check/archive_checker.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/check/stream_decoder.h"
#include "engine/db/archive_source.h"
#include "lib/errors.h"
#include "lib/stream.h"
#include "lib/str_utils.h"

namespace kv {
namespace {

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

using FilterSupport = int (*)(struct archive*);

// The compression filters an other container may come in, as far as this
// libarchive decodes them itself: a filter it would hand to an outside
// program (its answer is then a warning) is never used on hostile bytes.
const std::vector<FilterSupport>& BuiltInFilters() {
  static const std::vector<FilterSupport> filters = [] {
    const FilterSupport all[] = {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                                 archive_read_support_filter_xz,   archive_read_support_filter_lzma,
                                 archive_read_support_filter_zstd, archive_read_support_filter_lzip,
                                 archive_read_support_filter_compress};
    std::vector<FilterSupport> usable;
    for (FilterSupport f : all) {
      std::unique_ptr<struct archive, ArchiveDeleter> probe(archive_read_new());
      if (probe && f(probe.get()) == ARCHIVE_OK) usable.push_back(f);
    }
    return usable;
  }();
  return filters;
}

// Every container format libarchive reads that is not a text listing
// (mtree) or a web archive (warc), and the raw reader, which takes a single
// compressed stream as one member. The raw reader also bids on any plain
// file; CheckArchive turns that case away.
void SupportOtherContainers(struct archive* a) {
  for (FilterSupport f : BuiltInFilters()) f(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_ar(a);
  archive_read_support_format_xar(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_raw(a);
}

constexpr uint16_t kExecutableSignature = 0x5A4D;  // "MZ"

// Decoded bytes handed to the archive library in blocks of this size.
constexpr size_t kDecodedBlock = 64 * 1024;

// How far into a container its signature may lie: tar's magic is at 257,
// ISO 9660's at 32769.
constexpr size_t kTarMagicAt = 257;
constexpr int64_t kIso9660MagicAt = 32769;

bool At(const std::vector<uint8_t>& head, size_t at, const char* magic, size_t n) {
  return head.size() >= at + n && std::memcmp(head.data() + at, magic, n) == 0;
}

bool HasTarMagic(const std::vector<uint8_t>& head) { return At(head, kTarMagicAt, "ustar", 5); }

// Signatures that only containers carry (at least five fixed bytes): a
// file that has one and then does not read is a damaged container, not a
// plain file. Formats whose magic is shorter (binary cpio's two bytes, LHA)
// are only taken as containers when they read.
bool HasContainerSignature(const std::vector<uint8_t>& head) {
  return HasTarMagic(head) || At(head, 0, "070701", 6) || At(head, 0, "070702", 6) || At(head, 0, "070707", 6) ||
         At(head, 0, "!<arch>\n", 8) || At(head, 0, "xar!", 4);
}

// The decoded bytes of a single compressed stream as the archive library's
// input. Where the stream breaks off, or the container's budget runs out,
// the library is given a clean end: told of an error instead, it would
// drop what it had read ahead of the break. Both are remembered here.
struct DecodedInput {
  DecodedInput(StreamDecoder& d, int64_t b) : decoder(d), budget(b) {}
  StreamDecoder& decoder;
  int64_t budget;
  std::vector<uint8_t> block = std::vector<uint8_t>(kDecodedBlock);
  size_t pending = 0;  // bytes at the front of block not yet handed over
  bool over_budget = false;
  std::exception_ptr failure;

  // The first `n` decoded bytes (fewer when the stream is shorter); they
  // are handed over first.
  std::vector<uint8_t> Head(size_t n) {
    while (pending < n) {
      const size_t got = decoder.Read(block.data() + pending, n - pending);
      if (got == 0) break;
      pending += got;
    }
    return {block.begin(), block.begin() + static_cast<std::ptrdiff_t>(pending)};
  }
};

la_ssize_t DecodedRead(struct archive* a, void* data, const void** buffer) {
  auto* in = static_cast<DecodedInput*>(data);
  *buffer = in->block.data();
  try {
    if (in->pending) {
      const size_t n = in->pending;
      in->pending = 0;
      return static_cast<la_ssize_t>(n);
    }
    const int64_t left = in->budget - static_cast<int64_t>(in->decoder.Decoded());
    if (left <= 0) {
      in->over_budget = true;
      return 0;
    }
    return static_cast<la_ssize_t>(
        in->decoder.Read(in->block.data(), static_cast<size_t>(std::min<int64_t>(left, kDecodedBlock))));
  } catch (const std::bad_alloc&) {
    in->failure = std::current_exception();
    archive_set_error(a, ENOMEM, "out of memory");
  } catch (const std::exception& e) {
    in->failure = std::current_exception();
    archive_set_error(a, EIO, "%s", e.what());
  }
  return -1;
}

enum class MemberRead { Whole, TooLarge, Broken };

// The member's bytes, at most `limit` of them. TooLarge when it holds more
// (reading stops at the first block past the limit); Broken when the data
// ended in an error (truncated, a size or checksum that does not agree):
// `bytes` then holds what was read before it. `spent` grows by the bytes
// the member took to read, holes and the block past the limit included.
MemberRead ReadMember(struct archive* a, int64_t declared, bool sparse, int64_t limit, std::vector<uint8_t>& bytes,
                      int64_t& spent) {
  bytes.clear();
  bytes.reserve(static_cast<size_t>(std::clamp<int64_t>(declared, 0, 1 << 20)));
  // Block by block rather than archive_read_data(): a block that arrives
  // with a warning (the data disagrees with the header's size) still
  // carries its bytes, and they are the member's content.
  for (;;) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &n, &offset);
    if (r == ARCHIVE_EOF) {
      // A sparse member's size is its content's: a hole at its end is
      // content too (zeros), though no block says so.
      const int64_t have = static_cast<int64_t>(bytes.size());
      if (sparse && declared > have) {
        if (declared > limit) {
          spent += limit + 1 - have;
          return MemberRead::TooLarge;
        }
        spent += declared - have;
        bytes.resize(static_cast<size_t>(declared));
      }
      return MemberRead::Whole;
    }
    if (r < ARCHIVE_WARN) return MemberRead::Broken;
    // A block may start past the end so far (a hole): the gap reads as zeros.
    const int64_t start = std::max<int64_t>(offset, static_cast<int64_t>(bytes.size()));
    const int64_t end = start + static_cast<int64_t>(n);
    if (end > limit) {
      spent += std::min(end, limit + 1) - static_cast<int64_t>(bytes.size());
      return MemberRead::TooLarge;
    }
    spent += end - static_cast<int64_t>(bytes.size());
    bytes.resize(static_cast<size_t>(start));
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + n);
    if (r == ARCHIVE_WARN) return MemberRead::Broken;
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

std::string TArchiveChecker::CompressedStreamMemberName(const std::string& file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  static constexpr const char* kCompressionExtensions[] = {".GZ",   ".GZIP", ".BZ2", ".BZ", ".XZ", ".LZMA",
                                                           ".ZST", ".ZSTD", ".LZ",  ".Z"};
  const std::string ext = UpperFileExtension(base);
  for (const char* e : kCompressionExtensions)
    if (ext == e && base.size() > ext.size()) return base.substr(0, base.size() - ext.size());
  return base;
}

uint8_t TArchiveChecker::CheckArchive(const ArchiveRequest& request) {
  TStream& aStream = request.stream;
  TDetect& aDetect = request.detect;
  const uint32_t aOptions = request.options;
  const std::string& AFileName = request.file_name;
  const TChecker::FileMask* aFileMask = request.file_mask;
  const int64_t aOffset = request.offset;
  TArchiveClass cls;
  bool other = false;
  if (!ClassOf(request.signature, cls)) {
    // Other containers: a whole file (never an executable's appended data,
    // nor an executable, which its own stages and the appended-archive
    // stage read) in any format libarchive knows.
    other = (aOptions & kOptOtherContainers) && aOffset == 0 &&
            static_cast<uint16_t>(request.signature) != kExecutableSignature;
    if (!other) return crNotAnArchive;
  }

  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return crError;
  StreamByteSource source(aStream, aOffset > 0 && aOffset < aStream.Size() ? aOffset : 0);
  ArchiveSourceBinding binding(source);
  std::unique_ptr<StreamDecoder> decoder;
  std::unique_ptr<DecodedInput> decoded;
  // A container whose signature is there, and that then does not open or
  // read, is damaged; bytes without one that do not read are no container.
  bool signed_container = !other;
  try {
    if (!other) {
      SupportFormat(a.get(), cls);
      binding.Attach(a.get());
    } else {
      std::vector<uint8_t> head(kTarMagicAt + 8);
      aStream.Seek(0);
      head.resize(aStream.ReadFully(head.data(), head.size()));
      const Compression compression = CompressionOf(head);
      SupportOtherContainers(a.get());
      if (compression != Compression::kNone) {
        // A single compressed stream is decoded here, so that one that breaks
        // off still gives what it held (the library's own filters then read
        // only what is inside: a tar, a cpio, or one plain member).
        aStream.Seek(0);
        decoder = StreamDecoder::Make(compression, aStream);
        decoded = std::make_unique<DecodedInput>(*decoder, request.budget);
        head = decoded->Head(kTarMagicAt + 8);
        signed_container = true;
        archive_read_set_callback_data(a.get(), decoded.get());
        archive_read_set_read_callback(a.get(), DecodedRead);
      } else {
        if (aStream.Size() > kIso9660MagicAt + 5) {
          char iso[5];
          aStream.Seek(kIso9660MagicAt);
          signed_container = aStream.ReadFully(iso, 5) == 5 && std::memcmp(iso, "CD001", 5) == 0;
        }
        binding.Attach(a.get());
      }
      signed_container = signed_container || HasContainerSignature(head);
      // A tar is read as one even when its first header does not check out
      // (the reader then skips to the next header it can read), so that one
      // bad header cannot hide the members behind it.
      if (HasTarMagic(head)) archive_read_set_format(a.get(), ARCHIVE_FORMAT_TAR);
    }
  } catch (const std::exception&) {
    return crError;  // the stream could not be read, or no memory for a decoder
  }
  // The end of a damaged or oversized container, for the caller: members
  // checked before keep their results.
  auto ending = [&](bool damaged, bool too_large) -> uint8_t {
    if (decoded && decoded->failure) std::rethrow_exception(decoded->failure);
    if (decoder && decoder->Broken()) damaged = true;
    if (decoded && decoded->over_budget) too_large = true;
    return damaged ? crError : too_large ? crTooLarge : crChecked;
  };
  // The open reads the start of the data and picks filter and format. For
  // an other container a failed open means the bytes are not one: the
  // pipeline goes on with the file as it is. So does a plain file that only
  // the raw reader took, or whose first header does not read while no
  // container signature or compression was found.
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    if (!signed_container) return crNotAnArchive;
    try {
      return ending(true, false);
    } catch (const std::exception&) {
      return crError;
    }
  }
  const bool compressed = other && (decoder || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE);

  int64_t limit = request.item_size_limit;
  if (aOptions & kOptSizeCap) limit = std::min(limit, kSizeCapBytes);
  const bool filtered = aFileMask && !aFileMask->empty();
  std::vector<uint8_t> bytes;
  bool damaged = false;
  bool too_large = false;
  bool first = true;
  int64_t spent = 0;  // bytes of members read, against the budget
  int64_t retry_at = -1;
  // Once a compressed stream was cut at the budget, what breaks after is
  // that cut, not damage.
  auto broke = [&] {
    if (decoded && decoded->over_budget) too_large = true;
    else damaged = true;
  };
  try {
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r == ARCHIVE_RETRY) {
        // A header that does not read (a tar header whose checksum is
        // wrong): the reader has passed it by and goes on with the next.
        broke();
        const int64_t at = archive_filter_bytes(a.get(), 0);
        if (at <= retry_at) break;
        retry_at = at;
        continue;
      }
      if (r < ARCHIVE_WARN) {
        if (first && other && !compressed && !signed_container) return crNotAnArchive;
        broke();  // what was checked keeps its results
        break;
      }
      const bool raw = other && archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
      if (first && raw && !compressed) {
        if (!signed_container) return crNotAnArchive;
        damaged = true;  // a container's signature, but no reader took it
        break;
      }
      first = false;
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;
      if (request.cancel.Cancelled()) break;
      // The declared size is a hint for the buffer, never a verdict: a
      // header may claim gigabytes for a member of a few bytes. What is
      // actually read decides (ReadMember stops one block past the limit).
      const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
      const char* utf8 = archive_entry_pathname_utf8(entry);
      const char* raw_name = archive_entry_pathname(entry);
      // A single compressed stream has no member names ("data" to the raw
      // reader): its one member is named after the file.
      const std::string path = raw ? CompressedStreamMemberName(AFileName) : utf8 ? utf8 : raw_name ? raw_name : "";
      if (filtered &&
          std::find(aFileMask->begin(), aFileMask->end(), UpperFileExtension(path)) == aFileMask->end())
        continue;
      // The container's budget: members read past it make the container
      // too large, so that a few bytes of sparse or repeated members cannot
      // keep the scan busy for minutes.
      const int64_t left = request.budget - spent;
      const int64_t member_limit = std::min(limit, left);
      const bool sparse = archive_entry_sparse_count(entry) > 0;
      const MemberRead read = ReadMember(a.get(), declared, sparse, member_limit, bytes, spent);
      if (read == MemberRead::TooLarge) {
        if (member_limit < limit) {
          too_large = true;
          break;
        }
        continue;
      }
      // A member whose data broke off is checked for what it did hold: a
      // header that lies about the size must not hide the content. The
      // archive then counts as damaged.
      if (read == MemberRead::Broken) {
        broke();
        if (bytes.empty()) continue;
      }

      auto member = std::make_unique<TDetect>();
      member->ArchiveDepth = static_cast<uint16_t>(aDetect.ArchiveDepth + 1);
      member->WantFileInfo = aDetect.WantFileInfo;
      const std::string name = AFileName + "\\" + path;
      member->Item0().FileName = name;
      {
        TMemoryStream stream(std::move(bytes));
        bytes = {};
        request.checker.Check(stream, *member, aOptions, aFileMask, request.on_checked, name, request.cancel);
      }  // the member's bytes are released here
      if (member->Item0().Kind != okClean) {
        member->Item0().Archived = true;
        aDetect.Add(std::move(member));
      }
    }
    // A compressed stream must end as its format says, also after the
    // container inside it ended (a tar's end blocks come before the gzip
    // trailer): what is left is decoded, within the budget.
    if (decoder && !damaged && !too_large && !request.cancel.Cancelled()) {
      std::vector<uint8_t> rest(kDecodedBlock);
      for (;;) {
        const int64_t left = request.budget - static_cast<int64_t>(decoder->Decoded());
        if (left <= 0) {
          too_large = true;
          break;
        }
        if (decoder->Read(rest.data(), static_cast<size_t>(std::min<int64_t>(left, kDecodedBlock))) == 0) break;
      }
    }
    return ending(damaged, too_large);
  } catch (const std::exception&) {
    return crError;
  }
}

}  // namespace kv
