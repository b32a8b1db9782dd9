#include "lib/file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "lib/errors.h"
#include "lib/file_stream.h"
#include "lib/report_error.h"
#include "lib/stream.h"

namespace kv {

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
  constexpr size_t kBlockTarget = 4096;
  const size_t periods = klen >= kBlockTarget ? 1 : kBlockTarget / klen;
  const size_t block = periods * klen;
  thread_local std::vector<uint8_t> pattern;
  pattern.resize(block);
  const size_t phase = static_cast<size_t>(offset % klen);
  for (size_t i = 0; i < block; ++i) pattern[i] = key[(phase + i) % klen];
  uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    size_t n = left < block ? left : block;
    const uint8_t* k = pattern.data();
    for (size_t i = 0; i < n; ++i) p[i] ^= k[i];
    p += n;
    left -= n;
  }
}

void TFileUtils::Crypt(uint8_t* buf, size_t buf_size, uint8_t key) noexcept {
  for (size_t i = 0; i < buf_size; ++i) buf[i] ^= key;
}

bool TFileUtils::CryptFileToStream(const std::filesystem::path& from_file, TMemoryStream& stream,
                                   const std::string& code) {
  stream.Clear();
  try {
    TFileStreamReadOnly file(from_file);
    stream.Bytes() = file.ReadRest();
  } catch (const std::exception& e) {
    stream.Clear();
    TReportError::Send(e, "-Crypt1:" + from_file.string());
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
  WriteFileAtomically(to_file, stream.Bytes());
  return true;
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path tmp = path.string() + ".tmp" + std::to_string(rd() & 0xFFFFFF);
  auto fail = [&](const char* what, int err) {
    throw fs::filesystem_error(what, tmp, std::error_code(err, std::generic_category()));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create file", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("cannot write file", err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot flush file", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot rename file", err);
  }
}

}  // namespace kv
