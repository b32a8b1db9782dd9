// Random-access bytes that libarchive reads an archive from, and the binding
// that hands them to libarchive block by block. Seeks go anywhere, so the
// readers that start from the end (ZIP's central directory, 7z's header) work
// without the archive ever being held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

struct archive;

namespace kv {

class ArchiveByteSource {
 public:
  virtual ~ArchiveByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to `count` bytes at `offset`; fewer only at the end.
  virtual size_t ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
};

// The read position and block of one open archive; it must outlive the
// archive handle it is attached to.
struct ArchiveSourceBinding {
  explicit ArchiveSourceBinding(ArchiveByteSource& s) : source(&s) {}
  // Sets the read and seek callbacks of `a`, before archive_read_open1().
  // A read that raises becomes an archive error with the exception's text;
  // the exception itself is kept in `failure`, so that the reader can tell
  // a source that failed (I/O, memory) from bytes that are bad.
  void Attach(struct archive* a);
  // Raises the kept source failure, if any.
  void RethrowFailure() const {
    if (failure) std::rethrow_exception(failure);
  }

  ArchiveByteSource* source;
  uint64_t position = 0;
  std::vector<uint8_t> block;
  std::exception_ptr failure;
};

}  // namespace kv
