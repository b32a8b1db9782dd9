#include "remedy/quarantine_content.h"

#include "lib/file_stream.h"
#include "lib/long_path.h"
#include "lib/str_utils.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kv {
namespace fs = std::filesystem;

const std::array<uint8_t, 32>& QuarantinePad() {
  static const std::array<uint8_t, 32> pad = [] {
    // The key text is ASCII, so its ANSI form is the same bytes.
    const std::string hex = MD5ToString(MD5OfString(kQuarantineKeyText));
    std::array<uint8_t, 32> p{};
    for (size_t i = 0; i < 32; ++i) p[i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(hex[i])));
    return p;
  }();
  return pad;
}

void ScrambleQuarantine(uint8_t* data, size_t size, uint64_t position) noexcept {
  // Byte i of a block (i >= 1) takes pad character i, counted from 1.
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    const auto& pad = QuarantinePad();
    for (size_t i = 1; i < 32; ++i) k[i] = pad[i - 1];
    return k;
  }();
  size_t at = static_cast<size_t>(position % 32);
  for (; size > 0 && at != 0; --size, at = (at + 1) & 31) *data++ ^= key[at];
  // Whole blocks, a word at a time.
  uint64_t words[4];
  std::memcpy(words, key.data(), 32);
  for (; size >= 32; size -= 32, data += 32) {
    uint64_t block[4];
    std::memcpy(block, data, 32);
    for (int i = 0; i < 4; ++i) block[i] ^= words[i];
    std::memcpy(data, block, 32);
  }
  for (size_t i = 0; i < size; ++i) data[i] ^= key[i];
}

int QuarantineDisk::Create(const fs::path& file) {
  return OpenPath(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}
ssize_t QuarantineDisk::Write(int fd, const void* data, size_t size) {
#ifdef _WIN32
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
#else
  return ::write(fd, data, size);
#endif
}
int QuarantineDisk::Sync(int fd) { return FlushDescriptor(fd); }
int QuarantineDisk::Close(int fd) { return ::close(fd); }
int QuarantineDisk::Rename(const fs::path& from, const fs::path& to) { return RenameReplacing(from, to) ? 0 : -1; }
int QuarantineDisk::SyncFolder(const fs::path& folder) {
  const int fd = OpenPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = FlushDescriptor(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

QuarantineDisk& RealQuarantineDisk() {
  static QuarantineDisk disk;
  return disk;
}

namespace {

void RemoveQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

[[noreturn]] void Fail(const fs::path& file, const std::string& what, int error) {
  throw std::runtime_error(file.filename().string() + ": " + what + ": " + std::strerror(error));
}

// A file written under a temporary name and put in place by Commit(); the
// temporary file goes when anything fails before.
class PendingFile {
 public:
  PendingFile(QuarantineDisk& disk, fs::path file) : disk_(disk), file_(std::move(file)) {
    temp_ = file_;
    temp_ += ".part";
    fd_ = disk_.Create(temp_);
    if (fd_ < 0 && errno == EEXIST) {  // left by an interrupted run under this very name
      RemoveQuietly(temp_);
      fd_ = disk_.Create(temp_);
    }
    if (fd_ < 0) Fail(temp_, "cannot create", errno);
  }
  ~PendingFile() {
    if (fd_ >= 0) disk_.Close(fd_);
    if (!committed_) RemoveQuietly(temp_);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // false with errno set.
  bool Write(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = disk_.Write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        return false;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void WriteOrFail(const void* data, size_t size) {
    if (!Write(data, size)) Fail(file_, "cannot write", errno);
  }
  void Commit() {
    if (disk_.Sync(fd_) != 0) Fail(file_, "cannot flush", errno);
    const int fd = fd_;
    fd_ = -1;
    if (disk_.Close(fd) != 0) Fail(file_, "cannot close", errno);
    if (disk_.Rename(temp_, file_) != 0) Fail(file_, "cannot rename into place", errno);
    committed_ = true;
    if (disk_.SyncFolder(file_.parent_path().empty() ? fs::path(".") : file_.parent_path()) != 0)
      Fail(file_.parent_path(), "cannot flush the folder", errno);
  }

 private:
  QuarantineDisk& disk_;
  fs::path file_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

constexpr size_t kBlock = 1 << 20;
// From this size on, content goes into Deflate's stored blocks.
constexpr off_t kStoredFrom = 16 << 20;

}  // namespace

std::optional<ContentDigest> DigestOfFile(const fs::path& file) {
  struct stat st {};
  if (!StatPath(file, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    TFileStreamReadOnly in(file);
    ContentDigest digest;
    digest.size = static_cast<uint64_t>(in.Size());
    digest.md5 = MD5OfStream(in);
    return digest;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WriteQuarantineFile(QuarantineDisk& disk, const fs::path& file, const uint8_t* bytes, size_t size) {
  PendingFile out(disk, file);
  out.WriteOrFail(bytes, size);
  out.Commit();
}

namespace {

// The ZIP around the one entry, written as the bytes go: a local header
// with the data descriptor flag (sizes follow the data), the raw Deflate
// stream, the descriptor, the central directory and its end. Files of 4 GiB
// and more (or when asked) take the ZIP64 fields.
class ZipEntryWriter {
 public:
  ZipEntryWriter(PendingFile& out, std::string name, time_t mtime, int level, bool zip64)
      : out_(out), name_(std::move(name)), zip64_(zip64) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot start Deflate");
    started_ = true;
    DosTime(mtime);
    Bytes h;
    h.u32(0x04034b50).u16(Needed()).u16(Flags()).u16(8).u16(time_).u16(date_).u32(0).u32(0).u32(0);
    h.u16(static_cast<uint16_t>(name_.size())).u16(zip64_ ? 20 : 0).str(name_);
    if (zip64_) h.u16(1).u16(16).u64(0).u64(0);
    try {
      Put(h);
    } catch (...) {
      deflateEnd(&z_);  // the destructor of an object never made does not run
      throw;
    }
  }
  ~ZipEntryWriter() {
    if (started_) deflateEnd(&z_);
  }
  ZipEntryWriter(const ZipEntryWriter&) = delete;
  ZipEntryWriter& operator=(const ZipEntryWriter&) = delete;

  void Data(const uint8_t* data, size_t size) {
    crc_ = crc32_z(crc_, data, size);
    size_ += size;
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);  // blocks are at most 1 MiB
    Deflate(Z_NO_FLUSH);
  }

  void Finish() {
    Deflate(Z_FINISH);
    Bytes d;
    d.u32(0x08074b50).u32(static_cast<uint32_t>(crc_));
    if (zip64_) d.u64(packed_).u64(size_);
    else d.u32(static_cast<uint32_t>(packed_)).u32(static_cast<uint32_t>(size_));
    Put(d);
    const uint64_t directory_at = written_;
    Bytes c;
    c.u32(0x02014b50).u16(Needed()).u16(Needed()).u16(Flags()).u16(8);
    c.u16(time_).u16(date_).u32(static_cast<uint32_t>(crc_));
    c.u32(zip64_ ? 0xFFFFFFFFu : static_cast<uint32_t>(packed_)).u32(zip64_ ? 0xFFFFFFFFu : static_cast<uint32_t>(size_));
    c.u16(static_cast<uint16_t>(name_.size())).u16(zip64_ ? 20 : 0).u16(0).u16(0).u16(0);
    c.u32(0100644u << 16).u32(0).str(name_);
    if (zip64_) c.u16(1).u16(16).u64(size_).u64(packed_);
    Put(c);
    const uint64_t directory_size = written_ - directory_at;
    Bytes e;
    if (zip64_) {
      const uint64_t record_at = written_;
      e.u32(0x06064b50).u64(44).u16(0x0300 | 45).u16(45).u32(0).u32(0).u64(1).u64(1);
      e.u64(directory_size).u64(directory_at);
      e.u32(0x07064b50).u32(0).u64(record_at).u32(1);
    }
    e.u32(0x06054b50).u16(0).u16(0).u16(1).u16(1).u32(static_cast<uint32_t>(directory_size));
    e.u32(zip64_ ? 0xFFFFFFFFu : static_cast<uint32_t>(directory_at)).u16(0);
    Put(e);
    if (!zip64_ && (packed_ > 0xFFFFFFFEu || size_ > 0xFFFFFFFEu || written_ > 0xFFFFFFFEu))
      throw std::runtime_error("the object grew past 4 GiB while it was copied into the quarantine");
  }

 private:
  struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u16(uint16_t v) { return Le(v, 2); }
    Bytes& u32(uint32_t v) { return Le(v, 4); }
    Bytes& u64(uint64_t v) { return Le(v, 8); }
    Bytes& str(const std::string& s) {
      b.insert(b.end(), s.begin(), s.end());
      return *this;
    }
    Bytes& Le(uint64_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
      return *this;
    }
  };
  // Sizes in the data descriptor; the name marked as UTF-8 when it is. A
  // name that is not (a file name on Linux may hold any bytes) goes in as
  // its bytes without the mark, so no reader is told to decode it as UTF-8.
  uint16_t Flags() const { return IsUtf8(name_) ? 0x0808 : 0x0008; }
  static bool IsUtf8(const std::string& text) {
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
      const size_t n = DecodeUtf8(text, i, cp);
      if (n == 0) return false;
      i += n;
    }
    return true;
  }

  // The version made by and needed, each with the host system (3, Unix:
  // the attributes are a Unix mode) in its upper byte. In the local header
  // that byte is the only host a streaming reader sees, and libarchive
  // takes a 0 there (MS-DOS) as leave to turn backslashes in the name into
  // "/", which makes "a\" a folder with no data.
  uint16_t Needed() const { return static_cast<uint16_t>(0x0300 | (zip64_ ? 45 : 20)); }
  void DosTime(time_t t) {
    std::tm tm{};
#ifdef _WIN32
    const bool known = ::localtime_s(&tm, &t) == 0;
#else
    const bool known = ::localtime_r(&t, &tm) != nullptr;
#endif
    if (!known || tm.tm_year < 80) {
      date_ = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
      return;
    }
    time_ = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    date_ = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  }
  void Put(const Bytes& bytes) {
    out_.WriteOrFail(bytes.b.data(), bytes.b.size());
    written_ += bytes.b.size();
  }
  void Deflate(int flush) {
    uint8_t buffer[1 << 16];
    for (;;) {
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      const int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) throw std::runtime_error("Deflate failed");
      const size_t made = sizeof buffer - z_.avail_out;
      out_.WriteOrFail(buffer, made);
      written_ += made;
      packed_ += made;
      if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
  }

  PendingFile& out_;
  std::string name_;
  bool zip64_;
  z_stream z_;
  bool started_ = false;
  uint16_t time_ = 0, date_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t size_ = 0, packed_ = 0, written_ = 0;
};

}  // namespace

ContentDigest StoreContent(QuarantineDisk& disk, int source_fd, const std::string& entry_name, const fs::path& archive,
                           bool force_zip64) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) Fail(archive, "cannot read the object", errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("only regular files are kept in the quarantine");
  PendingFile out(disk, archive);
  // Deflate's fastest level still runs at 40-60 MB/s here, which would
  // stall the clean of a large file for seconds: large files go into
  // Deflate's stored blocks (memory speed; still a Deflate entry), small
  // ones, the common case, are compressed at the default level.
  const bool large = st.st_size >= kStoredFrom;
  const bool zip64 = force_zip64 || static_cast<uint64_t>(st.st_size) >= 0xFFFF0000u;
  ZipEntryWriter zip(out, entry_name, st.st_mtime, large ? Z_NO_COMPRESSION : Z_DEFAULT_COMPRESSION, zip64);

  ContentDigest digest;
  Md5Hasher md5;
  std::vector<uint8_t> block(kBlock);
  uint64_t position = 0;
  for (;;) {
    const ssize_t n = ReadAt(source_fd, block.data(), block.size(), position);
    if (n < 0) Fail(archive, "cannot read the object", errno);
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    if (position + got > static_cast<uint64_t>(st.st_size))
      throw std::runtime_error("the object grew while it was copied into the quarantine");
    md5.Update(block.data(), got);
    ScrambleQuarantine(block.data(), got, position);
    zip.Data(block.data(), got);
    position += got;
  }
  if (position != static_cast<uint64_t>(st.st_size))
    throw std::runtime_error("the object shrank while it was copied into the quarantine");
  zip.Finish();
  out.Commit();
  digest.size = position;
  digest.md5 = md5.Final();
  return digest;
}

namespace {

// A descriptor closed on every way out.
struct OpenFile {
  int fd;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads exactly `size` bytes at `at`; false when the file ends first or
// cannot be read.
bool ReadExactly(int fd, uint8_t* data, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = ReadAt(fd, data, size, at);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// The name of the one entry of a content file, as its bytes, from the
// central directory. libarchive cannot give it: it converts every name to
// the locale's character set, so a name that is not ASCII is lost in the
// "C" locale, bytes that are not UTF-8 in any locale, and a backslash turns
// into "/" when the header says the entry was made on MS-DOS (which this
// writer's headers do). A file name is bytes, so the name is compared as
// bytes. Sets `why` and returns nullopt when the archive is not one entry.
std::optional<std::string> SingleEntryName(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // The end record (22 bytes) and its comment (up to 65535) close the file.
  constexpr uint64_t kEndRecord = 22, kTail = kEndRecord + 0xFFFF;
  const uint64_t tail_size = std::min(size, kTail);
  if (tail_size < kEndRecord) {
    why = "not a ZIP archive";
    return std::nullopt;
  }
  std::vector<uint8_t> tail(static_cast<size_t>(tail_size));
  const uint64_t tail_at = size - tail_size;
  if (!ReadExactly(fd, tail.data(), tail.size(), tail_at)) {
    why = "cannot read its end";
    return std::nullopt;
  }
  size_t end = tail.size() - kEndRecord + 1;
  const uint8_t* record = nullptr;
  while (end-- > 0) {
    const uint8_t* p = tail.data() + end;
    if (Le(p, 4) == 0x06054b50 && end + kEndRecord + Le(p + 20, 2) == tail.size()) {
      record = p;
      break;
    }
  }
  if (!record) {
    why = "not a ZIP archive";
    return std::nullopt;
  }
  uint64_t entries = Le(record + 10, 2), directory_size = Le(record + 12, 4), directory_at = Le(record + 16, 4);
  if (entries == 0xFFFF || directory_size == 0xFFFFFFFFu || directory_at == 0xFFFFFFFFu) {
    // ZIP64: the locator stands right before the end record and names the
    // ZIP64 end record.
    const uint64_t record_at = tail_at + static_cast<uint64_t>(record - tail.data());
    uint8_t locator[20], zip64[56];
    if (record_at < sizeof locator || !ReadExactly(fd, locator, sizeof locator, record_at - sizeof locator) ||
        Le(locator, 4) != 0x07064b50 || !ReadExactly(fd, zip64, sizeof zip64, Le(locator + 8, 8)) ||
        Le(zip64, 4) != 0x06064b50) {
      why = "its ZIP64 end record is missing";
      return std::nullopt;
    }
    entries = Le(zip64 + 32, 8);
    directory_size = Le(zip64 + 40, 8);
    directory_at = Le(zip64 + 48, 8);
  }
  if (entries != 1) {
    why = "it holds " + std::to_string(entries) + " entries, not one";
    return std::nullopt;
  }
  // One header: 46 bytes, then the name, extra field and comment (up to
  // 65535 bytes each).
  constexpr uint64_t kHeader = 46;
  if (directory_size < kHeader || directory_size > kHeader + 3 * 0xFFFF || directory_at > size ||
      directory_size > size - directory_at) {
    why = "its central directory is out of place";
    return std::nullopt;
  }
  std::vector<uint8_t> directory(static_cast<size_t>(directory_size));
  if (!ReadExactly(fd, directory.data(), directory.size(), directory_at) || Le(directory.data(), 4) != 0x02014b50) {
    why = "its central directory is damaged";
    return std::nullopt;
  }
  const auto name_size = static_cast<size_t>(Le(directory.data() + 28, 2));
  if (kHeader + name_size > directory.size()) {
    why = "its central directory is damaged";
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(directory.data() + kHeader), name_size);
}

}  // namespace

ContentDigest ExtractContent(const fs::path& archive, const std::string& entry_name,
                             const std::function<void(const uint8_t*, size_t)>& sink) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) throw std::runtime_error(archive.filename().string() + ": content file missing");
  const OpenFile file(OpenPath(archive, O_RDONLY | O_NONBLOCK));
  if (file.fd < 0)
    throw std::runtime_error(archive.filename().string() + ": cannot open the content file: " + std::strerror(errno));
  std::string why;
  const std::optional<std::string> name = SingleEntryName(file.fd, why);
  if (!name) throw std::runtime_error(archive.filename().string() + ": damaged content file: " + why);
  // The entry's name never steers where anything is written, but a name
  // with a path in it is not one this program wrote.
  if (name->find('/') != std::string::npos || *name == "." || *name == "..")
    throw std::runtime_error(archive.filename().string() + ": damaged content file: the entry name '" + *name +
                             "' holds a path");
  if (*name != entry_name)
    throw std::runtime_error(archive.filename().string() + ": the content file holds no entry '" + entry_name + "'");

  std::unique_ptr<struct archive, ReaderFree> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  auto damaged = [&](const std::string& what) -> std::runtime_error {
    const char* reason = archive_error_string(a.get());
    return std::runtime_error(archive.filename().string() + ": damaged content file: " + what +
                              (reason ? std::string(": ") + reason : ""));
  };
  // libarchive reads the same open file from its start (the name was read
  // at offsets, which on Windows moves the file position).
  if (::lseek(file.fd, 0, SEEK_SET) != 0 || archive_read_open_fd(a.get(), file.fd, 1 << 16) != ARCHIVE_OK)
    throw damaged("cannot open");
  archive_entry* entry = nullptr;
  // A warning here is the name it could not convert, which was read above.
  const int r = archive_read_next_header(a.get(), &entry);
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw damaged("cannot read its entry");
  ContentDigest digest;
  Md5Hasher md5;
  std::vector<uint8_t> block(kBlock);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), block.data(), block.size());
    if (n < 0) throw damaged("cannot read the entry");
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    ScrambleQuarantine(block.data(), got, digest.size);
    md5.Update(block.data(), got);
    sink(block.data(), got);
    digest.size += got;
  }
  digest.md5 = md5.Final();
  return digest;
}

}  // namespace kv
