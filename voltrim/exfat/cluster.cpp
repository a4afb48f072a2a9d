// Clusters, the FAT and the allocation bitmap: chains, allocation, shrinking and growing.
#include "exfat.h"

#include <bit>
#include <cstring>
#include <new>

uint64_t exfat_cluster_sector(const ExfatVolume& vol, uint32_t cluster) {
  if (cluster < 2) exfat_log_bug("invalid cluster number %u", cluster);
  return uint64_t(vol.heap_offset) + (uint64_t(cluster - 2) << vol.cluster_bits);
}

uint64_t exfat_cluster_offset(const ExfatVolume& vol, uint32_t cluster) {
  return exfat_cluster_sector(vol, cluster) << vol.sector_bits;
}

void exfat_fat_load(ExfatVolume& vol) {
  const size_t entries = size_t(vol.cluster_count) + 2;
  // fresh pages, which the read fills: nothing is written to them before
  vol.fat = exfat_table<uint32_t>(entries);
  if (!vol.fat) throw std::bad_alloc();
  vol.fat_entries = entries;
  auto* raw = reinterpret_cast<uint8_t*>(vol.fat.get());
  exfat_device_read(vol.dev, raw, entries * 4, uint64_t(vol.fat_offset) << vol.sector_bits);
  // then each entry from its little-endian bytes (nothing to do on a little-endian host)
  if constexpr (std::endian::native != std::endian::little)
    for (size_t i = 0; i < entries; ++i) vol.fat[i] = base::load_le32(raw + 4 * i);
}

uint32_t exfat_fat_read(const ExfatVolume& vol, uint32_t cluster) {
  if (cluster < vol.fat_entries)
    return std::atomic_ref<const uint32_t>(vol.fat[cluster]).load(std::memory_order_relaxed);
  uint8_t raw[4];
  exfat_device_read(vol.dev, raw, 4,
                    (uint64_t(vol.fat_offset) << vol.sector_bits) + uint64_t(cluster) * 4);
  return base::load_le32(raw);
}

uint32_t exfat_cluster_next(const ExfatVolume& vol, const ExfatNode* node, uint32_t cluster) {
  if (cluster < 2) exfat_log_bug("bad cluster 0x%x", cluster);
  if (node->flags & EXFAT_NODE_CONTIGUOUS) return cluster + 1;
  return exfat_fat_read(vol, cluster);
}

uint32_t exfat_chain_length(const ExfatVolume& vol, uint32_t start, uint32_t limit,
                            uint32_t* invalid) {
  *invalid = 0;
  uint32_t count = 0;
  uint32_t c = start;
  while (count < limit) {
    if (!exfat_cluster_valid(vol, c)) {
      *invalid = c;
      break;
    }
    ++count;
    c = exfat_fat_read(vol, c);
    if (c == EXFAT_CLUSTER_END) break;
  }
  return count;
}

uint32_t exfat_node_seek(ExfatVolume& vol, ExfatNode* node, uint32_t index) {
  if (index < node->cursor_index || node->cursor_cluster == 0) {
    node->cursor_index = 0;
    node->cursor_cluster = node->start_cluster;
  }
  while (node->cursor_index < index) {
    if (!exfat_cluster_valid(vol, node->cursor_cluster)) break;
    node->cursor_cluster = exfat_cluster_next(vol, node, node->cursor_cluster);
    ++node->cursor_index;
  }
  return node->cursor_cluster;
}

void exfat_fat_write(ExfatVolume& vol, uint32_t cluster, uint32_t value) {
  uint8_t raw[4];
  base::store_le32(raw, value);
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  exfat_device_write(vol.dev, raw, 4,
                     (uint64_t(vol.fat_offset) << vol.sector_bits) + uint64_t(cluster) * 4);
  if (cluster < vol.fat_entries)
    std::atomic_ref<uint32_t>(vol.fat[cluster]).store(value, std::memory_order_relaxed);
}

void exfat_fat_write_chained(ExfatVolume& vol, bool contiguous, uint32_t cluster,
                             uint32_t value) {
  if (!contiguous) exfat_fat_write(vol, cluster, value);
}

bool exfat_bitmap_get(const ExfatVolume& vol, uint32_t cluster) {
  uint32_t bit = cluster - 2;
  if (bit / 8 >= vol.bitmap.size()) return false;
  std::atomic_ref<const uint8_t> byte(vol.bitmap[bit / 8]);
  return (byte.load(std::memory_order_relaxed) >> (bit % 8)) & 1;
}

void exfat_bitmap_set(ExfatVolume& vol, uint32_t cluster) {
  uint32_t bit = cluster - 2;
  if (bit / 8 >= vol.bitmap.size()) return;
  std::atomic_ref<uint8_t> byte(vol.bitmap[bit / 8]);
  byte.fetch_or(uint8_t(1u << (bit % 8)));
  vol.bitmap_dirty = true;
}

int64_t exfat_bitmap_find_free(std::vector<uint8_t>& bitmap, uint32_t start, uint32_t count) {
  uint32_t bit = start;
  while (bit < count && bit / 8 < bitmap.size()) {
    uint8_t& byte = bitmap[bit / 8];
    if (bit % 8 == 0 && byte == 0xFF) {
      bit += 8;
      continue;
    }
    if (!((byte >> (bit % 8)) & 1)) {
      std::atomic_ref<uint8_t>(byte).fetch_or(uint8_t(1u << (bit % 8)));
      return int64_t(bit) + 2;
    }
    ++bit;
  }
  return -1;
}

int64_t exfat_cluster_allocate(ExfatVolume& vol, uint32_t hint) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  uint32_t start = exfat_cluster_valid(vol, hint) ? hint - 2 : 0;
  int64_t c;
  // a cluster of the bitmap or the up-case table found clear stays marked and is passed over
  do {
    c = exfat_bitmap_find_free(vol.bitmap, start, vol.cluster_count);
    if (c < 0) c = exfat_bitmap_find_free(vol.bitmap, 0, start);
  } while (c >= 0 && exfat_system_cluster(vol, uint32_t(c)));
  if (c < 0) {
    exfat_print("no free space left.\n");
    return -1;
  }
  vol.bitmap_dirty = true;
  return c;
}

void exfat_cluster_release(ExfatVolume& vol, uint32_t cluster) {
  if (!exfat_cluster_valid(vol, cluster)) exfat_log_bug("freeing invalid cluster 0x%x", cluster);
  uint32_t bit = cluster - 2;
  if (bit / 8 >= vol.bitmap.size())
    exfat_log_bug("freeing non-existing cluster 0x%x (0x%x)", cluster,
                  uint32_t(vol.bitmap.size() * 8));
  std::atomic_ref<uint8_t>(vol.bitmap[bit / 8]).fetch_and(uint8_t(~(1u << (bit % 8))));
  vol.bitmap_dirty = true;
}

void exfat_bitmap_flush(ExfatVolume& vol) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  size_t bytes = size_t(exfat_div_round_up(vol.cluster_count, 8));
  if (bytes > vol.bitmap.size()) bytes = vol.bitmap.size();
  exfat_device_write(vol.dev, vol.bitmap.data(), bytes,
                     exfat_cluster_offset(vol, vol.bitmap_start));
  vol.bitmap_dirty = false;
}

uint32_t exfat_free_cluster_count(const ExfatVolume& vol) {
  uint32_t free_count = 0;
  for (uint32_t i = 0; i < vol.cluster_count; ++i)
    if (i / 8 >= vol.bitmap.size() || !((vol.bitmap[i / 8] >> (i % 8)) & 1)) ++free_count;
  return free_count;
}

int exfat_chain_shrink(ExfatVolume& vol, ExfatNode* node, uint32_t current, uint32_t difference) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  if (difference == 0) exfat_log_bug("zero difference passed");
  if (node->start_cluster == 0) exfat_log_bug("unable to shrink empty file (%u clusters)", current);
  if (current < difference) exfat_log_bug("file underflow (%u < %u)", current, difference);
  const bool contiguous = node->flags & EXFAT_NODE_CONTIGUOUS;
  uint32_t previous;
  if (current > difference) {
    uint32_t last = exfat_node_seek(vol, node, current - difference - 1);
    if (!exfat_cluster_valid(vol, last)) {
      exfat_log_error("invalid cluster 0x%x while shrinking", last);
      node->error = true;
      return -EIO;
    }
    previous = exfat_cluster_next(vol, node, last);
    exfat_fat_write_chained(vol, contiguous, last, EXFAT_CLUSTER_END);
  } else {
    previous = node->start_cluster;
    node->start_cluster = 0;
  }
  node->cursor_index = 0;
  node->cursor_cluster = 0;
  while (difference--) {
    if (!exfat_cluster_valid(vol, previous)) {
      exfat_log_error("invalid cluster 0x%x while freeing after shrink", previous);
      node->error = true;
      return -EIO;
    }
    uint32_t next = contiguous ? previous + 1 : exfat_fat_read(vol, previous);
    exfat_fat_write_chained(vol, contiguous, previous, 0);
    exfat_cluster_release(vol, previous);
    previous = next;
  }
  return 0;
}

namespace {

// Writes zeros from byte `from` to byte `to` of the node's space.
int erase_range(ExfatVolume& vol, ExfatNode* node, uint64_t from, uint64_t to) {
  const uint64_t csize = vol.cluster_size;
  uint32_t index = uint32_t(from / csize);
  uint32_t cluster = exfat_node_seek(vol, node, index);
  if (!exfat_cluster_valid(vol, cluster)) {
    exfat_log_error("invalid cluster 0x%x while erasing", cluster);
    node->error = true;
    return -EIO;
  }
  uint64_t pos = from;
  while (pos < to) {
    uint64_t in_cluster = pos % csize;
    uint64_t n = std::min<uint64_t>(csize - in_cluster, to - pos);
    exfat_device_write(vol.dev, vol.zero_cluster.data(), size_t(n),
                       exfat_cluster_offset(vol, cluster) + in_cluster);
    pos += n;
    if (pos < to) {
      cluster = exfat_node_seek(vol, node, ++index);
      if (!exfat_cluster_valid(vol, cluster))
        exfat_log_bug("invalid cluster 0x%x after allocation", cluster);
    }
  }
  return 0;
}

int grow(ExfatVolume& vol, ExfatNode* node, uint32_t current, uint32_t difference) {
  uint32_t previous;
  uint32_t allocated = 0;
  if (current > 0) {
    previous = exfat_node_seek(vol, node, current - 1);
    if (!exfat_cluster_valid(vol, previous)) {
      exfat_log_error("invalid cluster 0x%x while growing", previous);
      node->error = true;
      return -EIO;
    }
  } else {
    if (node->cursor_index != 0) exfat_log_bug("non-zero pointer index (%u)", node->cursor_index);
    int64_t first = exfat_cluster_allocate(vol, 0);
    if (first < 0) return -ENOSPC;
    previous = uint32_t(first);
    node->start_cluster = previous;
    node->flags |= EXFAT_NODE_CONTIGUOUS;
    allocated = 1;
  }
  for (; allocated < difference; ++allocated) {
    int64_t got = exfat_cluster_allocate(vol, previous + 1);
    if (got < 0) {
      if (current + allocated > 0 && allocated > 0) {
        // give back what this call added
        exfat_fat_write_chained(vol, node->flags & EXFAT_NODE_CONTIGUOUS, previous,
                                EXFAT_CLUSTER_END);
        exfat_chain_shrink(vol, node, current + allocated, allocated);
      }
      return -ENOSPC;
    }
    uint32_t next = uint32_t(got);
    if (next != previous + 1 && (node->flags & EXFAT_NODE_CONTIGUOUS)) {
      // the run so far gets FAT entries, each cluster pointing to the next
      uint32_t run = current + allocated;
      for (uint32_t k = 0; k + 1 < run; ++k)
        exfat_fat_write(vol, node->start_cluster + k, node->start_cluster + k + 1);
      node->flags &= ~EXFAT_NODE_CONTIGUOUS;
      node->flags |= EXFAT_NODE_DIRTY;
    }
    exfat_fat_write_chained(vol, node->flags & EXFAT_NODE_CONTIGUOUS, previous, next);
    previous = next;
  }
  exfat_fat_write_chained(vol, node->flags & EXFAT_NODE_CONTIGUOUS, previous, EXFAT_CLUSTER_END);
  return 0;
}

}  // namespace

int exfat_node_resize(ExfatVolume& vol, ExfatNode* node, uint64_t size, bool erase) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  if (node->references == 0 && node->parent) {
    exfat_log_debug("cannot be here,node name is '%s'", exfat_node_name(node).c_str());
    exfat_log_bug("no references, node changes can be lost");
  }
  if (node->size == size) return 0;
  const uint64_t csize = vol.cluster_size;
  uint32_t current = uint32_t(exfat_div_round_up(node->size, csize));
  uint64_t wanted64 = exfat_div_round_up(size, csize);
  if (wanted64 > vol.cluster_count) return -ENOSPC;
  uint32_t wanted = uint32_t(wanted64);
  if (node->start_cluster == 0) current = 0;
  int rc = 0;
  if (wanted > current) rc = grow(vol, node, current, wanted - current);
  else if (wanted < current) rc = exfat_chain_shrink(vol, node, current, current - wanted);
  if (rc != 0) return rc;
  if (erase && size > node->size) {
    rc = erase_range(vol, node, node->size, wanted * csize);
    if (rc != 0) return rc;
  }
  node->size = size;
  exfat_node_touch(node);
  return 0;
}

std::vector<ExfatClusterRun> exfat_system_runs(const ExfatVolume& vol) {
  std::vector<ExfatClusterRun> runs;
  auto add = [&](const char* owner, uint32_t first, uint64_t bytes) {
    uint64_t count = exfat_div_round_up(bytes, vol.cluster_size);
    if (!exfat_cluster_valid(vol, first)) return;
    count = std::min<uint64_t>(count, uint64_t(vol.cluster_count) + 2 - first);
    runs.push_back({owner, first, uint32_t(count)});
  };
  if (vol.bitmap_found)
    add("clusters bitmap", vol.bitmap_start, exfat_div_round_up(vol.cluster_count, 8));
  if (vol.upcase_found) add("upcase table", vol.upcase_start, vol.upcase_size);
  return runs;
}

bool exfat_system_cluster(const ExfatVolume& vol, uint32_t cluster) {
  for (const ExfatClusterRun& run : exfat_system_runs(vol))
    if (cluster >= run.first && cluster - run.first < run.count) return true;
  return false;
}

void exfat_system_clusters_check(ExfatVolume& vol) {
  for (const ExfatClusterRun& run : exfat_system_runs(vol)) {
    for (uint32_t c = run.first; c - run.first < run.count; ++c) {
      if (exfat_bitmap_get(vol, c)) continue;
      exfat_log_error("cluster 0x%x of the %s is not allocated", c, run.owner);
      if (!exfat_options.repair) continue;
      exfat_bitmap_set(vol, c);
      exfat_log_fixed("rebuild bitmap");
    }
  }
}
