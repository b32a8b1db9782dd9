/*
 * Connects libarchive's C callbacks to an ArchiveByteSource. Attach registers the binding itself
 * as the callback data, so it must keep its address while the handle is in use. Both callbacks
 * share its position: a seek only sets where the next read starts.
 */
#include "engine/db/archive_source.h"

#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace kv {
namespace {

constexpr size_t kReadBlock = 1 << 20;

la_ssize_t ReadCallback(struct archive* a, void* data, const void** buffer) {
  auto* st = static_cast<ArchiveSourceBinding*>(data);
  // An exception must not unwind through libarchive's C code, so it is kept in failure and -1 is
  // returned instead.
  try {
    // Small archives get a block of their own size, not a whole megabyte.
    if (st->block.empty())
      st->block.resize(static_cast<size_t>(std::clamp<uint64_t>(st->source->Size(), 4096, kReadBlock)));
    const size_t got = st->source->ReadAt(st->position, st->block.data(), st->block.size());
    st->position += got;
    *buffer = st->block.data();
    // A count of 0 tells libarchive that the input has ended.
    return static_cast<la_ssize_t>(got);
  } catch (const std::bad_alloc&) {
    st->failure = std::current_exception();
    archive_set_error(a, ENOMEM, "out of memory");
    return -1;
  } catch (const std::exception& e) {
    st->failure = std::current_exception();
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

la_int64_t SeekCallback(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* st = static_cast<ArchiveSourceBinding*>(data);
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(st->position)
                                            : static_cast<int64_t>(st->source->Size());
  // In 1000 bytes, SEEK_END with -22 gives 978.
  const int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  st->position = static_cast<uint64_t>(target);
  return target;
}

}  // namespace

void ArchiveSourceBinding::Attach(struct archive* a) {
  archive_read_set_callback_data(a, this);
  archive_read_set_read_callback(a, ReadCallback);
  archive_read_set_seek_callback(a, SeekCallback);
}

}  // namespace kv
