#include "engine/db/scrambled_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/errors.h"
#include "lib/file_utils.h"
#include "lib/long_path.h"
#include "lib/stream.h"
#include "lib/sys_error.h"

namespace kv {

ScrambledFileSource::ScrambledFileSource(const std::filesystem::path& path,
                                         std::vector<uint8_t> key)
    : key_(std::move(key)) {
  // Not blocking: a FIFO or a device in the archive's place must not hang
  // the load. Only a regular file is read.
  fd_ = OpenPath(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  int err = fd_ < 0 ? errno : ::fstat(fd_, &st) != 0 ? errno : 0;
  if (!err && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    const int code = SystemErrorFromErrno(err);
    SetLastSystemError(code);
    const std::string message = "Cannot open file \"" + PathUtf8(path) + "\". " +
                                (err == EINVAL ? "Not a regular file" : std::strerror(err)) +
                                " (code:" + std::to_string(code) + ")";
    // A missing file is simply absent; anything else says nothing about
    // the archive's content.
    if (err == ENOENT || err == ENOTDIR) throw EFOpenError(message, code);
    throw EResourceError(message);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

ScrambledFileSource::~ScrambledFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

size_t ScrambledFileSource::ReadAt(uint64_t offset, void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t got = kv::ReadAt(fd_, out + done, count - done, offset + done);
    if (got < 0) {
      throw EResourceError(std::string("Stream read error: ") + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  XorWithRepeatingKey({out, done}, key_, offset);
  return done;
}

size_t MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) {
  if (offset >= bytes_.size()) return 0;
  size_t n = std::min<uint64_t>(count, bytes_.size() - offset);
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

namespace {

// An entry's declared length is believed only up to what the archive could
// plausibly inflate to (deflate tops out near 1:1032); beyond that the entry
// is read as it comes, so a lying header cannot make us allocate gigabytes.
constexpr uint64_t kMaxInflateRatio = 1100;
// No table entry comes near this; a longer one is refused rather than read.
constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 30;
constexpr size_t kReadBlock = 1 << 20;

class OpenArchive {
 public:
  explicit OpenArchive(ArchiveByteSource& source) : binding_(source) {
    a_ = archive_read_new();
    if (!a_) throw std::bad_alloc();
    archive_read_support_format_zip_seekable(a_);
    binding_.Attach(a_);
    if (archive_read_open1(a_) != ARCHIVE_OK) {
      // The destructor does not run for a constructor that throws.
      std::exception_ptr failure = Failure("cannot open archive");
      archive_read_free(a_);
      std::rethrow_exception(failure);
    }
  }
  ~OpenArchive() { archive_read_free(a_); }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  // The next entry, or nullptr at the end.
  archive_entry* Next() {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) Fail("cannot read archive directory");
    return entry;
  }
  archive* Handle() { return a_; }

  [[noreturn]] void Fail(const char* what) { std::rethrow_exception(Failure(what)); }

  // Why libarchive gave up: the source's own failure or exhausted memory are
  // passed on as they are; anything else is the archive's bytes.
  std::exception_ptr Failure(const char* what) {
    if (binding_.failure) return binding_.failure;
    if (archive_errno(a_) == ENOMEM) return std::make_exception_ptr(std::bad_alloc());
    const char* why = archive_error_string(a_);
    return std::make_exception_ptr(EDBError(std::string(what) + ": " + (why ? why : "unknown error")));
  }

 private:
  ArchiveSourceBinding binding_;
  archive* a_ = nullptr;
};

std::string EntryName(archive_entry* entry) {
  if (const char* n = archive_entry_pathname(entry)) return n;
  if (const char* n = archive_entry_pathname_utf8(entry)) return n;
  return {};
}

// Opens the archive and goes to entry `index`.
std::unique_ptr<OpenArchive> OpenAtEntry(ArchiveByteSource& source, size_t index, archive_entry*& entry) {
  auto archive = std::make_unique<OpenArchive>(source);
  entry = nullptr;
  for (size_t i = 0; i <= index; ++i) {
    entry = archive->Next();
    if (!entry) throw EDBError("archive entry disappeared");
  }
  return archive;
}

// An archive entry read in order. Seeking goes only to where the stream
// already is, or back to the start: the entry is then extracted again from
// a fresh reading of the archive (a parser that meets what its quick reading
// does not take starts over with its general one).
class ArchiveEntryStream final : public TStream {
 public:
  ArchiveEntryStream(ArchiveByteSource& source, size_t index, std::unique_ptr<OpenArchive> archive,
                     int64_t size)
      : source_(source), index_(index), archive_(std::move(archive)), size_(size) {}
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override {
    if (position == position_) return;
    if (position != 0) throw EReadError("archive entry: stream cannot seek");
    archive_entry* entry = nullptr;
    archive_.reset();
    archive_ = OpenAtEntry(source_, index_, entry);
    position_ = 0;
  }
  size_t Read(void* buffer, size_t count) override {
    if (position_ >= size_) return 0;
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - position_));
    la_ssize_t got = archive_read_data(archive_->Handle(), buffer, count);
    if (got < 0) archive_->Fail("cannot extract entry");
    position_ += got;
    return static_cast<size_t>(got);
  }
  OpenArchive& Archive() { return *archive_; }

 private:
  ArchiveByteSource& source_;
  size_t index_;
  std::unique_ptr<OpenArchive> archive_;
  int64_t size_;
  int64_t position_ = 0;
};

// Reads what is left of the current entry, so that its checksum is verified
// even when the parser needed only part of it.
void Drain(OpenArchive& archive) {
  static thread_local std::vector<uint8_t> sink(64 * 1024);
  for (;;) {
    la_ssize_t got = archive_read_data(archive.Handle(), sink.data(), sink.size());
    if (got < 0) archive.Fail("cannot extract entry");
    if (got == 0) return;
  }
}

}  // namespace

namespace {

// Whether the bytes are a ZIP archive with no entries: only the end record
// (22 bytes, "PK" 5 6, no entries, an empty directory), perhaps followed by
// its comment. libarchive's seekable reader does not take such an archive,
// but it is valid, and the database producer writes one for an archive
// with no tables.
bool IsEmptyZip(ArchiveByteSource& source) {
  const uint64_t size = source.Size();
  if (size < 22 || size > 22 + 0xFFFF) return false;
  uint8_t end[22];
  if (source.ReadAt(0, end, sizeof end) != sizeof end) return false;
  auto u16 = [&](int at) { return static_cast<uint32_t>(end[at] | end[at + 1] << 8); };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  return u32(0) == 0x06054B50 && u16(8) == 0 && u16(10) == 0 && u32(12) == 0 && u32(16) == 0 &&
         22 + u16(20) == size;
}

}  // namespace

ZipArchiveReader::ZipArchiveReader(ArchiveByteSource& source) : source_(source) {
  if (IsEmptyZip(source_)) return;  // no entries to name
  OpenArchive archive(source_);
  while (archive_entry* entry = archive.Next()) names_.push_back(EntryName(entry));
}

std::optional<size_t> ZipArchiveReader::Find(const std::string& name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return std::nullopt;
  return static_cast<size_t>(it - names_.begin());
}

void ZipArchiveReader::ReadEntry(size_t index, const std::function<void(TStream&)>& consume) {
  // libarchive reads entries in order only; opening the archive again per
  // entry costs one directory read and lets entries be taken in any order.
  archive_entry* entry = nullptr;
  auto opened = OpenAtEntry(source_, index, entry);
  const bool sized = archive_entry_size_is_set(entry);
  const int64_t declared = sized ? archive_entry_size(entry) : -1;
  const uint64_t plausible = source_.Size() * kMaxInflateRatio + kReadBlock;
  if (sized && declared >= 0 && static_cast<uint64_t>(declared) <= plausible &&
      static_cast<uint64_t>(declared) <= kMaxEntryBytes) {
    ArchiveEntryStream stream(source_, index, std::move(opened), declared);
    consume(stream);
    Drain(stream.Archive());
    return;
  }
  OpenArchive& archive = *opened;
  // Unknown or implausible length: take the bytes as they come, within limits.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> block(64 * 1024);
  for (;;) {
    la_ssize_t got = archive_read_data(archive.Handle(), block.data(), block.size());
    if (got < 0) archive.Fail("cannot extract entry");
    if (got == 0) break;
    if (bytes.size() + static_cast<size_t>(got) > kMaxEntryBytes)
      throw EDBError("archive entry too large");
    bytes.insert(bytes.end(), block.data(), block.data() + got);
  }
  TMemoryStream stream(std::move(bytes));
  consume(stream);
}

std::vector<uint8_t> ZipArchiveReader::ReadEntryBytes(size_t index) {
  std::vector<uint8_t> out;
  ReadEntry(index, [&](TStream& s) {
    s.Seek(0);
    out = s.ReadRest();
  });
  return out;
}

}  // namespace kv
