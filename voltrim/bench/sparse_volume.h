// A large sparse exFAT volume for timing: only its metadata is written (boot regions, FAT,
// bitmap, up-case table, every directory cluster); file data stays a hole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SparseVolume {
  std::string path;
  uint64_t bytes = 0;
  uint32_t cluster_count = 0;
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t fat_offset = 0, fat_bytes = 0;
  uint64_t bitmap_offset = 0, bitmap_bytes = 0;
  uint64_t upcase_offset = 0, upcase_bytes = 0;
  std::vector<uint64_t> directory_clusters;  // byte offsets of every directory cluster
  uint32_t cluster_size = 0;
};

// dirs directories of files_per_dir files each, and big_dirs of them with 250 files;
// every tenth file is fragmented. Names are as short as their numbers make them ("file12"),
// or padded to name_length characters when that is longer.
SparseVolume make_sparse_volume(const std::string& path, uint32_t dirs, uint32_t files_per_dir,
                                uint32_t big_dirs, uint32_t name_length = 0);

struct ByteRange {
  uint64_t offset;
  uint64_t length;
};
// What any check must read once: both boot regions, the FAT, the bitmap, the up-case table and
// every directory cluster.
std::vector<ByteRange> metadata_ranges(const SparseVolume& volume);
