/*
 * Builds the whole-buffer reads of TStream on the virtual Read, and implements Read for both
 * in-memory streams through one shared helper.
 */
#include "lib/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/errors.h"

namespace kv {

size_t TStream::ReadFully(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const size_t got = Read(out + done, count - done);
    // A short read is not the end; only 0 is.
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TStream::ReadBuffer(void* buffer, size_t count) {
  // On a throw, the bytes read so far are already in the buffer and the position has moved.
  if (ReadFully(buffer, count) != count) throw EReadError("Stream read error");
}

std::vector<uint8_t> TStream::ReadRest() {
  std::vector<uint8_t> out;
  int64_t left = Size() - Position();
  if (left > 0) {
    out.resize(static_cast<size_t>(left));
    ReadBuffer(out.data(), out.size());
  }
  return out;
}

namespace {
size_t ReadFromSpan(std::span<const uint8_t> bytes, int64_t& position, void* buffer,
                    size_t count) {
  // Seek allows positions past the end; returning here keeps the subtraction below from wrapping.
  // With 10 bytes, position 8 and count 5, 2 are copied.
  if (position >= static_cast<int64_t>(bytes.size())) return 0;
  size_t n = std::min(count, bytes.size() - static_cast<size_t>(position));
  std::memcpy(buffer, bytes.data() + position, n);
  position += static_cast<int64_t>(n);
  return n;
}
}  // namespace

size_t TMemoryStream::Read(void* buffer, size_t count) {
  return ReadFromSpan(bytes_, position_, buffer, count);
}

size_t ByteViewStream::Read(void* buffer, size_t count) {
  return ReadFromSpan(bytes_, position_, buffer, count);
}

}  // namespace kv
