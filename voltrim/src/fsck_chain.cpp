// Chains against sizes and the bitmap, and cluster ownership (cross-links).
#include "fsck.h"

#include <algorithm>

namespace {

// Tests a node's chain in two ways: its length against the node's size and the bitmap, and its
// clusters against a process-wide owner map. Each claimed cluster's slot receives the start
// cluster of its chain, with 0 for unclaimed, so the first claimant keeps the cluster and a later
// one learns of the crossing. Claims are atomic and stay in the map, which is why a node whose
// claim succeeded is flagged and not walked again. A crossing is repaired by
// fsck_check_crosslinks, which erases the later entry or cuts its chain. Numbers beyond the map
// yield null here and are handled as invalid clusters.
uint32_t* owner_slot(uint32_t cluster) {
  if (cluster >= fsck_state.owner_entries) return nullptr;
  return &fsck_state.owner_map[cluster];
}

}  // namespace

int fsck_check_chain(ExfatVolume& vol, ExfatNode* node) {
  if (node->error) {
    exfat_log_debug("error node marked before");
    return 0;
  }
  const bool repair = exfat_options.repair;
  const bool contiguous = node->flags & EXFAT_NODE_CONTIGUOUS;
  const bool is_root = node == vol.root;
  const uint64_t expected = exfat_clusters_of(vol, node->size);
  // An empty node passes without a look at its start cluster.
  if (expected == 0) return 0;
  // the name is needed only for a finding
  std::string name_text;
  auto name = [&]() -> const char* {
    if (name_text.empty()) name_text = exfat_node_name(node);
    return name_text.c_str();
  };
  // Without repair this asks for exit status 3; with repair it changes nothing and hands 1 to the
  // caller.
  auto invalid_file = [&](uint32_t cluster) {
    exfat_log_debug("file `%s' has invalid cluster 0x%x", name(), cluster);
    exfat_log_error("Invalid file %s", name());
    if (!repair) exfat_exit(3);
    return 1;
  };
  // a chain longer than the volume has clusters cannot be walked to its end
  if (expected > vol.cluster_count) return invalid_file(node->start_cluster);

  uint32_t c = node->start_cluster;
  uint64_t walked = 0;
  while (walked < expected) {
    if (is_root) exfat_log_debug("root cluster=0x%x", c);
    if (!exfat_cluster_valid(vol, c)) return invalid_file(c);
    // Counted only once the cluster is known to be valid, so after the loop walked is the length
    // that can be relied on for the size.
    ++walked;
    if (!exfat_bitmap_get(vol, c)) {
      exfat_log_error("cluster 0x%x of file '%s' is not allocated", c, name());
      if (repair) {
        std::lock_guard<std::recursive_mutex> guard(vol.lock);
        exfat_bitmap_set(vol, c);
        exfat_log_fixed("rebuild bitmap");
      }
    }
    if (walked == expected) {
      // A contiguous node does not use the FAT for its chain, so only the others need an end mark
      // at the last cluster.
      if (!contiguous) {
        uint32_t next = exfat_fat_read(vol, c);
        if (next != EXFAT_CLUSTER_END) {
          exfat_log_error("FAT allocated clusters not equal to the node size");
          exfat_log_debug("to set FAT num=%x, (%s)", c, name());
          if (repair) {
            exfat_fat_write(vol, c, EXFAT_CLUSTER_END);
            exfat_log_fixed("truncate FAT to fit the node size");
          }
        }
      }
      break;
    }
    uint32_t next = exfat_cluster_next(vol, node, c);
    if (next == EXFAT_CLUSTER_END) break;
    c = next;
  }
  if (walked < expected) {
    exfat_log_error("End of file '%s', node size not equal to FAT clusters", name());
    if (repair) {
      std::lock_guard<std::recursive_mutex> guard(vol.lock);
      // The size shrinks to what the chain holds: with 4096-byte clusters, 20000 bytes call for
      // five, and a chain ending after three leaves 12288.
      node->size = walked * vol.cluster_size;
      node->flags |= EXFAT_NODE_DIRTY;
      exfat_log_fixed("size of '%s' repaired", name());
    }
  }
  return 0;
}

namespace {

// Claims the node's chain; *cycle tells that the crossing cluster was claimed earlier in this
// same walk (the chain loops back into itself).
uint32_t claim_chain(ExfatVolume& vol, ExfatNode* node, bool* cycle) {
  const bool contiguous = node->flags & EXFAT_NODE_CONTIGUOUS;
  const uint64_t count = exfat_clusters_of(vol, node->size);
  // The loop below claims before it compares with count, so a count of 0 would never match and has
  // to be caught here.
  if (contiguous && count == 0) {
    node->chain_checked = true;
    return 0;
  }
  uint32_t c = node->start_cluster;
  uint32_t previous = 0;
  uint64_t claimed = 0;
  for (;;) {
    uint32_t* slot = exfat_cluster_valid(vol, c) ? owner_slot(c) : nullptr;
    if (!slot) {
      exfat_log_error("Invalid cluster number(%d)", int(c));
      if (!exfat_options.repair) {
        exfat_print("Cannot verify because of earlier errors.Use '-R' to recovery it");
        exfat_exit(3);
      }
      std::lock_guard<std::recursive_mutex> guard(vol.lock);
      // Cluster numbers start at 2, so a previous of 0 means the very first cluster was bad and
      // there is no link to cut.
      if (!contiguous && previous != 0) exfat_fat_write(vol, previous, EXFAT_CLUSTER_END);
      node->size = claimed * vol.cluster_size;
      if (claimed == 0) node->start_cluster = 0;
      node->flags |= EXFAT_NODE_DIRTY;
      exfat_log_fixed("truncate FAT chain and discard invalid cluster number");
      break;
    }
    uint32_t expected_owner = 0;
    // Succeeds only on a slot still 0, so of two threads reaching the same cluster just one gets
    // it. On failure expected_owner holds the present owner, which the cycle test needs. A chain
    // that loops also ends here, at its own earlier claim.
    if (!std::atomic_ref<uint32_t>(*slot).compare_exchange_strong(expected_owner,
                                                                  node->start_cluster)) {
      exfat_log_error("Found crosslinked chain(at %d)", int(c));
      *cycle = claimed > 0 && expected_owner == node->start_cluster;
      // The clusters claimed so far keep their owner, and chain_checked stays false.
      return c;
    }
    ++claimed;
    if (contiguous) {
      if (claimed == count) break;
      previous = c;
      ++c;
    } else {
      // The FAT's end mark alone ends such a chain; the node's size plays no part.
      uint32_t next = exfat_fat_read(vol, c);
      if (next == EXFAT_CLUSTER_END) break;
      previous = c;
      c = next;
    }
  }
  node->chain_checked = true;
  return 0;
}

}  // namespace

// For callers that only need the crossing cluster, or 0 if there is none. The crossing itself is
// not repaired, though an invalid cluster number still is.
uint32_t fsck_claim_chain(ExfatVolume& vol, ExfatNode* node) {
  bool cycle = false;
  return claim_chain(vol, node, &cycle);
}

int fsck_check_crosslinks(ExfatVolume& vol, ExfatNode* node) {
  // A second walk over a checked chain would meet its own claims and report them as a crossing.
  if (node->start_cluster == 0 || node->chain_checked || (node->flags & EXFAT_NODE_ERASED))
    return 0;
  bool cycle = false;
  uint32_t cross = claim_chain(vol, node, &cycle);
  if (cross == 0 || !exfat_options.repair) return 0;
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  // Crossing at the first cluster leaves this node nothing of its own. If the chain merely loops
  // back to its start, the clusters are its own and the cut below is enough.
  if (cross == node->start_cluster && !cycle) {
    exfat_entry_erase(vol, node);
    // the chain belongs to the entry set that claimed it first: nothing of it is freed here
    node->flags |= EXFAT_NODE_ERASED;
    node->start_cluster = 0;
    node->size = 0;
    // Cleared after the erasure so that the node does not count as having changes to write.
    node->flags &= ~EXFAT_NODE_DIRTY;
    exfat_log_fixed("chain cross at start cluster, entry erased");
    return 0;
  }
  exfat_log_debug("chain cross cluster=%d", int(cross));
  const bool contiguous = node->flags & EXFAT_NODE_CONTIGUOUS;
  uint32_t c = node->start_cluster;
  // Starts at 1 because the start cluster is kept. For 20 -> 21 -> 11 with 11 owned by another
  // file, the loop stops at 21 with two kept, and 21 gets the end mark.
  uint64_t kept = 1;
  for (;;) {
    uint32_t next = exfat_cluster_next(vol, node, c);
    if (next == cross || !exfat_cluster_valid(vol, next) || kept >= vol.cluster_count) break;
    c = next;
    ++kept;
  }
  exfat_log_debug("truncate cluster=%d", int(c));
  if (!contiguous) exfat_fat_write(vol, c, EXFAT_CLUSTER_END);
  // Cuts the size only if it no longer fits: with two 4096-byte clusters kept, 10000 becomes 8192
  // but 5000 stays.
  node->size = std::min<uint64_t>(node->size, kept * vol.cluster_size);
  node->cursor_index = node->cursor_cluster = 0;
  node->flags |= EXFAT_NODE_DIRTY;
  // a chain that looped into itself lost nothing by the cut
  if (exfat_is_dir(node) && !cycle) {
    exfat_log_debug("crosslinded directory");
    // Makes fsck_check_chain pass over this directory from now on.
    node->error = true;
  }
  exfat_log_fixed("crosslinked chains repaired");
  return 0;
}
