// Directory iteration, free entry slots, and opening a directory for a walk.
#include "exfat.h"

// Walks a directory's entries along its cluster chain, finds or makes room for new entry sets, and
// hands out the child nodes of a directory that has been read. An iterator must be opened before
// use; offsets count bytes from the start of the directory, and their remainder by the cluster
// size gives the place inside the current cluster. The position helpers do the same walk on a bare
// cluster and offset, without the iterator's buffer. Handles work on nodes instead: opening one
// reads the directory and holds a reference until it is closed.
int exfat_dir_iter_open(ExfatVolume& vol, ExfatNode* dir, ExfatDirIter& it) {
  if (!exfat_is_dir(dir)) exfat_log_bug("not a directory");
  it.dir = dir;
  it.dev = &vol.dev;
  it.cluster = dir->start_cluster;
  it.offset = 0;
  it.clusters_read = 1;
  if (it.chunk_size != vol.cluster_size) {
    it.chunk = std::make_unique_for_overwrite<uint8_t[]>(vol.cluster_size);
    it.chunk_size = vol.cluster_size;
  }
  if (!exfat_cluster_valid(vol, it.cluster)) {
    exfat_log_error("invalid cluster 0x%x while reading directory", it.cluster);
    return -EIO;
  }
  it.cluster_at = exfat_cluster_offset(vol, it.cluster);
  // A reused buffer still holds bytes of an earlier cluster; zero marks them all as not read.
  it.loaded = 0;
  return 0;
}

// The opening cluster already counts as one, so a volume of 100 clusters allows 99 moves. On
// failure the iterator is left where it was.
int exfat_dir_iter_next_cluster(ExfatVolume& vol, ExfatDirIter& it) {
  uint32_t next = exfat_cluster_next(vol, it.dir, it.cluster);
  // a directory can hold no more clusters than the volume has: a longer walk is a loop
  if (!exfat_cluster_valid(vol, next) || it.clusters_read >= vol.cluster_count) {
    exfat_log_error("invalid cluster 0x%x while reading directory", next);
    return 1;
  }
  it.cluster = next;
  ++it.clusters_read;
  it.cluster_at = exfat_cluster_offset(vol, next);
  it.loaded = 0;
  return 0;
}

int exfat_entry_position_next(const ExfatVolume& vol, const ExfatNode* parent, uint32_t* cluster,
                              uint64_t* offset) {
  *offset += EXFAT_ENTRY_SIZE;
  // Size and chain matter only at a cluster boundary, which relies on directory sizes being whole
  // clusters. With 4096-byte clusters, going from 4064 to 4096 ends a one-cluster directory and
  // otherwise follows the chain.
  if (*offset % vol.cluster_size != 0) return 0;
  if (*offset >= parent->size) return 1;
  *cluster = exfat_cluster_next(vol, parent, *cluster);
  return exfat_cluster_valid(vol, *cluster) ? 0 : 1;
}

// Passes over entries whose in-use bit is clear. It also stops with 0 on an end-of-directory
// entry, so the caller must check the type it lands on.
int exfat_set_entry_next(const ExfatVolume& vol, const ExfatNode* parent, uint32_t* cluster,
                         uint64_t* offset) {
  for (;;) {
    if (exfat_entry_position_next(vol, parent, cluster, offset) != 0) return 1;
    if (!exfat_cluster_valid(vol, *cluster)) return 1;
    uint8_t type = 0;
    exfat_device_read(vol.dev, &type, 1,
                      exfat_cluster_offset(vol, *cluster) + *offset % vol.cluster_size);
    if (type == 0 || (type & EXFAT_ENTRY_VALID)) return 0;
  }
}

namespace {

// Makes the entry after the iterator's one an end-of-directory entry, unless the directory ends
// there or it is one already.
void end_after(ExfatVolume& vol, ExfatNode* dir, const ExfatDirIter& it) {
  uint32_t cluster = it.cluster;
  uint64_t offset = it.offset;
  if (exfat_entry_position_next(vol, dir, &cluster, &offset) != 0) return;
  const uint64_t at = exfat_cluster_offset(vol, cluster) + offset % vol.cluster_size;
  uint8_t type = 0;
  exfat_device_read(vol.dev, &type, 1, at);
  if (type == 0) return;
  type = 0;
  exfat_device_write(vol.dev, &type, 1, at);
}

}  // namespace

// Finds consecutive free slots, which may span clusters, and returns the position of the first.
// The slots are not reserved, and entries must be at least 1. The outputs may be changed even when
// the call fails.
int exfat_dir_find_slots(ExfatVolume& vol, ExfatNode* dir, uint32_t* cluster, uint64_t* offset,
                         int entries) {
  ExfatDirIter it;
  if (exfat_dir_iter_open(vol, dir, it) != 0) return -EIO;
  int found = 0;
  // From the first end-of-directory entry on every slot is free, whatever it holds: a reader
  // never looks past that entry. A set placed there is followed by a new end entry.
  bool past_end = false;
  for (;;) {
    if (it.offset >= dir->size) {
      // Free slots at the tail count towards the run. With 512-byte clusters, 19 entries wanted
      // and 2 found, 17 * 32 = 544 bytes are missing, so the directory grows by two clusters.
      uint64_t missing = uint64_t(entries - found) * EXFAT_ENTRY_SIZE;
      uint64_t grow = exfat_div_round_up(missing, vol.cluster_size) * vol.cluster_size;
      uint64_t old_size = dir->size;
      int rc = exfat_node_resize(vol, dir, old_size + grow, true);
      if (rc != 0) return rc;
      // the walk goes on in the new clusters
      it.offset = old_size - EXFAT_ENTRY_SIZE;
      if (exfat_dir_iter_next(vol, it) != 0) return -EIO;
      continue;
    }
    const uint8_t type = it.entry()[0];
    past_end = past_end || type == 0;
    if (past_end || !(type & EXFAT_ENTRY_VALID)) {
      if (found == 0) {
        *cluster = it.cluster;
        *offset = it.offset;
      }
      if (++found == entries) {
        // The set will overwrite the old end entry; without a new one, readers would run on into
        // stale bytes.
        if (past_end) end_after(vol, dir, it);
        return 0;
      }
    } else {
      found = 0;
    }
    if (exfat_dir_iter_next(vol, it) != 0) return -EIO;
  }
}

int exfat_dir_open(ExfatVolume& vol, ExfatNode* dir, ExfatDirHandle& handle, bool fill) {
  // Taken before the read, and given back if it fails; on success the handle keeps it.
  exfat_node_ref(dir);
  int rc = exfat_read_dir_checked(vol, dir, fill);
  if (rc != 0) {
    exfat_node_unref(vol, dir);
    return rc;
  }
  handle.dir = dir;
  return 0;
}

// The returned node carries a new reference for the caller to drop; the one on previous is not
// dropped here. Branch 1 walks the second list, or the first when the second is empty.
ExfatNode* exfat_dir_next(ExfatDirHandle& handle, ExfatNode* previous, int branch) {
  ExfatNode* node;
  if (previous) node = previous->next;
  else if (branch == 1 && exfat_first_child(handle.dir, 1)) node = exfat_first_child(handle.dir, 1);
  else node = exfat_first_child(handle.dir, 0);
  if (node) exfat_node_ref(node);
  return node;
}

void exfat_dir_close(ExfatVolume& vol, ExfatDirHandle& handle) {
  if (handle.dir) exfat_node_unref(vol, handle.dir);
  handle.dir = nullptr;
}

void exfat_entry_type_repair(ExfatVolume& vol, ExfatDirIter& it, uint8_t type) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  // Buffer and disk change together under the lock, so a later look through this iterator sees the
  // new type.
  it.entry()[0] = type;
  exfat_device_write(vol.dev, &type, 1, exfat_dir_iter_position(vol, it));
  exfat_log_fixed("Entry type repaired");
}
