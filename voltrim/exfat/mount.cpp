// Mount (boot regions, format checks, root directory, write test) and unmount.
#include "exfat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Brings a volume into memory from its boot sector and takes it down again. Mounting checks and,
// in repair mode, mends the two boot regions, then validates the layout, loads the FAT and reads
// the root directory before it marks a writable volume dirty on disk. The steps depend on each
// other: sizes are checked before they are used in shifts, and the root read needs the FAT. Once
// the device is open, a failure goes through mount_fail, which releases whatever was set up.
// Unmounting writes back changed nodes, clears the dirty mark and ends in the same discard.
std::atomic<int> exfat_split_count{0};
// While this is set, exfat_node_release_tree neither warns about nodes still held nor writes dirty
// ones back.
std::atomic<bool> exfat_stopping{false};
int exfat_split_threshold = 200;

namespace {

// Copies the twelve sectors of one boot region over the other.
void copy_boot_region(ExfatVolume& vol, int from, int to) {
  std::vector<uint8_t> region(size_t(vol.sector_size) * EXFAT_BOOT_REGION_SECTORS);
  const uint64_t size = region.size();
  // The main region starts at byte 0 and the backup directly behind it, so the offset of the
  // backup equals the size of one region: 12 * 512 = 6144 with 512-byte sectors.
  exfat_device_read(vol.dev, region.data(), region.size(), from ? size : 0);
  exfat_device_write(vol.dev, region.data(), region.size(), to ? size : 0);
}

void read_boot_sector(ExfatVolume& vol) {
  // 512 bytes do for any sector size, which is not known yet at the first call.
  exfat_device_read(vol.dev, vol.sb.data(), 512, 0);
}

// Follows the root's chain while its clusters are valid, at most ClusterCount of them.
uint32_t root_cluster_count(const ExfatVolume& vol) {
  uint32_t invalid = 0;
  return exfat_chain_length(vol, vol.root_cluster, vol.cluster_count, &invalid);
}

// Passes rc through, so that a failing step can clean up and return in one statement. A caller
// that holds a reference to the root gives it back first.
int mount_fail(ExfatVolume& vol, int rc) {
  exfat_volume_discard(vol);
  return rc;
}

// Takes the geometry from the boot sector; every value that sizes or places anything is
// checked before it is used.
int read_geometry(ExfatVolume& vol) {
  const uint8_t* sb = vol.sb.data();
  vol.sector_bits = sb[exfat_sb::SECTOR_SHIFT];
  vol.cluster_bits = sb[exfat_sb::CLUSTER_SHIFT];
  // Accepts sectors of 512 to 4096 bytes. The cluster shift is only stored here;
  // exfat_volume_mount bounds it before check_layout shifts by it.
  if (vol.sector_bits < 9 || vol.sector_bits > 12) {
    exfat_log_error("unsupported sector size: 2^%d", vol.sector_bits);
    return -EIO;
  }
  vol.sector_size = 1u << vol.sector_bits;
  return 0;
}

// Relies on sector_bits + cluster_bits being at most 25; a larger sum could overflow the shift
// that gives cluster_size.
int check_layout(ExfatVolume& vol) {
  const uint8_t* sb = vol.sb.data();
  vol.fat_offset = base::load_le32(sb + exfat_sb::FAT_OFFSET);
  vol.fat_length = base::load_le32(sb + exfat_sb::FAT_LENGTH);
  vol.heap_offset = base::load_le32(sb + exfat_sb::HEAP_OFFSET);
  vol.cluster_count = base::load_le32(sb + exfat_sb::CLUSTER_COUNT);
  vol.root_cluster = base::load_le32(sb + exfat_sb::ROOT_CLUSTER);
  vol.cluster_size = 1u << (vol.sector_bits + vol.cluster_bits);
  vol.bitmap_count = vol.cluster_count;
  // Cluster numbers start at 2, so the highest is cluster_count + 1. This limit keeps it at
  // 0xFFFFFFF6 or less, below the values the FAT reserves for bad clusters and chain ends.
  if (vol.cluster_count == 0 || vol.cluster_count > 0xFFFFFFF5u) {
    exfat_log_error("invalid cluster count %u", vol.cluster_count);
    return -EIO;
  }
  // The FAT has 4 bytes per cluster plus two leading entries: 1000 clusters need 4008 bytes, so 8
  // sectors of 512 pass and 7 do not. The 64-bit casts keep the products from wrapping.
  if (uint64_t(vol.fat_length) * vol.sector_size < (uint64_t(vol.cluster_count) + 2) * 4) {
    exfat_log_error("FAT of %u sectors is too small for %u clusters", vol.fat_length,
                    vol.cluster_count);
    return -EIO;
  }
  // The two boot regions of twelve sectors take sectors 0 to 23, so the FAT can start at 24 at the
  // earliest and has to end before the heap.
  if (vol.fat_offset < 24 || uint64_t(vol.fat_offset) + vol.fat_length > vol.heap_offset) {
    exfat_log_error("FAT at sector %u with %u sectors overlaps the cluster heap at sector %u",
                    vol.fat_offset, vol.fat_length, vol.heap_offset);
    return -EIO;
  }
  const uint64_t end = (uint64_t(vol.heap_offset) << vol.sector_bits) +
                       (uint64_t(vol.cluster_count) << (vol.sector_bits + vol.cluster_bits));
  // A device size of 0 counts as unknown and skips this test.
  if (vol.dev.size != 0 && end > vol.dev.size) {
    exfat_log_error("%u clusters do not fit on the device", vol.cluster_count);
    return -EIO;
  }
  if (!exfat_cluster_valid(vol, vol.root_cluster)) {
    exfat_log_error("invalid root directory cluster 0x%x", vol.root_cluster);
    return -EIO;
  }
  return 0;
}

}  // namespace

// Also works on a volume that is only partly set up, as after a failed mount. The tree goes before
// the device is closed, because releasing it may still write dirty nodes.
void exfat_volume_discard(ExfatVolume& vol) {
  if (vol.root) {
    exfat_node_release_tree(vol, vol.root);
    exfat_node_free(vol.root);
    vol.root = nullptr;
  }
  if (vol.dev.fd >= 0) exfat_device_close(vol.dev);
  vol.sb.clear();
  vol.bitmap.clear();
  vol.fat.reset();
  vol.fat_entries = 0;
  vol.upcase.clear();
  vol.upcase_count = 0;
  vol.zero_cluster.clear();
  vol.bitmap_found = vol.upcase_found = false;
}

int exfat_volume_mount(ExfatVolume& vol, const char* path, int mode) {
  exfat_time_zone_init();
  exfat_volume_discard(vol);
  vol.read_only = 0;
  vol.bitmap_dirty = false;
  memset(vol.label, 0, sizeof vol.label);

  std::optional<ExfatDevice> dev = exfat_device_open(path, mode);
  if (!dev) return -ENODEV;
  vol.dev = *dev;
  // Both values count as read-only, as later code tests for nonzero; -1 records that the caller
  // accepted either mode.
  if (!vol.dev.writable) vol.read_only = mode == EXFAT_MODE_ANY ? -1 : 1;

  vol.sb.assign(512, 0);
  read_boot_sector(vol);
  exfat_print("Checking boot region and root directory...\n");
  FsckTimer timer;
  fsck_timer_start(timer);

  // The boot region's size depends on the sector size: check it and the name first.
  if (memcmp(vol.sb.data() + 3, "EXFAT   ", 8) != 0) {
    exfat_log_error("exFAT file system is not found");
    return mount_fail(vol, -EIO);
  }
  if (read_geometry(vol) != 0) return mount_fail(vol, -EIO);

  std::vector<uint8_t> sector(vol.sector_size);
  // A negative result means that the region did not verify; otherwise it is the region's checksum,
  // which is why it is held in 64 bits.
  int64_t main_sum = exfat_verify_boot_region(vol.dev, sector.data(), vol.sector_size, 0);
  int64_t backup_sum = exfat_verify_boot_region(vol.dev, sector.data(), vol.sector_size, 1);
  if (exfat_options.repair) {
    bool stop = false;
    // With one good region, that one is copied over the other. With two bad ones, or two good ones
    // whose sums differ, nothing tells which to keep, so the mount stops.
    if (main_sum >= 0 && backup_sum < 0) {
      copy_boot_region(vol, 0, 1);
      if (exfat_device_sync(vol.dev) != 0) stop = true;
      else exfat_log_fixed("Backup boot region");
    } else if (main_sum < 0 && backup_sum >= 0) {
      copy_boot_region(vol, 1, 0);
      if (exfat_device_sync(vol.dev) != 0) stop = true;
      else exfat_log_fixed("Boot region flushed");
      // The sector in memory is still the bad one, so it is read again from the restored region.
      // For the same reason the name and geometry are checked once more below.
      read_boot_sector(vol);
    } else if (main_sum < 0 && backup_sum < 0) {
      exfat_print("Checksum error.Need to format.\n");
      stop = true;
    } else if (main_sum != backup_sum) {
      exfat_print("VBR inconsistent.Need to format.\n");
      stop = true;
    }
    if (stop) {
      exfat_print("Checking stoped.\n");
      return mount_fail(vol, -EIO);
    }
  } else if (main_sum >= 0 && backup_sum >= 0 && main_sum != backup_sum) {
    // what a repair cannot mend is a finding of the check too
    exfat_log_error("VBR inconsistent: checksum 0x%x, backup checksum 0x%x", uint32_t(main_sum),
                    uint32_t(backup_sum));
  }

  const uint8_t* sb = vol.sb.data();
  if (memcmp(sb + 3, "EXFAT   ", 8) != 0) {
    exfat_log_error("exFAT file system is not found");
    return mount_fail(vol, -EIO);
  }
  if (read_geometry(vol) != 0) return mount_fail(vol, -EIO);
  uint64_t partition_offset = base::load_le64(sb + exfat_sb::PARTITION_OFFSET);
  if (partition_offset != vol.dev.partition_start) {
    exfat_log_error(
        "Formatted partition offset(%llu bytes) does not match actual partition offset(%llu "
        "bytes)",
        (unsigned long long)partition_offset, (unsigned long long)vol.dev.partition_start);
    return mount_fail(vol, -EIO);
  }
  if (sb[exfat_sb::VERSION_MAJOR] != 1 || sb[exfat_sb::VERSION_MINOR] != 0) {
    exfat_log_error("unsupported exFAT version: %hhu.%hhu", sb[exfat_sb::VERSION_MAJOR],
                    sb[exfat_sb::VERSION_MINOR]);
    return mount_fail(vol, -EIO);
  }
  if (sb[exfat_sb::FAT_COUNT] != 1) {
    exfat_log_error("unsupported FAT count: %hhu", sb[exfat_sb::FAT_COUNT]);
    return mount_fail(vol, -EIO);
  }
  // Caps clusters at 32 MiB, for example 2^9 bytes times 2^16 sectors. This must stay ahead of
  // check_layout, which shifts by the sum.
  if (vol.sector_bits + vol.cluster_bits > 25) {
    exfat_log_error("too big cluster size: 2^%d", vol.sector_bits + vol.cluster_bits);
    return mount_fail(vol, -EIO);
  }
  if (check_layout(vol) != 0) return mount_fail(vol, -EIO);
  exfat_fat_load(vol);

  vol.zero_cluster.assign(vol.cluster_size, 0);
  vol.root = exfat_node_alloc();
  vol.root->flags = EXFAT_ATTRIB_DIR;
  vol.root->start_cluster = vol.root_cluster;
  // No directory entry records the root's length, so it comes from the chain: 3 clusters of 32768
  // bytes give 98304.
  vol.root->size = uint64_t(root_cluster_count(vol)) * vol.cluster_size;

  // This reference is kept for as long as the volume is mounted; the failure paths below drop it
  // before they discard the volume.
  exfat_node_ref(vol.root);
  int rc = exfat_read_dir_checked(vol, vol.root, false);
  // Both found flags were cleared by the discard at the start, so an earlier mount cannot satisfy
  // these tests.
  if (rc == 0 && !vol.upcase_found) {
    exfat_log_error("upcase table is not found");
    rc = -EIO;
  }
  if (rc == 0 && !vol.bitmap_found) {
    exfat_log_error("clusters bitmap is not found");
    rc = -EIO;
  }
  if (rc != 0) {
    exfat_node_unref(vol, vol.root);
    return mount_fail(vol, rc);
  }

  exfat_system_clusters_check(vol);
  if (exfat_options.repair) {
    rc = exfat_disk_test(vol, path);
    if (rc != 0) {
      exfat_node_unref(vol, vol.root);
      return mount_fail(vol, rc);
    }
  }

  for (int list = 0; list < 2; ++list) {
    ExfatNode* node = exfat_first_child(vol.root, list);
    while (node) {
      // Taken before the delete, after which the node may be gone.
      ExfatNode* next = node->next;
      if (node->error && exfat_options.repair) {
        // Copied for the message below, since the last unref may free the node and its name.
        std::string name = exfat_node_name(node);
        // Holds the node through the delete. When the count falls back to 0, exfat_node_unref
        // gives back the clusters of an unlinked node and frees it.
        exfat_node_ref(node);
        rc = exfat_node_delete(vol, node);
        exfat_node_unref(vol, node);
        if (rc != 0) {
          exfat_node_unref(vol, vol.root);
          return mount_fail(vol, rc);
        }
        exfat_log_fixed("delete dir/file '%s'", name.c_str());
      }
      node = next;
    }
  }

  fsck_timer_report("Checking boot region and root directory", timer);
  uint16_t flags = base::load_le16(vol.sb.data() + exfat_sb::VOLUME_FLAGS);
  if (flags & exfat_sb::VOLUME_DIRTY) exfat_log_warn("volume was not unmounted cleanly");

  if (vol.read_only != 0) return 0;
  // The mark stays on disk until exfat_volume_unmount clears it, so a run that breaks off shows at
  // the next mount. The boot checksum leaves the flags out and needs no update.
  base::store_le16(vol.sb.data() + exfat_sb::VOLUME_FLAGS,
                   uint16_t(flags | exfat_sb::VOLUME_DIRTY));
  exfat_device_write(vol.dev, vol.sb.data(), 512, 0);
  if (exfat_device_sync(vol.dev) != 0) {
    exfat_node_unref(vol, vol.root);
    return mount_fail(vol, -EIO);
  }
  return 0;
}

void exfat_volume_unmount(ExfatVolume& vol) {
  if (vol.dev.fd < 0) return;
  exfat_device_sync(vol.dev);
  if (vol.root) {
    // the run ends here: the nodes' memory goes with the pool
    exfat_node_release_tree(vol, vol.root, false);
    // Keeps exfat_volume_discard from walking the released tree again.
    vol.root = nullptr;
  }
  if (vol.read_only == 0 && !vol.sb.empty()) {
    uint8_t* sb = vol.sb.data();
    base::store_le16(sb + exfat_sb::VOLUME_FLAGS,
                uint16_t(base::load_le16(sb + exfat_sb::VOLUME_FLAGS) & ~exfat_sb::VOLUME_DIRTY));
    // 0xFF means that the percentage is not available, and it is left so.
    if (sb[exfat_sb::PERCENT_IN_USE] != 0xFF && vol.cluster_count) {
      uint64_t count = vol.cluster_count;
      uint64_t used = count - exfat_free_cluster_count(vol);
      // Adding half the count rounds to the nearest percent: 126 of 1000 clusters give (12600 +
      // 500) / 1000 = 13.
      sb[exfat_sb::PERCENT_IN_USE] = uint8_t((used * 100 + count / 2) / count);
    }
    exfat_device_write(vol.dev, sb, 512, 0);
    exfat_device_sync(vol.dev);
  }
  exfat_volume_discard(vol);
}

namespace {

// One transfer of the write test, tried up to four times while it fails with EIO.
bool disk_test_transfer(bool write, int fd, void* buffer, size_t size, off_t offset) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = write ? pwrite(fd, buffer, size, offset) : pread(fd, buffer, size, offset);
    if (n == ssize_t(size)) return true;
    // A short transfer is not retried, and errno says nothing about it.
    if (n >= 0 || errno != EIO) return false;
  }
  return false;
}

struct AlignedBuffer {
  void* data = nullptr;
  ~AlignedBuffer() { free(data); }
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Writes a test word to the first sector of a free cluster and reads it back. Returns 0 if it
// matches or the test is skipped, and -1 if the device cannot be opened or the data differs.
int exfat_disk_test(ExfatVolume& vol, const char* path) {
  Descriptor dev;
  // Direct I/O goes past the page cache, so the read below asks the device itself. It needs an
  // aligned buffer and offset, hence the page checks.
  dev.fd = open(path, O_RDWR | O_DIRECT);
  if (dev.fd < 0 && errno == EINVAL) dev.fd = open(path, O_RDWR);  // no direct I/O here
  if (dev.fd < 0) {
    exfat_print("open %s failed while checking disk.\n", path);
    return -1;
  }
  // One bit per cluster, rounded up to bytes: 10 clusters take 2. The search wants a zero byte,
  // meaning free clusters, so that no file data is overwritten.
  uint32_t bytes = uint32_t(exfat_div_round_up(vol.cluster_count, 8));
  uint32_t i = 0;
  while (i < bytes && i < vol.bitmap.size() && vol.bitmap[i] != 0) ++i;
  if (vol.cluster_count == 0 || i >= bytes || i >= vol.bitmap.size() ||
      uint64_t(i) * 8 >= vol.cluster_count) {
    exfat_log_warn("No enough space on disk, check skipped");
    return 0;
  }
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  exfat_log_debug("page size is %zu bytes", page);
  AlignedBuffer buf;
  if (posix_memalign(&buf.data, page, vol.sector_size) != 0) {
    // After a failure the pointer is not to be relied on, and the destructor would pass it to
    // free.
    buf.data = nullptr;
    exfat_log_warn("No space for checking disk, check skipped");
    return 0;
  }
  // Bitmap byte i starts at the cluster with index i * 8 in the heap: byte 3 leads to index 24.
  uint64_t offset = (uint64_t(vol.heap_offset) << vol.sector_bits) +
                    (uint64_t(i) * 8 << (vol.sector_bits + vol.cluster_bits));
  if (offset % page != 0) {
    exfat_log_warn("address of cluster isn't align with pgsize, check skipped");
    return 0;
  }
  exfat_log_debug("write data to cluster(%d)", int(i * 8));
  auto* word = static_cast<uint8_t*>(buf.data);
  if (!disk_test_transfer(false, dev.fd, buf.data, vol.sector_size, off_t(offset)))
    exfat_log_bug("read error while checking disk");
  // Picks a word that differs from the present one, so that a write which never arrives shows as a
  // mismatch.
  uint32_t value = base::load_le32(word) == 0x77657264u ? 0 : 0x77657264u;
  base::store_le32(word, value);
  if (!disk_test_transfer(true, dev.fd, buf.data, vol.sector_size, off_t(offset)))
    exfat_log_bug("write error at (%llu) while checking disk", (unsigned long long)offset);
  memset(buf.data, 0, vol.sector_size);
  if (!disk_test_transfer(false, dev.fd, buf.data, vol.sector_size, off_t(offset)))
    exfat_log_bug("read error while checking disk");
  if (base::load_le32(word) != value) {
    exfat_print("data inconsistent.\n");
    return -1;
  }
  return 0;
}
