// The computed cluster usage against the on-disk allocation bitmap, and the recovery of
// clusters that nobody owns into files under "/LOST.DIR/".
#include "fsck.h"

namespace {

// Walks both bitmaps byte by byte from the root directory's byte, under the volume's lock, and
// counts the bytes that differ. With repair on, clusters in use but unmarked are marked on disk,
// while marked clusters without an owner are linked through the FAT into one chain. After the walk
// that chain becomes a single file or is freed again. The computed bitmap must be complete
// beforehand, since a cluster missing from it counts as ownerless.
const char* const LOST_DIR = "/LOST.DIR/";

// Selects the bits of a byte that may be compared: none before the root's cluster and none past
// the last cluster. A root_bit of 3 gives 0xF8 in the root's byte, and 20 clusters give 0x0F in
// the last; if both are the same byte, both cuts apply.
uint8_t compared_bits(uint32_t byte, uint32_t root_byte, uint32_t root_bit, uint32_t last_byte,
                      uint32_t cluster_count) {
  uint8_t mask = 0xFF;
  if (byte == root_byte) mask = uint8_t(mask << root_bit);
  if (byte == last_byte && cluster_count % 8 != 0)
    mask &= uint8_t((1u << (cluster_count % 8)) - 1);
  return mask;
}

void mark_node_clusters(ExfatVolume& vol, ExfatNode* node) {
  uint32_t c = node->start_cluster;
  // The step limit ends a FAT chain that loops; otherwise an invalid number, such as the end mark,
  // stops it.
  for (uint32_t steps = 0; exfat_cluster_valid(vol, c) && steps < vol.cluster_count; ++steps) {
    fsck_mark_cluster(vol, c);
    c = (node->flags & EXFAT_NODE_CONTIGUOUS) ? c + 1 : exfat_fat_read(vol, c);
    // A contiguous node has no end mark, so its size ends the walk. With 4096-byte clusters, 5000
    // bytes stop it after two.
    if ((node->flags & EXFAT_NODE_CONTIGUOUS) &&
        uint64_t(steps + 1) * vol.cluster_size >= node->size)
      break;
  }
}

// Creates "/LOST.DIR/" (or finds it) and keeps its clusters out of the recovery.
bool lost_dir_ready(ExfatVolume& vol) {
  int rc = exfat_dir_create(vol, LOST_DIR, 0x32);
  if (rc != 0 && rc != -EEXIST) return false;
  ExfatNode* node = nullptr;
  if (exfat_path_lookup(vol, &node, LOST_DIR, 0) != 0) return false;
  // An existing plain file of that name also passes the creation step, so the type is checked
  // here.
  bool ok = exfat_is_dir(node);
  if (ok) mark_node_clusters(vol, node);
  exfat_node_unref(vol, node);
  return ok;
}

// While count is 0, first and last mean nothing.
struct Ownerless {
  uint32_t first = 0;
  uint32_t last = 0;
  uint64_t count = 0;
};

// Clusters need not be neighbours: 5, 9 and 12 become 5 -> 9 -> 12. The last one's FAT entry stays
// unset until place_ownerless writes the end mark.
void add_ownerless(ExfatVolume& vol, Ownerless& chain, uint32_t cluster) {
  if (chain.count == 0) chain.first = cluster;
  else exfat_fat_write(vol, chain.last, cluster);
  chain.last = cluster;
  ++chain.count;
}

// Puts the chain into a file under "/LOST.DIR/"; without room it frees the clusters again.
// Returns 0, or -1 when the run must be aborted.
int place_ownerless(ExfatVolume& vol, const Ownerless& chain) {
  exfat_fat_write(vol, chain.last, EXFAT_CLUSTER_END);
  uint64_t bytes = chain.count * vol.cluster_size;
  exfat_log_debug("Put files(%llu bytes, start cluster=0x%x) in %s", (unsigned long long)bytes,
                  chain.first, LOST_DIR);
  char path[64];
  int rc = -EEXIST;
  // Only a name already taken leads to another try; any other error ends the loop at once and the
  // clusters are freed.
  for (int n = 0; rc == -EEXIST && n < 10000; ++n) {
    if (n == 0) snprintf(path, sizeof path, "/LOST.DIR/Ownerless_file_%d", n);
    else snprintf(path, sizeof path, "/LOST.DIR/Ownerless_file_%02d", n);
    rc = exfat_file_create(vol, path, chain.first, bytes);
  }
  if (rc == 0) return 0;
  // no room for the entry (or no name left): the clusters go back to the free space
  exfat_log_debug("free the ownerless clusters");
  uint32_t c = chain.first;
  for (uint64_t k = 0; k < chain.count; ++k) {
    if (!exfat_cluster_valid(vol, c)) {
      exfat_log_error("invalid cluster 0x%x while freeing after shrink", c);
      return -1;
    }
    // The link must be read before the entry is zeroed, or the rest of the chain would be lost.
    // The count ends the loop, so the end mark read last is never tested as a cluster.
    uint32_t next = exfat_fat_read(vol, c);
    exfat_fat_write(vol, c, 0);
    exfat_cluster_release(vol, c);
    c = next;
  }
  exfat_bitmap_flush(vol);
  // Tells the caller that the chain no longer exists, as opposed to 0 for a file made.
  return 1;
}

}  // namespace

int fsck_check_bitmap(ExfatVolume& vol) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  const bool repair = exfat_options.repair;
  const uint32_t count = vol.cluster_count;
  const uint32_t bytes = uint32_t(exfat_div_round_up(count, 8));
  const uint32_t root_byte = (vol.root_cluster - 2) / 8;
  const uint32_t root_bit = (vol.root_cluster - 2) % 8;
  const uint32_t last_byte = bytes - 1;
  std::vector<uint8_t>& disk = vol.bitmap;
  std::vector<uint8_t>& computed = fsck_state.computed_bitmap;
  exfat_log_debug("root_start=%d, root_rest=%d", int(root_byte), int(root_bit));
  if (count % 8 != 0)
    exfat_log_debug("rest of cluster count(i=%d, rest=%d)", int(last_byte), int(count % 8));

  int differing = 0;
  int lost_dir = 0;  // 0 not tried, 1 ready, -1 failed
  Ownerless chain;
  for (uint32_t i = root_byte; i < bytes && i < disk.size(); ++i) {
    const uint8_t mask = compared_bits(i, root_byte, root_bit, last_byte, count);
    if (((disk[i] ^ computed[i]) & mask) == 0) continue;
    ++differing;
    if (i == root_byte) exfat_log_debug("we have differences");
    else
      exfat_log_debug("Invalid allocated bits, cmap[%d]=0x%02x(expected 0x%02x)", int(i), disk[i],
                      computed[i]);
    if (!repair) continue;
    // Tried once, at the first difference, so a volume without differences gets no new directory.
    if (lost_dir == 0) lost_dir = lost_dir_ready(vol) ? 1 : -1;
    if (lost_dir == 1) {
      if (i == root_byte)
        exfat_log_debug("cmap[root_start]=%x, bit_map[root_start]=%x", disk[i], computed[i]);
      // Worked out anew because preparing the directory may have changed either bitmap since the
      // test above.
      const uint8_t differs = (disk[i] ^ computed[i]) & mask;
      for (int bit = 0; bit < 8; ++bit) {
        if (!((differs >> bit) & 1)) continue;
        const uint32_t cluster = i * 8 + uint32_t(bit) + 2;
        if ((computed[i] >> bit) & 1) {
          // in use but not marked: it is marked, never handed out
          disk[i] = uint8_t(disk[i] | (1u << bit));
        } else {
          add_ownerless(vol, chain, cluster);
        }
      }
      vol.bitmap_dirty = true;
    } else if (i == root_byte) {
      // Without the directory the root's byte is left as it is and only counted as unfixed.
      ++exfat_unfixed;
    } else {
      exfat_log_debug("flush bitmap");
      // Without the directory, ownerless clusters in the other bytes are simply freed. Bits
      // outside the mask stay: disk 0xA6, computed 0x33 and mask 0x0F give 0xA3.
      disk[i] = uint8_t((disk[i] & ~mask) | (computed[i] & mask));
      vol.bitmap_dirty = true;
    }
  }

  if (repair) {
    exfat_bitmap_flush(vol);
    if (chain.count > 0) {
      int rc = place_ownerless(vol, chain);
      if (rc < 0) return -1;
      // Makes the summary below report a flushed bitmap instead of a file that was not made.
      if (rc > 0) chain.count = 0;
    }
  }
  if (differing) {
    if (repair) {
      exfat_log_error("Found %llu(cnt=%d) invalid allocated bits", (unsigned long long)chain.count,
                      differing);
      if (chain.count > 0) exfat_log_fixed("Put ownerless file in %s", LOST_DIR);
      else exfat_log_fixed("bitmap flushed");
    } else {
      exfat_log_error("Found %d invalid allocated bytes", differing);
    }
  }
  return 0;
}
