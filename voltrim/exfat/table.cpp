// Large zero-filled tables on huge pages.
#include "exfat.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

}  // namespace

void* exfat_table_map(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - 2 * HUGE_PAGE) return nullptr;
  // map a huge page more than asked for and keep the part that starts on a huge page
  void* mapped = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t end = (aligned + bytes + page - 1) & ~(page - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + bytes + HUGE_PAGE > end)
    munmap(reinterpret_cast<void*>(end), start + bytes + HUGE_PAGE - end);
  madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void ExfatUnmap::operator()(void* memory) const {
  if (memory) munmap(memory, bytes == 0 ? 1 : bytes);
}
