#include "remedy/quarantine_content.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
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
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}
ssize_t QuarantineDisk::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int QuarantineDisk::Sync(int fd) { return ::fsync(fd); }
int QuarantineDisk::Close(int fd) { return ::close(fd); }
int QuarantineDisk::Rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }
int QuarantineDisk::SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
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
      ::unlink(temp_.c_str());
      fd_ = disk_.Create(temp_);
    }
    if (fd_ < 0) Fail(temp_, "cannot create", errno);
  }
  ~PendingFile() {
    if (fd_ >= 0) disk_.Close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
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

struct ArchiveWriter {
  PendingFile* file;
  int error = 0;
};

la_ssize_t WriteBlock(struct archive* a, void* client, const void* data, size_t size) {
  auto* w = static_cast<ArchiveWriter*>(client);
  if (!w->file->Write(data, size)) {
    w->error = errno;
    archive_set_error(a, errno, "cannot write");
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

constexpr size_t kBlock = 1 << 20;
// From this size on, content is stored in Deflate's stored blocks.
constexpr off_t kStoreFrom = 16 << 20;

}  // namespace

void WriteQuarantineFile(QuarantineDisk& disk, const fs::path& file, const uint8_t* bytes, size_t size) {
  PendingFile out(disk, file);
  out.WriteOrFail(bytes, size);
  out.Commit();
}

ContentDigest StoreContent(QuarantineDisk& disk, int source_fd, const std::string& entry_name, const fs::path& archive) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) Fail(archive, "cannot read the object", errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("only regular files are kept in the quarantine");
  PendingFile out(disk, archive);
  ArchiveWriter writer{&out};
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  auto check = [&](int r, const char* what) {
    if (r == ARCHIVE_OK) return;
    if (writer.error) Fail(archive, "cannot write", writer.error);
    throw std::runtime_error(archive.filename().string() + ": " + what + ": " +
                             (archive_error_string(a.get()) ? archive_error_string(a.get()) : "failed"));
  };
  check(archive_write_set_format_zip(a.get()), "zip format");
  check(archive_write_zip_set_compression_deflate(a.get()), "deflate");
  // Deflate compresses at 40-60 MB/s at its fastest on this class of
  // machine, which would stall the clean of a large file for seconds: large
  // files go into Deflate's stored blocks (still one Deflate entry, read by
  // every ZIP reader), small ones, the common case, are compressed.
  const bool large = st.st_size >= kStoreFrom;
  check(archive_write_set_format_option(a.get(), "zip", "compression-level", large ? "0" : "6"), "compression level");
  check(archive_write_set_bytes_per_block(a.get(), 1 << 16), "block size");
  check(archive_write_set_bytes_in_last_block(a.get(), 1), "last block");
  check(archive_write_open(a.get(), &writer, nullptr, WriteBlock, nullptr), "open");
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), entry_name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  check(archive_write_header(a.get(), entry.get()), "entry header");

  ContentDigest digest;
  Md5Hasher md5;
  std::vector<uint8_t> block(kBlock);
  uint64_t position = 0;
  for (;;) {
    const ssize_t n = ::pread(source_fd, block.data(), block.size(), static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(archive, "cannot read the object", errno);
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    if (position + got > static_cast<uint64_t>(st.st_size))
      throw std::runtime_error("the object grew while it was copied into the quarantine");
    md5.Update(block.data(), got);
    ScrambleQuarantine(block.data(), got, position);
    if (archive_write_data(a.get(), block.data(), got) != static_cast<la_ssize_t>(got)) check(ARCHIVE_FATAL, "entry data");
    position += got;
  }
  if (position != static_cast<uint64_t>(st.st_size))
    throw std::runtime_error("the object shrank while it was copied into the quarantine");
  check(archive_write_finish_entry(a.get()), "entry end");
  check(archive_write_close(a.get()), "archive end");
  out.Commit();
  digest.size = position;
  digest.md5 = md5.Final();
  return digest;
}

ContentDigest ExtractContent(const fs::path& archive, const std::string& entry_name,
                             const std::function<void(const uint8_t*, size_t)>& sink) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) throw std::runtime_error(archive.filename().string() + ": content file missing");
  std::unique_ptr<struct archive, ReaderFree> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  auto damaged = [&](const std::string& what) -> std::runtime_error {
    const char* why = archive_error_string(a.get());
    return std::runtime_error(archive.filename().string() + ": damaged content file: " + what +
                              (why ? std::string(": ") + why : ""));
  };
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) throw damaged("cannot open");
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw damaged("cannot read its entries");
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const std::string name = utf8 ? utf8 : (archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    // The entry's name never steers where anything is written, but a name
    // with a path in it is not one this program wrote.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
      throw std::runtime_error(archive.filename().string() + ": damaged content file: the entry name '" + name +
                               "' holds a path");
    if (name != entry_name) continue;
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
  throw std::runtime_error(archive.filename().string() + ": the content file holds no entry '" + entry_name + "'");
}

}  // namespace kv
