// The in-memory tree of entry-set nodes: allocation, references, write-back and release.
#include "exfat.h"

#include <cstring>
#include <new>
#include <stdexcept>

void ExfatNodeName::assign(const uint16_t* first, const uint16_t* last) {
  release();
  if (first == last) return;
  const size_t length = size_t(last - first) - (last[-1] == 0 ? 1 : 0);  // without the end
  if (length > EXFAT_NAME_MAX) throw std::length_error("name of more than 255 units");
  if (length <= INLINE_UNITS) {
    uint64_t bits = 0;
    uint16_t all = 0;
    for (size_t i = length; i-- > 0;) {
      all |= first[i];
      bits = bits << 8 | uint8_t(first[i]);
    }
    if (all < 0x100) {
      bits_ = bits << 8 | INLINE;
      return;
    }
  }
  const size_t units = length + 1;  // with the ending 0
  // one byte a unit where that takes a smaller piece and the units allow it
  if (exfat_piece_kind(units) < exfat_piece_kind(units * 2)) {
    auto* bytes = static_cast<uint8_t*>(exfat_piece_take(exfat_piece_kind(units)));
    uint16_t all = 0;
    for (size_t i = 0; i < length; ++i) {
      all |= first[i];
      bytes[i] = uint8_t(first[i]);
    }
    if (all < 0x100) {
      bytes[length] = 0;
      bits_ = reinterpret_cast<uintptr_t>(bytes) | NARROW;
      return;
    }
    exfat_piece_give(exfat_piece_kind(units), bytes);
  }
  auto* wide = static_cast<uint16_t*>(exfat_piece_take(exfat_piece_kind(units * 2)));
  std::memcpy(wide, first, length * sizeof(uint16_t));
  wide[length] = 0;
  bits_ = reinterpret_cast<uintptr_t>(wide) | WIDE;
}

void ExfatNodeName::release() {
  const uint64_t kind = bits_ & KIND;
  void* piece = reinterpret_cast<void*>(uintptr_t(bits_ & ~KIND));
  bits_ = 0;
  if (kind == INLINE || !piece) return;
  size_t bytes = 0;
  if (kind == NARROW) {
    bytes = std::strlen(static_cast<const char*>(piece)) + 1;
  } else {
    const auto* wide = static_cast<const uint16_t*>(piece);
    size_t units = 1;
    while (wide[units - 1] != 0) ++units;
    bytes = units * 2;
  }
  exfat_piece_give(exfat_piece_kind(bytes), piece);
}

const uint16_t* ExfatNodeName::units(uint16_t* room) const {
  const uint64_t kind = bits_ & KIND;
  if (kind == WIDE) return reinterpret_cast<const uint16_t*>(uintptr_t(bits_));
  size_t i = 0;
  if (kind == INLINE) {
    for (uint64_t rest = bits_ >> 8; rest != 0; rest >>= 8) room[i++] = uint16_t(rest & 0xFF);
  } else {
    const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(bits_ & ~KIND));
    for (; bytes[i] != 0; ++i) room[i] = bytes[i];
  }
  room[i] = 0;
  return room;
}

ExfatNode* exfat_node_alloc() { return new (exfat_piece_take(EXFAT_PIECE_NODE)) ExfatNode(); }

// A freed node stays readable until it is handed out again: it is in no list and has none.
void exfat_node_free(ExfatNode* node) {
  node->parent = node->next = nullptr;
  if (ExfatChildren* children = node->children) {
    children->child[0] = children->child[1] = nullptr;
    children->child_index.reset();
    exfat_piece_give(EXFAT_PIECE_CHILDREN, children);
    node->children = nullptr;
  }
  node->name.release();
  exfat_piece_give(EXFAT_PIECE_NODE, node);
}

// A child-list piece holds its (empty) lists from the moment it is cut.
ExfatNode*& exfat_child_list(ExfatNode* dir, int list) {
  if (!dir->children)
    dir->children =
        std::launder(static_cast<ExfatChildren*>(exfat_piece_take(EXFAT_PIECE_CHILDREN)));
  return dir->children->child[list];
}

void exfat_node_pool_clear() { exfat_pieces_clear(); }

namespace {

// The count after adding delta. Only the nodes that both threads of a split can reach (the
// shared ones) need an atomic change; every other node is reached by one thread only.
int add_references(ExfatNode* node, int delta) {
  if (node->shared) return node->references.fetch_add(delta) + delta;
  const int count = node->references.load(std::memory_order_relaxed) + delta;
  node->references.store(count, std::memory_order_relaxed);
  return count;
}

}  // namespace

ExfatNode* exfat_node_ref(ExfatNode* node) {
  add_references(node, 1);
  return node;
}

void exfat_node_unref(ExfatVolume& vol, ExfatNode* node) {
  int left = add_references(node, -1);
  if (left < 0) {
    exfat_log_bug("reference counter of `%s' is below zero", exfat_node_name(node).c_str());
  }
  if (left == 0 && ((node->flags & (EXFAT_NODE_DIRTY | EXFAT_NODE_UNLINKED)) || vol.bitmap_dirty)) {
    std::lock_guard<std::recursive_mutex> guard(vol.lock);
    if ((node->flags & EXFAT_NODE_DIRTY) && !(node->flags & EXFAT_NODE_UNLINKED))
      exfat_node_flush(vol, node);
    if (node->flags & EXFAT_NODE_UNLINKED) {
      // the last holder is gone: give back the clusters, then the node
      node->references = 1;
      exfat_node_resize(vol, node, 0, false);
      node->references = 0;
      exfat_node_free(node);
    }
    if (vol.bitmap_dirty) exfat_bitmap_flush(vol);
  }
}

namespace {

// The stamp of a Unix time (before 1980: 1980-01-01 00:00:00).
uint32_t stamp_of(time_t unix_time, uint8_t* centisec) {
  uint16_t date, time;
  exfat_time_from_unix(unix_time, &date, &time, centisec);
  return uint32_t(date) << 16 | time;
}

// What a node keeps of an on-disk timestamp: the same, or (out of range: reported) the stamp of
// Unix second 0, as the time would have read 0.
uint32_t kept_stamp(uint32_t stamp, uint8_t centisec, uint8_t* kept_centisec) {
  if (exfat_time_check(uint16_t(stamp >> 16), uint16_t(stamp), centisec)) {
    if (kept_centisec) *kept_centisec = centisec;
    return stamp;
  }
  return stamp_of(0, kept_centisec);
}

// A kept stamp as it is written back: by way of its Unix time, so that the date and centiseconds
// come out in their usual form (no 31st of February, centiseconds 0 or 100).
uint32_t written_stamp(uint32_t stamp, uint8_t centisec, uint8_t* written_centisec) {
  return stamp_of(exfat_time_to_unix(uint16_t(stamp >> 16), uint16_t(stamp), centisec),
                  written_centisec);
}

}  // namespace

void exfat_node_touch(ExfatNode* node) {
  node->mtime_stamp = stamp_of(time(nullptr), &node->mtime_centi);
  node->flags |= EXFAT_NODE_DIRTY;
}

void exfat_node_from_file_entry(ExfatNode* node, const uint8_t* entry) {
  node->flags = base::load_le16(entry + 4);
  node->mtime_stamp = kept_stamp(base::load_le32(entry + 12), entry[21], &node->mtime_centi);
  node->atime_stamp = kept_stamp(base::load_le32(entry + 16), 0, nullptr);
}

void exfat_node_flush(ExfatVolume& vol, ExfatNode* node) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  if (vol.read_only != 0) exfat_log_bug("unable to flush node to read-only FS");
  if (!node->parent) {
    node->flags &= ~EXFAT_NODE_DIRTY;
    return;
  }
  uint32_t c1 = node->entry_cluster;
  uint64_t o1 = node->entry_offset;
  uint32_t c2 = c1;
  uint64_t o2 = o1;
  if (!exfat_cluster_valid(vol, c1) ||
      exfat_entry_position_next(vol, node->parent, &c2, &o2) != 0 ||
      !exfat_cluster_valid(vol, c2))
    exfat_log_bug("invalid entry position of `%s'", exfat_node_name(node).c_str());
  const uint64_t p1 = exfat_cluster_offset(vol, c1) + o1 % vol.cluster_size;
  const uint64_t p2 = exfat_cluster_offset(vol, c2) + o2 % vol.cluster_size;
  uint8_t meta1[EXFAT_ENTRY_SIZE];
  uint8_t meta2[EXFAT_ENTRY_SIZE];
  exfat_device_read(vol.dev, meta1, sizeof meta1, p1);
  if (meta1[0] != EXFAT_ENTRY_FILE) exfat_log_bug("invalid type of meta1: 0x%hhx", meta1[0]);
  base::store_le16(meta1 + 4, uint16_t(node->flags));
  uint8_t centi;
  base::store_le32(meta1 + 12, written_stamp(node->mtime_stamp, node->mtime_centi, &centi));
  meta1[21] = centi;
  base::store_le32(meta1 + 16, written_stamp(node->atime_stamp, 0, nullptr));
  exfat_device_read(vol.dev, meta2, sizeof meta2, p2);
  if (meta2[0] != EXFAT_ENTRY_FILE_INFO) exfat_log_bug("invalid type of meta2: 0x%hhx", meta2[0]);
  meta2[1] = (node->size != 0 && (node->flags & EXFAT_NODE_CONTIGUOUS)) ? 3 : 1;
  base::store_le64(meta2 + 8, node->size);
  base::store_le64(meta2 + 24, node->size);
  base::store_le32(meta2 + 20, node->start_cluster);
  base::store_le16(meta2 + 4, node->name_hash);

  // the set checksum covers the name entries as well
  int secondaries = meta1[1];
  uint16_t sum = exfat_entry_checksum_add(0, meta1, true);
  sum = exfat_entry_checksum_add(sum, meta2, false);
  uint32_t c = c2;
  uint64_t o = o2;
  for (int k = 1; k < secondaries; ++k) {
    if (exfat_set_entry_next(vol, node->parent, &c, &o) != 0)
      exfat_log_bug("invalid entry position of `%s'", exfat_node_name(node).c_str());
    uint8_t entry[EXFAT_ENTRY_SIZE];
    exfat_device_read(vol.dev, entry, sizeof entry,
                      exfat_cluster_offset(vol, c) + o % vol.cluster_size);
    sum = exfat_entry_checksum_add(sum, entry, false);
  }
  base::store_le16(meta1 + 2, sum);
  exfat_device_write(vol.dev, meta1, sizeof meta1, p1);
  exfat_device_write(vol.dev, meta2, sizeof meta2, p2);
  node->flags &= ~EXFAT_NODE_DIRTY;
}

void exfat_node_list_unlink(ExfatNode* node, ExfatNode** list) {
  // the node keeps its own next pointer, so a walk that holds it can go on
  for (ExfatNode** at = list; *at; at = &(*at)->next) {
    if (*at == node) {
      *at = node->next;
      return;
    }
  }
}

void exfat_node_release_tree(ExfatVolume& vol, ExfatNode* node, bool recycle) {
  exfat_drop_child_index(node);
  for (int list = 0; list < 2; ++list) {
    ExfatNode* child = exfat_first_child(node, list);
    while (child) {
      ExfatNode* next = child->next;
      if (child->children) {
        exfat_node_release_tree(vol, child, recycle);
      } else {  // a leaf: what the walk below it would do
        child->flags &= ~EXFAT_NODE_CACHED;
        child->split = false;
      }
      int refs = child->references;
      if (refs != 0 && !exfat_stopping) {
        exfat_log_warn("non-zero reference counter (%d) for `%s'", refs,
                       exfat_node_name(child).c_str());
        child->references = 0;
      }
      if ((child->flags & EXFAT_NODE_DIRTY) && vol.dev.fd >= 0 && vol.read_only == 0 &&
          !exfat_stopping)
        exfat_node_flush(vol, child);
      if (recycle) exfat_node_free(child);
      child = next;
    }
    if (node->children) node->children->child[list] = nullptr;
  }
  node->flags &= ~EXFAT_NODE_CACHED;
  node->split = false;
}

void exfat_cache_reset(ExfatVolume& vol) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  if (vol.root) exfat_node_release_tree(vol, vol.root);
}
