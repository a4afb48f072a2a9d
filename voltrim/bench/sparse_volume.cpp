#include "sparse_volume.h"

#include "image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

const int SECTOR_SHIFT = 9;
const int CLUSTER_SHIFT = 6;  // 32 KB clusters
const uint32_t CLUSTER_COUNT = 1u << 20;  // 32 GiB

struct Writer {
  int fd;
  void put(const void* data, size_t size, uint64_t offset) {
    if (pwrite(fd, data, size, off_t(offset)) != ssize_t(size)) throw std::runtime_error("write");
  }
};

// The name of a directory or file: the prefix and number, padded with a pattern up to
// name_length characters when that is longer.
std::string bench_name(const char* prefix, uint32_t number, uint32_t name_length) {
  std::string name = std::string(prefix).append(std::to_string(number));
  if (name.size() < name_length) {
    static const char pattern[] = "_of_a_longer_name_than_most";
    std::string pad;
    while (pad.size() + name.size() < name_length)
      pad += pattern[pad.size() % (sizeof pattern - 1)];
    name.insert(strlen(prefix), pad);
  }
  return name;
}

}  // namespace

SparseVolume make_sparse_volume(const std::string& path, uint32_t dirs, uint32_t files_per_dir,
                                uint32_t big_dirs, uint32_t name_length) {
  SparseVolume v;
  v.path = path;
  v.cluster_count = CLUSTER_COUNT;
  const uint32_t ss = 1u << SECTOR_SHIFT;
  const uint32_t cs = ss << CLUSTER_SHIFT;
  v.cluster_size = cs;
  const uint32_t spc = 1u << CLUSTER_SHIFT;
  vtest::BootFields f;
  f.sector_shift = SECTOR_SHIFT;
  f.cluster_shift = CLUSTER_SHIFT;
  f.fat_offset = 24;
  f.fat_length = uint32_t((uint64_t(CLUSTER_COUNT + 2) * 4 + ss - 1) / ss);
  f.heap_offset = (f.fat_offset + f.fat_length + spc - 1) / spc * spc;
  f.cluster_count = CLUSTER_COUNT;
  f.volume_sectors = f.heap_offset + uint64_t(CLUSTER_COUNT) * spc;
  v.bytes = f.volume_sectors * ss;
  auto offset = [&](uint32_t c) { return uint64_t(f.heap_offset) * ss + uint64_t(c - 2) * cs; };

  std::vector<uint32_t> fat(CLUSTER_COUNT + 2, 0);
  std::vector<uint8_t> bitmap(CLUSTER_COUNT / 8, 0);
  fat[0] = 0xFFFFFFF8u;
  fat[1] = 0xFFFFFFFFu;
  uint32_t next = 2;
  uint32_t fragment_next = CLUSTER_COUNT / 4 * 3;
  auto use = [&](uint32_t c) { bitmap[(c - 2) / 8] |= uint8_t(1u << ((c - 2) % 8)); };
  auto run = [&](uint32_t count, bool chained) {
    uint32_t first = next;
    for (uint32_t k = 0; k < count; ++k) {
      use(next);
      if (chained) fat[next] = k + 1 < count ? next + 1 : 0xFFFFFFFFu;
      ++next;
    }
    return first;
  };

  const uint32_t bitmap_clusters = uint32_t((bitmap.size() + cs - 1) / cs);
  const uint32_t bitmap_cluster = run(bitmap_clusters, true);
  const uint32_t upcase_cluster = run(1, true);
  std::vector<uint8_t> root = vtest::root_special_entries("BENCH", bitmap_cluster, CLUSTER_COUNT,
                                                          upcase_cluster);
  const std::vector<std::string> names = [&] {
    std::vector<std::string> n;
    for (uint32_t d = 0; d < dirs; ++d) n.push_back(bench_name("dir", d, name_length));
    return n;
  }();
  uint64_t root_bytes = root.size();
  for (const std::string& name : names) root_bytes += (2 + (name.size() + 14) / 15) * 32;
  const uint32_t root_clusters = uint32_t((root_bytes + cs - 1) / cs);
  f.root_cluster = run(root_clusters, true);

  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  Writer out{fd};
  if (ftruncate(fd, off_t(v.bytes)) != 0) throw std::runtime_error("truncate");

  for (uint32_t d = 0; d < dirs; ++d) {
    const uint32_t files = d < big_dirs ? 250 : files_per_dir;
    std::vector<uint8_t> entries;
    for (uint32_t i = 0; i < files; ++i) {
      const uint32_t clusters = 1 + (i % 3);
      const bool fragmented = i % 10 == 0 && clusters > 1;
      uint32_t start;
      if (fragmented) {
        start = run(1, true);
        uint32_t previous = start;
        for (uint32_t k = 1; k < clusters; ++k) {
          uint32_t c = fragment_next++;
          use(c);
          fat[previous] = c;
          previous = c;
        }
        fat[previous] = 0xFFFFFFFFu;
      } else {
        start = run(clusters, i % 2 == 1);
      }
      std::vector<uint8_t> set =
          vtest::file_entry_set(bench_name("file", i, name_length), false,
                                uint64_t(clusters) * cs - 100, start, !fragmented && i % 2 == 0);
      entries.insert(entries.end(), set.begin(), set.end());
      ++v.files;
    }
    const uint32_t dir_clusters = uint32_t((entries.size() + cs - 1) / cs);
    const uint32_t dir_start = run(dir_clusters, true);
    entries.resize(uint64_t(dir_clusters) * cs, 0);
    for (uint32_t k = 0; k < dir_clusters; ++k) {
      out.put(entries.data() + uint64_t(k) * cs, cs, offset(dir_start + k));
      v.directory_clusters.push_back(offset(dir_start + k));
    }
    std::vector<uint8_t> set = vtest::file_entry_set(names[d], true, uint64_t(dir_clusters) * cs,
                                                     dir_start, false);
    root.insert(root.end(), set.begin(), set.end());
    ++v.directories;
  }
  if (next >= CLUSTER_COUNT / 4 * 3) throw std::runtime_error("volume too small");
  root.resize(uint64_t(root_clusters) * cs, 0);
  for (uint32_t k = 0; k < root_clusters; ++k) {
    out.put(root.data() + uint64_t(k) * cs, cs, offset(f.root_cluster + k));
    v.directory_clusters.push_back(offset(f.root_cluster + k));
  }
  std::vector<uint8_t> table = vtest::builder_upcase_table();
  out.put(table.data(), table.size(), offset(upcase_cluster));
  v.upcase_offset = offset(upcase_cluster);
  v.upcase_bytes = table.size();
  v.bitmap_offset = offset(bitmap_cluster);
  v.bitmap_bytes = bitmap.size();
  out.put(bitmap.data(), bitmap.size(), v.bitmap_offset);
  std::vector<uint8_t> fat_bytes(fat.size() * 4);
  for (size_t i = 0; i < fat.size(); ++i)
    for (int b = 0; b < 4; ++b) fat_bytes[4 * i + size_t(b)] = uint8_t(fat[i] >> (8 * b));
  v.fat_offset = uint64_t(f.fat_offset) * ss;
  v.fat_bytes = fat_bytes.size();
  out.put(fat_bytes.data(), fat_bytes.size(), v.fat_offset);
  std::vector<uint8_t> region(12 * ss, 0);
  vtest::fill_boot_region(region.data(), f);
  out.put(region.data(), region.size(), 0);
  out.put(region.data(), region.size(), region.size());
  close(fd);
  return v;
}

std::vector<ByteRange> metadata_ranges(const SparseVolume& v) {
  std::vector<ByteRange> ranges = {{0, 24u << SECTOR_SHIFT},
                                   {v.fat_offset, v.fat_bytes},
                                   {v.bitmap_offset, v.bitmap_bytes},
                                   {v.upcase_offset, v.upcase_bytes}};
  for (uint64_t offset : v.directory_clusters) ranges.push_back({offset, v.cluster_size});
  return ranges;
}
