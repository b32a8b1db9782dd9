/*
 * Reads, XORs, replaces and tests files, and offers a small buffered reader. CryptFile joins the
 * first three: CryptFileToStream loads a whole file into memory and XORs it with the repeating
 * code, then WriteFileAtomically puts the result in place through a temporary file.
 * TFileStreamRead::Read copies out of block_, which Fill reloads, and counts down fBytesLeft. The
 * tests and readers answer false on failure, while the atomic write throws.
 */
#include "lib/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "lib/errors.h"
#include "lib/file_stream.h"
#include "lib/long_path.h"
#include "lib/report_error.h"
#include "lib/stream.h"

namespace kv {

// `offset` is where `data` starts in the whole keyed sequence, so a long text can be processed in
// pieces. XOR undoes itself: the same key and offset restore the data. An empty key changes
// nothing.
void XorWithRepeatingKey(std::span<uint8_t> data, std::span<const uint8_t> key,
                         uint64_t offset) noexcept {
  const size_t klen = key.size();
  if (klen == 0 || data.empty()) return;
  if (klen == 1) {
    TFileUtils::Crypt(data.data(), data.size(), key[0]);
    return;
  }
  // Expand the key, rotated to the data's phase, into a block that holds a
  // whole number of key periods; the inner loop is then a plain vectorisable
  // XOR of two arrays.
  // The block lives on the stack: this runs under noexcept, and must not
  // fail when memory is short. Keys longer than the block take the plain
  // per-byte walk.
  constexpr size_t kBlockTarget = 4096;
  // With a 3-byte key and offset 4 the phase is 1, so the first data byte meets key[1].
  const size_t phase = static_cast<size_t>(offset % klen);
  if (klen > kBlockTarget) {
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[(phase + i) % klen];
    return;
  }
  // Rounded down to whole key periods: a 3-byte key gives 4096 / 3 * 3 = 4095. Each new block can
  // therefore start at pattern[0] and stay in step with the key.
  const size_t block = kBlockTarget / klen * klen;
  uint8_t pattern[kBlockTarget];
  for (size_t i = 0; i < block; ++i) pattern[i] = key[(phase + i) % klen];
  uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t n = left < block ? left : block;
    const uint8_t* k = pattern;
    for (size_t i = 0; i < n; ++i) p[i] ^= k[i];
    p += n;
    left -= n;
  }
}

void TFileUtils::Crypt(uint8_t* buf, size_t buf_size, uint8_t key) noexcept {
  for (size_t i = 0; i < buf_size; ++i) buf[i] ^= key;
}

// On failure the error is reported and the stream is left empty, so no partly read content reaches
// the caller.
bool TFileUtils::CryptFileToStream(const std::filesystem::path& from_file, TMemoryStream& stream,
                                   const std::string& code) {
  stream.Clear();
  try {
    TFileStreamReadOnly file(from_file);
    stream.Bytes() = file.ReadRest();
  } catch (const std::exception& e) {
    stream.Clear();
    TReportError::Send(e, "-Crypt1:" + PathUtf8(from_file));
    return false;
  }
  XorWithRepeatingKey(stream.Bytes(),
                      {reinterpret_cast<const uint8_t*>(code.data()), code.size()});
  return true;
}

bool TFileUtils::CryptFile(const std::filesystem::path& from_file,
                           const std::filesystem::path& to_file, const std::string& code) {
  TMemoryStream stream;
  if (!CryptFileToStream(from_file, stream, code)) return false;
  // A failed write leaves as an exception; false is returned only when the source could not be
  // read.
  WriteFileAtomically(to_file, stream.Bytes());
  return true;
}

void WriteFileAtomically(const OsPath& to, std::span<const uint8_t> bytes, unsigned mode) {
  namespace fs = std::filesystem;
  const fs::path& path = to.path();
  std::random_device rd;
  fs::path tmp = path;
  // The temporary file sits beside the target, because a rename cannot cross file systems.
  tmp += ".tmp" + std::to_string(rd() & 0xFFFFFF);
  auto fail = [&](const char* what, int err) {
    throw fs::filesystem_error(what, tmp, std::error_code(err, std::generic_category()));
  };
  // O_EXCL makes a name that is already taken an error instead of overwriting that file.
  int fd = OpenPath(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create file", errno);
  auto remove_tmp = [&] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = WriteSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close() and the removal, which may change errno.
      int err = errno;
      ::close(fd);
      remove_tmp();
      fail("cannot write file", err);
    }
    // A write may take only part of the bytes; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  if (FlushDescriptor(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    remove_tmp();
    fail("cannot flush file", err);
  }
  // The rename comes last, so a failure in an earlier step leaves the target as it was.
  if (!RenameReplacing(tmp, path)) {
    int err = errno;
    remove_tmp();
    fail("cannot rename file", err);
  }
}

}  // namespace kv

namespace kv {

bool TFileUtils::IsPEFile(TStream& AStream, int64_t Offset) {
  try {
    const int64_t size = AStream.Size();
    // The DOS header takes 64 bytes, and its last four, at 60, hold the distance to the PE
    // signature.
    if (Offset < 0 || Offset + 64 > size) return false;
    uint8_t mz[2];
    AStream.Seek(Offset);
    AStream.ReadBuffer(mz, 2);
    if (mz[0] != 'M' || mz[1] != 'Z') return false;
    uint32_t lfanew = 0;
    AStream.Seek(Offset + 60);
    AStream.ReadBuffer(&lfanew, 4);
    // Added in 64 bits, so a huge lfanew cannot wrap. With Offset 0 and lfanew 128, the stream
    // needs at least 132 bytes.
    const int64_t at = Offset + lfanew;
    if (at + 4 > size) return false;
    uint32_t sig = 0;
    AStream.Seek(at);
    AStream.ReadBuffer(&sig, 4);
    // These are the bytes "PE", 0, 0 read as a little-endian number.
    return sig == 0x00004550;
  } catch (const std::exception&) {
    return false;
  }
}

bool TFileUtils::IsPEFile(const std::filesystem::path& AFileName) {
  try {
    TFileStreamReadOnly stream(AFileName);
    return IsPEFile(stream, 0);
  } catch (const std::exception&) {
    return false;
  }
}

std::string TFileUtils::GetIncorrectFileNameChars(const std::string& aFileName) {
  // The characters no path may contain: controls, '"', '<', '>', '|'.
  std::string out;
  // Positions count bytes from 1: "a<b" gives "(2:#60)".
  for (size_t i = 0; i < aFileName.size(); ++i) {
    auto c = static_cast<unsigned char>(aFileName[i]);
    if (c < 32 || c == '"' || c == '<' || c == '>' || c == '|')
      out += "(" + std::to_string(i + 1) + ":#" + std::to_string(c) + ")";
  }
  return out;
}

bool TFileUtils::FileContainsStringW(const std::filesystem::path& AFileName,
                                     const std::u16string& ASearchString, bool CaseSensitivity) {
  std::vector<uint8_t> bytes;
  try {
    TFileStreamReadOnly stream(AFileName);
    bytes = stream.ReadRest();
  } catch (const std::exception&) {
    return false;
  }
  // The file is taken as UTF-16 in the machine's byte order, and an odd last byte is dropped: 5
  // bytes give 2 units.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
  std::u16string needle = ASearchString;
  if (!CaseSensitivity) {
    // Folds only ASCII and Latin-1 capitals, such as 0xC9 to 0xE9; 0xD7 is the multiplication sign
    // and has no lower case.
    auto lower = [](std::u16string& s) {
      for (auto& c : s)
        if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c = static_cast<char16_t>(c + 32);
    };
    lower(text);
    lower(needle);
  }
  return text.find(needle) != std::u16string::npos;
}

TFileStreamRead::TFileStreamRead(const OsPath& aFileName) {
  fFileHandle = OpenPath(aFileName, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (fFileHandle >= 0 && ::fstat(fFileHandle, &st) == 0 && S_ISREG(st.st_mode)) {
    fBytesLeft = st.st_size > 0 ? static_cast<uint32_t>(st.st_size) : 0;  // a 32-bit count, as taken at creation
  }
  fEndOfFile = fBytesLeft == 0;
}

TFileStreamRead::~TFileStreamRead() {
  if (fFileHandle >= 0) ::close(fFileHandle);
}

// Called once block_ is used up. The end of the file and a read error both give false with an
// empty block.
bool TFileStreamRead::Fill() {
  block_.resize(64 * 1024);
  const ssize_t got = ReadAt(fFileHandle, block_.data(), block_.size(), file_pos_);
  if (got <= 0) {
    block_.clear();
    return false;
  }
  file_pos_ += static_cast<uint64_t>(got);
  block_.resize(static_cast<size_t>(got));
  block_pos_ = 0;
  return true;
}

bool TFileStreamRead::Read(void* buffer, uint32_t count) {
  // A request is met whole or refused: with 10 bytes left, asking for 12 copies nothing and sets
  // fEndOfFile, though the 10 remain readable.
  if (count > fBytesLeft || fFileHandle < 0) {
    fEndOfFile = true;
    return false;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (block_pos_ >= block_.size() && !Fill()) {
      fEndOfFile = true;
      return false;
    }
    const size_t n = std::min<size_t>(count - done, block_.size() - block_pos_);
    std::memcpy(out + done, block_.data() + block_pos_, n);
    block_pos_ += n;
    done += static_cast<uint32_t>(n);
  }
  fBytesLeft -= count;
  fEndOfFile = fBytesLeft == 0;
  return true;
}

// Accepts a single path component only. The colon is refused too, since on Windows it can
// introduce a drive or a stream name.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 32 || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

}  // namespace kv
