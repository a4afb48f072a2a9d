// Reading a directory into nodes, validating every entry and, with "-R", repairing it.
#include "exfat.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Entries that are no longer in use: deleted FILE, stream and name entries, and the bitmap,
// up-case and label entries whose in-use bit a repair took away (outside the root).
bool is_deleted_type(uint8_t type) {
  return type == 0x05 || type == 0x40 || type == 0x41 ||
         type == (EXFAT_ENTRY_BITMAP & ~EXFAT_ENTRY_VALID) ||
         type == (EXFAT_ENTRY_UPCASE & ~EXFAT_ENTRY_VALID) ||
         type == (EXFAT_ENTRY_LABEL & ~EXFAT_ENTRY_VALID);
}

bool is_handled_type(uint8_t type) {
  return type == EXFAT_ENTRY_FILE || type == EXFAT_ENTRY_FILE_INFO ||
         type == EXFAT_ENTRY_FILE_NAME || type == EXFAT_ENTRY_BITMAP ||
         type == EXFAT_ENTRY_UPCASE || type == EXFAT_ENTRY_LABEL;
}

// Would a directory entry with this start cluster lead back into the directory itself or one
// of the directories above it?
bool points_upwards(const ExfatNode* dir, uint32_t cluster) {
  for (const ExfatNode* n = dir; n; n = n->parent)
    if (n->start_cluster == cluster) return true;
  return false;
}

// The entry set being read.
struct EntrySet {
  ExfatNode* node = nullptr;
  int total = 0;     // secondary count of the FILE entry
  int expected = 0;  // secondaries still to come
  bool stream_seen = false;
  bool drop = false;  // the set is left out of the tree (and erased with "-R")
  uint16_t checksum = 0;
  uint16_t stored_checksum = 0;
  // the set lay whole in the bytes read when it began: sums[k] is the checksum of its first k
  // entries, good while its entries come one after the other
  bool summed = false;
  uint16_t sums[20] = {};
  int name_length = 0;
  int name_units = 0;
  // room for a whole name entry beyond the longest name: each entry's 15 units are copied at
  // once, and only as many as the name still has are counted
  uint16_t name[EXFAT_NAME_MAX + 1 + 15] = {};
  uint64_t positions[19] = {};  // a FILE entry and at most 18 secondaries
  int position_count = 0;
  void add_position(uint64_t pos) {
    if (position_count < 19) positions[position_count++] = pos;
  }
  // Ready for the next set. The arrays are not cleared: they are read only as far as
  // name_units and position_count say they were filled.
  void restart() {
    node = nullptr;
    total = expected = 0;
    stream_seen = drop = false;
    checksum = stored_checksum = 0;
    summed = false;
    name_length = name_units = 0;
    position_count = 0;
  }
};

struct DirReader {
  ExfatVolume& vol;
  ExfatNode* dir;
  bool fill;
  bool repair;
  ExfatDirIter it;
  EntrySet set;
  ExfatNode* tail[2] = {nullptr, nullptr};
  int linked = 0;
  int rc = 0;
  unsigned writes = 0;  // entries this read has changed
  // the checksums of the set that follows the one being read, taken with it
  struct {
    uint64_t position = 0;
    int entries = 0;  // 0: none
    unsigned writes = 0;
    uint16_t sums[20] = {};
  } ahead = {};
  bool stay = false;  // the iterator already stands on the next entry to read

  bool in_root_first_cluster() const {
    return dir == vol.root && it.offset < vol.cluster_size;
  }
  uint64_t position() const { return exfat_dir_iter_position(vol, it); }

  void write_type(uint64_t pos, uint8_t type) {
    ++writes;
    std::lock_guard<std::recursive_mutex> guard(vol.lock);
    exfat_device_write(vol.dev, &type, 1, pos);
    if (pos >= exfat_cluster_offset(vol, it.cluster) &&
        pos < exfat_cluster_offset(vol, it.cluster) + vol.cluster_size)
      it.chunk[pos - exfat_cluster_offset(vol, it.cluster)] = type;
  }

  void repair_type(uint8_t type) {
    ++writes;
    exfat_entry_type_repair(vol, it, type);
  }

  // A set that lies whole in the cluster's bytes read so far is summed at once, and the set
  // after it with it when that lies there too (two sums side by side take the time of one);
  // any other set entry by entry.
  void start_checksum(const uint8_t* e, int entries, uint64_t pos) {
    if (ahead.entries == entries && ahead.position == pos && ahead.writes == writes) {
      std::copy_n(ahead.sums, entries + 1, set.sums);
      set.summed = true;
      ahead.entries = 0;
      return;
    }
    ahead.entries = 0;
    const uint8_t* loaded_end = it.chunk.get() + it.loaded;
    const uint8_t* next = e + entries * EXFAT_ENTRY_SIZE;
    if (next > loaded_end) {
      set.checksum = exfat_entry_checksum_add(0, e, true);
      return;
    }
    int next_entries = 0;
    if (next + EXFAT_ENTRY_SIZE <= loaded_end && next[0] == EXFAT_ENTRY_FILE && next[1] >= 2 &&
        next[1] <= 18 && next + (next[1] + 1) * EXFAT_ENTRY_SIZE <= loaded_end)
      next_entries = next[1] + 1;
    exfat_entry_set_prefix_sums(e, entries, set.sums, next, next_entries, ahead.sums);
    set.summed = true;
    if (next_entries > 0) {
      ahead.position = pos + uint64_t(entries) * EXFAT_ENTRY_SIZE;
      ahead.entries = next_entries;
      ahead.writes = writes;
    }
  }

  // The entry just added to the set's positions goes into its checksum.
  void add_to_checksum(const uint8_t* e) {
    const int k = set.position_count - 1;
    if (set.summed) {
      if (set.positions[k] == set.positions[0] + uint64_t(k) * EXFAT_ENTRY_SIZE) return;
      // an entry out of the row: the sum goes on from the entries before it
      set.checksum = set.sums[k];
      set.summed = false;
    }
    set.checksum = exfat_entry_checksum_add(set.checksum, e, false);
  }

  void drop_set() {
    if (set.node) exfat_node_free(set.node);
    set.restart();
  }

  // Every entry of the set gets the type of a deleted entry.
  void erase_set() {
    for (int i = 0; i < set.position_count; ++i) write_type(set.positions[i], 0x05);
  }

  // The set in progress was cut short; repairs erase it. Returns false when the read fails.
  bool unfinished(const char* format) {
    if (fill) {
      exfat_log_debug("previous expected %hhu continuations before new entry",
                      uint8_t(set.expected));
      drop_set();
      return true;
    }
    exfat_log_error(format, uint8_t(set.expected));
    if (!repair) {
      rc = -EIO;
      return false;
    }
    erase_set();
    exfat_log_fixed("previous invalid entry repaired");
    drop_set();
    return true;
  }

  // A finding on the set in progress: with "-R" the set is marked for deletion.
  bool node_finding() {
    if (!repair) {
      rc = -EIO;
      return false;
    }
    set.node->error = true;
    return true;
  }

  void link(ExfatNode* node) {
    node->parent = dir;
    int list = dir->split ? (linked % 2) : 0;
    node->next = nullptr;
    if (tail[list]) tail[list]->next = node;
    else exfat_child_list(dir, list) = node;
    tail[list] = node;
    ++linked;
  }

  bool fetch_next() {
    if (exfat_dir_iter_next(vol, it) == 0) return true;
    if (fill && set.node) exfat_print("FILE_NAME-failed to fetch next entry.\n");
    else exfat_print(fill ? "fetch next entry failed.\n" : "failed to fetch next entry.\n");
    rc = -EIO;
    return false;
  }

  bool root_only_entry(const uint8_t* e);
  bool bitmap_entry(const uint8_t* e);
  bool upcase_entry(uint8_t* e);
  // The name of a structure known so far (the clusters bitmap, the root directory) with a
  // cluster in [first, last], that cluster in *covered; nullptr when there is none.
  const char* known_structure_within(uint32_t first, uint64_t last, uint32_t* covered) const;
  bool label_entry(const uint8_t* e);
  bool file_entry(const uint8_t* e);
  bool stream_entry(const uint8_t* e);
  bool stream_checks(const uint8_t* e);
  bool name_entry(const uint8_t* e);
  bool other_entry(uint8_t type);
  int read();
};

bool DirReader::bitmap_entry(const uint8_t* e) {
  if (vol.bitmap_found) return true;
  uint32_t start = base::load_le32(e + 20);
  uint64_t length = base::load_le64(e + 24);
  uint32_t needed = uint32_t(exfat_div_round_up(vol.cluster_count, 8));
  uint64_t last = uint64_t(start) + exfat_div_round_up(needed, vol.cluster_size) - 1;
  if (!exfat_cluster_valid(vol, start) || !exfat_cluster_valid(vol, last)) {
    exfat_log_error("invalid cluster 0x%x in clusters bitmap", start);
    rc = -EIO;
    return false;
  }
  exfat_log_debug("cluster_count=0x%x", vol.cluster_count);
  if (length < needed) {
    exfat_log_error("invalid clusters bitmap size: %llu (expected at least %u)",
                    (unsigned long long)length, needed);
    rc = -EIO;
    return false;
  }
  vol.bitmap.assign(needed, 0);
  exfat_device_read(vol.dev, vol.bitmap.data(), needed, exfat_cluster_offset(vol, start));
  exfat_log_debug("Read bitmap form device");
  vol.bitmap_start = start;
  vol.bitmap_size = length;
  vol.bitmap_found = true;
  return true;
}

const char* DirReader::known_structure_within(uint32_t first, uint64_t last,
                                              uint32_t* covered) const {
  const auto within = [&](uint32_t c) { return c >= first && c <= last; };
  if (vol.bitmap_found) {
    const uint64_t count = exfat_div_round_up(exfat_div_round_up(vol.cluster_count, 8),
                                              vol.cluster_size);
    for (uint64_t k = 0; k < count; ++k) {
      if (!within(uint32_t(vol.bitmap_start + k))) continue;
      *covered = uint32_t(vol.bitmap_start + k);
      return "clusters bitmap";
    }
  }
  // the root's chain, as far as its size goes (the mount made it at most the cluster count)
  uint32_t c = vol.root->start_cluster;
  for (uint64_t at = 0; at < vol.root->size && exfat_cluster_valid(vol, c);
       at += vol.cluster_size) {
    if (within(c)) {
      *covered = c;
      return "root directory";
    }
    c = exfat_cluster_next(vol, vol.root, c);
  }
  return nullptr;
}

bool DirReader::upcase_entry(uint8_t* e) {
  if (vol.upcase_found) return true;
  uint32_t start = base::load_le32(e + 20);
  uint64_t length = base::load_le64(e + 24);
  if (!exfat_cluster_valid(vol, start)) {
    exfat_log_error("invalid cluster 0x%x in upcase table", start);
    rc = -EIO;
    return false;
  }
  uint64_t last = uint64_t(start) + exfat_div_round_up(length, vol.cluster_size) - 1;
  if (length == 0 || length > 131070 || length % 2 != 0 || !exfat_cluster_valid(vol, last)) {
    exfat_log_error("bad upcase table size (%llu bytes)", (unsigned long long)length);
    rc = -EIO;
    return false;
  }
  // the table's clusters must not reach into the structures known so far: their bytes would be
  // taken for the table, and a repair would write a checksum over them
  uint32_t covered = 0;
  if (const char* owner = known_structure_within(start, last, &covered)) {
    exfat_log_error("upcase table at cluster 0x%x covers cluster 0x%x of the %s", start, covered,
                    owner);
    rc = -EIO;
    return false;
  }
  std::vector<uint8_t> raw(length);
  exfat_device_read(vol.dev, raw.data(), raw.size(), exfat_cluster_offset(vol, start));
  vol.upcase = exfat_upcase_expand(raw.data(), raw.size());
  vol.upcase_count = vol.upcase.size();
  vol.upcase_start = start;
  vol.upcase_size = length;
  vol.upcase_found = true;
  uint32_t sum = exfat_upcase_table_checksum(raw.data(), raw.size());
  uint32_t stored = base::load_le32(e + 4);
  if (sum != stored) {
    exfat_log_error("Upcase table checksum(0x%X) does not match stored checksum(0x%X)", sum,
                    stored);
    if (!repair) {
      rc = -EIO;
      return false;
    }
    std::lock_guard<std::recursive_mutex> guard(vol.lock);
    base::store_le32(e + 4, sum);
    ++writes;
    exfat_device_write(vol.dev, e + 4, 4, position() + 4);
    exfat_log_fixed("update upcase checksum");
  }
  return true;
}

bool DirReader::label_entry(const uint8_t* e) {
  uint8_t chars = e[1];
  if (chars > 15) {
    exfat_log_error("too long label (%hhu chars)", chars);
    rc = -EIO;
    return false;
  }
  uint16_t units[16] = {};
  // the on-disk label field holds 11 units
  for (int i = 0; i < chars && i < 11; ++i) units[i] = base::load_le16(e + 2 + 2 * i);
  if (exfat_name_to_utf8(vol.label, sizeof vol.label, units, chars < 11 ? chars : 11) != 0) {
    rc = -EIO;
    return false;
  }
  return true;
}

bool DirReader::root_only_entry(const uint8_t* e) {
  if (fill) return true;
  uint8_t type = e[0];
  if (!in_root_first_cluster()) {
    exfat_log_error("found root-only entry in non-root dir(%x)", type);
    if (repair) repair_type(uint8_t(type & ~EXFAT_ENTRY_VALID));
    return true;
  }
  if (type == EXFAT_ENTRY_BITMAP) return bitmap_entry(e);
  if (type == EXFAT_ENTRY_UPCASE) return upcase_entry(it.entry());
  return label_entry(e);
}

bool DirReader::file_entry(const uint8_t* e) {
  if (set.node || set.expected > 0) {
    if (!unfinished("previous expected %hhu continuations before new entry")) return false;
  }
  uint8_t count = e[1];
  if (count < 2 || count > 18) {
    if (fill) {
      exfat_log_debug("File-continuations invalid(%hhu)", count);
      return true;
    }
    exfat_log_error("invalid continuations (%hhu) at (%llu)", count,
                    (unsigned long long)position());
    if (!repair) {
      rc = -EIO;
      return false;
    }
    // this entry and what follows of its set, up to the next FILE entry
    write_type(position(), 0x05);
    for (int k = 0; k < count; ++k) {
      if (it.offset + EXFAT_ENTRY_SIZE >= dir->size) break;
      if (!fetch_next()) return false;
      uint8_t t = it.entry()[0];
      if (t == EXFAT_ENTRY_FILE || t == 0) {
        stay = true;
        break;
      }
      write_type(position(), 0x05);
    }
    exfat_log_fixed("invalid continuations repaired");
    return true;
  }
  set.restart();
  set.node = exfat_node_alloc();
  set.node->entry_cluster = it.cluster;
  set.node->entry_offset = it.offset;
  exfat_node_from_file_entry(set.node, e);
  set.total = set.expected = count;
  set.node->secondaries = count;
  set.stored_checksum = base::load_le16(e + 2);
  const uint64_t pos = position();
  // the set checksum is compared only when validating
  if (!fill) start_checksum(e, count + 1, pos);
  set.add_position(pos);
  return true;
}

bool DirReader::stream_checks(const uint8_t* e) {
  ExfatNode* node = set.node;
  const uint8_t flags = e[1];
  const uint64_t valid_size = base::load_le64(e + 8);
  const uint64_t pos = position();
  if (flags > 3) {
    exfat_log_error("unknown flags in meta2 (0x%hhx) at (%llu)", flags, (unsigned long long)pos);
    if (!node_finding()) return false;
  }
  if (exfat_is_dir(node) && (node->size == 0 || node->size % vol.cluster_size != 0)) {
    exfat_log_error("directory size(%llu) is not aligned with cluster size",
                    (unsigned long long)node->size);
    if (!node_finding()) return false;
  }
  if (node->size == 0 && (flags & 2)) {
    exfat_log_error("empty file marked as contiguous (0x%hhx)", flags);
    if (!node_finding()) return false;
  }
  if (node->size == 0 && node->start_cluster != 0) {
    uint32_t invalid = 0;
    uint32_t length = exfat_chain_length(vol, node->start_cluster, vol.cluster_count, &invalid);
    if (invalid != 0) {
      exfat_log_debug("invalid cluster number of zero size file, cached skipped");
      set.drop = true;
      return true;
    }
    exfat_log_error("zero node size of non-empty file");
    if (!repair) {
      rc = -EIO;
      return false;
    }
    node->size = uint64_t(length) * vol.cluster_size;
    node->flags |= EXFAT_NODE_DIRTY;
    exfat_log_fixed("size of non-empty file repaired");
    return true;  // the sizes now agree
  }
  if (node->size == 0 && node->start_cluster != 0) {
    exfat_log_error("empty file start cluster is non-zero");
    if (!node_finding()) return false;
  }
  if (exfat_is_dir(node) || node->size != 0 || node->start_cluster != 0) {
    if (!exfat_cluster_valid(vol, node->start_cluster)) {
      exfat_log_error("start_cluster invalid(%d)", int(node->start_cluster));
      if (!node_finding()) return false;
    }
  } else {
    exfat_log_debug("empty file");
  }
  if (valid_size != node->size) {
    exfat_log_error("real size does not equal to size (%llu != %llu)",
                    (unsigned long long)valid_size, (unsigned long long)node->size);
    if (!node_finding()) return false;
  }
  return true;
}

bool DirReader::stream_entry(const uint8_t* e) {
  if (!set.node || set.stream_seen || set.expected != set.total) {
    if (fill) return true;
    exfat_log_error("FILE ENTRY not exist");
    if (repair) repair_type(0x40);
    return true;
  }
  if (set.expected < 2) {
    exfat_print("unexpected continuation (%hhu).\n", uint8_t(set.expected));
    rc = -EIO;
    return false;
  }
  ExfatNode* node = set.node;
  set.add_position(position());
  if (!fill) add_to_checksum(e);
  set.stream_seen = true;
  --set.expected;
  node->start_cluster = base::load_le32(e + 20);
  node->size = base::load_le64(e + 24);
  node->name_hash = base::load_le16(e + 4);
  if (e[1] & 2) node->flags |= EXFAT_NODE_CONTIGUOUS;
  set.name_length = e[3];

  bool cyclic = node->start_cluster == dir->start_cluster ||
                (exfat_is_dir(node) && points_upwards(dir, node->start_cluster));
  if (cyclic && !fill) {
    exfat_log_error("found cyclic entry");
    exfat_print("Unrecovered errors!Checking stopped.\n");
    exfat_exit(3);
  }
  if (fill) {
    bool bad =
        cyclic || (node->start_cluster != 0 && !exfat_cluster_valid(vol, node->start_cluster));
    if (!bad && node->start_cluster != 0 && !(node->flags & EXFAT_NODE_CONTIGUOUS)) {
      uint32_t invalid = 0;
      exfat_chain_length(vol, node->start_cluster, vol.cluster_count, &invalid);
      bad = invalid != 0;
    }
    if (bad) set.drop = true;
    return true;
  }
  return stream_checks(e);
}

bool DirReader::name_entry(const uint8_t* e) {
  if (!set.node || !set.stream_seen) {
    if (fill) return true;
    exfat_log_error("FILE/FILE_INFO ENTRY not exixt");
    if (repair) repair_type(0x41);
    return true;
  }
  if (set.expected == 0) {
    exfat_print("unexpected continuation.\n");
    rc = -EIO;
    return false;
  }
  ExfatNode* node = set.node;
  set.add_position(position());
  if (!fill) add_to_checksum(e);
  if (set.name_units < set.name_length) {
    uint16_t* units = set.name + set.name_units;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(units, e + 2, 15 * sizeof(uint16_t));
    } else {
      for (int k = 0; k < 15; ++k) units[k] = base::load_le16(e + 2 + 2 * k);
    }
    set.name_units += std::min(15, set.name_length - set.name_units);
  }
  set.name[set.name_units] = 0;
  if (--set.expected > 0) return true;
  node->name.assign(set.name, set.name + set.name_units + 1);

  if (!fill && set.summed) set.checksum = set.sums[set.position_count];
  if (!fill && set.checksum != set.stored_checksum) {
    exfat_log_error("entry `%s' has invalid checksum (0x%hx != 0x%hx)",
                    exfat_node_name(node).c_str(), set.checksum, set.stored_checksum);
    if (!node_finding()) return false;
  }
  if (set.drop) {
    if (repair) erase_set();
    drop_set();
    return true;
  }
  link(node);
  set.restart();
  return true;
}

bool DirReader::other_entry(uint8_t type) {
  // an entry no longer in use between a set's entries (a stray stream entry a repair took out)
  // is passed over: the set goes on with its own entries
  if (set.node && set.stream_seen && is_deleted_type(type)) return true;
  if (set.node) {
    // a set interrupted by an entry that cannot belong to it
    if (!unfinished("previous expected %hhu continuations before new entry")) return false;
  }
  if (in_root_first_cluster() || linked > 0) {
    if (!(type & EXFAT_ENTRY_VALID)) return true;
    if (fill) {
      exfat_log_debug("unknown entry type 0x%hhx at (%llu).\n", type,
                      (unsigned long long)position());
      return true;
    }
    exfat_log_error("unknown entry type 0x%hhx at (%llu)", type, (unsigned long long)position());
    if (repair) repair_type(uint8_t(type & ~EXFAT_ENTRY_VALID));
    else {
      rc = -EIO;
      return false;
    }
    return true;
  }
  if (is_deleted_type(type)) return true;
  if (fill) {
    exfat_log_debug("found invalid direcotry content.\n");
    return true;
  }
  // nothing valid so far and then garbage: the rest of the directory is no directory content
  int count = 0;
  for (;;) {
    if (it.offset >= dir->size) break;
    uint8_t t = it.entry()[0];
    if (t & EXFAT_ENTRY_VALID) {
      ++count;
      if (repair) write_type(position(), uint8_t(t & ~EXFAT_ENTRY_VALID));
    }
    if (exfat_dir_iter_next(vol, it) != 0) break;
  }
  if (count != 0) {
    exfat_log_error("Invalid direcotry content(%d)", count);
    if (repair) exfat_log_fixed("Invalid directory content repaired");
    else {
      rc = -EIO;
      return false;
    }
  }
  it.offset = dir->size;  // the read ends here
  return true;
}

int DirReader::read() {
  for (;;) {
    if (exfat_stopping) return -EIO;
    if (it.offset >= dir->size) {
      if (set.node && !unfinished("expected %hhu continuations at the end of parent dir"))
        return rc;
      return 0;
    }
    uint8_t* e = it.entry();
    uint8_t type = e[0];
    if (type == 0) {
      if (set.node && !unfinished("previous expected %hhu continuations before new entry"))
        return rc;
      return 0;
    }
    bool ok;
    switch (type) {
      case EXFAT_ENTRY_BITMAP:
      case EXFAT_ENTRY_UPCASE:
      case EXFAT_ENTRY_LABEL:
        if (set.node && !unfinished("previous expected %hhu continuations before new entry"))
          return rc;
        ok = root_only_entry(e);
        break;
      case EXFAT_ENTRY_FILE: ok = file_entry(e); break;
      case EXFAT_ENTRY_FILE_INFO: ok = stream_entry(e); break;
      case EXFAT_ENTRY_FILE_NAME: ok = name_entry(e); break;
      default: ok = other_entry(type); break;
    }
    if (!ok) return rc;
    if (stay) {
      stay = false;
      continue;
    }
    if (it.offset >= dir->size) continue;
    if (!fetch_next()) return rc;
  }
}

// The count pass: how many complete entry sets the directory holds. It borrows the reader's
// buffer for the first cluster and gives it back with what it read of that cluster.
int count_entry_sets(ExfatVolume& vol, ExfatNode* dir, ExfatDirIter& reader) {
  ExfatDirIter it;
  it.dir = dir;
  it.dev = reader.dev;
  it.cluster = reader.cluster;
  it.cluster_at = reader.cluster_at;
  it.offset = 0;
  it.clusters_read = 1;
  it.chunk = std::move(reader.chunk);
  it.chunk_size = reader.chunk_size;
  it.loaded = reader.loaded;
  int sets = 0;
  int expected = 0;
  bool after_file = false;
  while (it.offset < dir->size) {
    const uint8_t* e = it.entry();
    uint8_t type = e[0];
    if (type == 0) break;
    bool root_first = dir == vol.root && it.offset < vol.cluster_size;
    if (type == EXFAT_ENTRY_FILE) {
      expected = (e[1] >= 2 && e[1] <= 18) ? e[1] : 0;
      after_file = expected > 0;
    } else if (type == EXFAT_ENTRY_FILE_INFO && after_file) {
      uint32_t c = base::load_le32(e + 20);
      if (c == dir->start_cluster || (c != 0 && !exfat_cluster_valid(vol, c))) expected = 0;
      else --expected;
      after_file = false;
    } else if (type == EXFAT_ENTRY_FILE_NAME && expected > 0) {
      if (--expected == 0) ++sets;
    } else if (!is_handled_type(type) && !is_deleted_type(type) && sets == 0 && !root_first) {
      break;
    } else {
      after_file = false;
    }
    if (exfat_dir_iter_next(vol, it) != 0) {
      exfat_log_debug("count entry failed");
      break;
    }
  }
  // what the count read of the first cluster stays; another cluster's bytes do not
  reader.loaded = it.cluster == reader.cluster ? it.loaded : 0;
  reader.chunk = std::move(it.chunk);
  return sets;
}

// The first node of the parent's list that holds node.
ExfatNode* list_holding(const ExfatNode* node) {
  for (int list = 0; list < 2; ++list)
    for (const ExfatNode* s = exfat_first_child(node->parent, list); s; s = s->next)
      if (s == node) return exfat_first_child(node->parent, list);
  return nullptr;
}

// The directory, each directory above it, and the siblings before each in its list.
void mark_shared(ExfatNode* node) {
  for (ExfatNode* n = node; n; n = n->parent) {
    n->shared = true;
    if (!n->parent) continue;
    for (ExfatNode* s = list_holding(n); s && s != n; s = s->next) s->shared = true;
  }
}

}  // namespace

int exfat_read_dir_checked(ExfatVolume& vol, ExfatNode* dir, bool fill) {
  if (dir->flags & EXFAT_NODE_CACHED) return 0;
  exfat_drop_child_index(dir);
  DirReader reader{vol, dir, fill, exfat_options.repair, {}, {}};
  if (exfat_dir_iter_open(vol, dir, reader.it) != 0) return -EIO;

  // a set takes at least three entries: only a directory that can hold more than 200 of them
  // is counted
  if (exfat_split_count == 0 &&
      dir->size / EXFAT_ENTRY_SIZE > uint64_t(exfat_split_threshold) * 3 &&
      count_entry_sets(vol, dir, reader.it) > exfat_split_threshold) {
    dir->split = true;
    mark_shared(dir);
    exfat_log_debug("lots of subdirs, begin to detach into two branches");
  }

  int rc = reader.read();
  reader.drop_set();
  if (rc != 0) {
    exfat_log_debug("Unrecovered errors found, interrupted before entry end");
    for (int list = 0; list < 2; ++list) {
      ExfatNode* n = exfat_first_child(dir, list);
      while (n) {
        ExfatNode* next = n->next;
        exfat_node_release_tree(vol, n);
        exfat_node_free(n);
        n = next;
      }
      if (dir->children) dir->children->child[list] = nullptr;
    }
    dir->split = false;
    return rc;
  }
  dir->flags |= EXFAT_NODE_CACHED;
  return 0;
}
