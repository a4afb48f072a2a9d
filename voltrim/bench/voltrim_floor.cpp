// The floor of the checker's benchmark, run as its own process: reads each byte range listed in
// a file (pairs of little-endian u64 offset and length) from the volume once, and nothing else.
#include <base/endian.h>
#include <base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

bool read_at(int fd, uint8_t* buffer, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = pread(fd, buffer, length, off_t(offset));
    if (n <= 0) return false;
    buffer += n;
    length -= uint64_t(n);
    offset += uint64_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <volume> <ranges>\n", argv[0]);
    return 2;
  }
  base::unique_fd list(open(argv[2], O_RDONLY));
  struct stat st {};
  if (!list || fstat(list.get(), &st) != 0) return 1;
  std::vector<uint8_t> ranges(size_t(st.st_size));
  if (!read_at(list.get(), ranges.data(), ranges.size(), 0)) return 1;

  uint64_t largest = 0;
  for (size_t at = 0; at + 16 <= ranges.size(); at += 16)
    largest = std::max(largest, base::load_le64(&ranges[at + 8]));
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(largest);
  base::unique_fd volume(open(argv[1], O_RDONLY));
  if (!volume) return 1;
  for (size_t at = 0; at + 16 <= ranges.size(); at += 16)
    if (!read_at(volume.get(), buffer.get(), base::load_le64(&ranges[at + 8]),
                 base::load_le64(&ranges[at])))
      return 1;
  return 0;
}
