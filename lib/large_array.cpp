#include "lib/large_array.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <new>

namespace kv {
namespace {
constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* AllocateZeroed(size_t bytes, bool& mapped) {
  mapped = bytes >= kMapThreshold;
  if (!mapped) {
    void* p = std::calloc(1, bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  // Round up to whole huge pages so the tail can be backed by one as well.
  const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
#ifdef _WIN32
  // Committed pages come zero-filled, as fresh mappings do on Linux.
  void* p = ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
#else
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#endif
#ifdef MADV_HUGEPAGE
  ::madvise(p, length, MADV_HUGEPAGE);  // advice only: fine if the kernel declines
#endif
  return p;
}

void ReleaseZeroed(void* p, size_t bytes, bool mapped) noexcept {
  if (!p) return;
  if (!mapped) {
    std::free(p);
    return;
  }
#ifdef _WIN32
  (void)bytes;
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  ::munmap(p, length);
#endif
}

}  // namespace kv
