// Zero-filled anonymous memory that starts on a 2 MiB boundary and is advised as huge pages
// (transparent huge pages in "madvise" mode): touching megabytes of it then costs one page fault
// per 2 MiB instead of one per 4 KiB page, which is dear on a virtual machine.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kHugePage = size_t(2) << 20;

// `bytes` of such memory (rounded up to whole pages), or nullptr when it cannot be had. Only
// whole huge pages of it can be huge: memory that should be all on huge pages is asked for in
// multiples of kHugePage.
inline void* map_huge(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  // map a huge page more than asked for and keep the part that starts on a huge page
  void* mapped =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t end = (aligned + bytes + page - 1) & ~(page - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + bytes + kHugePage > end) {
    munmap(reinterpret_cast<void*>(end), start + bytes + kHugePage - end);
  }
  madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Gives back memory that map_huge(bytes) gave, or any whole pages of it.
struct HugeUnmap {
  size_t bytes = 0;
  void operator()(void* memory) const {
    if (memory) munmap(memory, bytes == 0 ? 1 : bytes);
  }
};

}  // namespace base
