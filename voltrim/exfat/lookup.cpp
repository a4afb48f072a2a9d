// Path look-up, and the creation and deletion of entry sets.
#include "exfat.h"

#include <cstring>

namespace {

// The next component of a path: skips "/" separators and "." components.
bool next_component(const char*& path, const char** name, size_t* length) {
  // On success the name points into the path itself, is not terminated and so is only good with
  // its length; path is left just behind it for the next call. A ".." gets no special treatment
  // and is returned like an ordinary name.
  for (;;) {
    while (*path == '/') ++path;
    if (*path == '\0') return false;
    const char* end = path;
    while (*end != '\0' && *end != '/') ++end;
    *name = path;
    *length = size_t(end - path);
    path = end;
    if (!(*length == 1 && **name == '.')) return true;
  }
}

// The ending 0 is compared like any other unit before it ends the loop, so a mere prefix does not
// match. Names without a 0 count as equal once all 256 units agree.
bool names_equal(const ExfatVolume& vol, const uint16_t* a, const uint16_t* b) {
  size_t i = 0;
  for (; i <= EXFAT_NAME_MAX; ++i) {
    if (exfat_upcase_unit(vol, a[i]) != exfat_upcase_unit(vol, b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

bool valid_new_name(const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 0x01 && c <= 0x1F) || strchr("\"*/:<>?\\|", c) != nullptr) return false;
  }
  return true;
}

// Looks up every component but the last; the last must make a valid new name. On success
// *dir is the referenced parent and name holds the last component in UTF-16.
int path_split_for_create(ExfatVolume& vol, ExfatNode** dir, const char* path, uint16_t* name,
                          size_t name_size) {
  const char* p = path;
  const char* comp;
  size_t len;
  const char* last = nullptr;
  size_t last_len = 0;
  {
    const char* scan = path;
    // This first pass only finds where the last component starts. Trailing separators and "." are
    // skipped by the scanner, so "/a/b/./" yields "b" here.
    while (next_component(scan, &comp, &len)) {
      last = comp;
      last_len = len;
    }
  }
  // A path without any component, such as "/", names the root, which cannot be created; the run
  // ends here.
  if (!last) exfat_log_bug("impossible");
  ExfatNode* node = exfat_node_ref(vol.root);
  // Compares addresses, not text: both passes run over the same string, so for "/a/a" the walk
  // still enters the first "a" and stops at the second.
  while (next_component(p, &comp, &len) && comp != last) {
    if (!exfat_is_dir(node)) {
      exfat_node_unref(vol, node);
      return -ENOTDIR;
    }
    int rc = exfat_read_dir_checked(vol, node, false);
    ExfatNode* child = nullptr;
    if (rc == 0) rc = exfat_child_lookup(vol, node, &child, comp, len, 0);
    exfat_node_unref(vol, node);
    if (rc != 0) return rc;
    node = child;
  }
  // The parent that was reached may itself be a file; that gives -ENOENT, whereas a file met
  // earlier on the way gives -ENOTDIR.
  if (!exfat_is_dir(node) || !valid_new_name(last, last_len)) {
    exfat_node_unref(vol, node);
    return -ENOENT;
  }
  int rc = exfat_name_from_utf8(name, name_size, last, last_len);
  // The parent's children must be read before the caller looks for a name clash among them. On
  // success the reference on the parent passes to the caller.
  if (rc == 0) rc = exfat_read_dir_checked(vol, node, false);
  if (rc != 0) {
    exfat_node_unref(vol, node);
    return rc;
  }
  *dir = node;
  return 0;
}

ExfatNode* scan_children(const ExfatVolume& vol, const ExfatNode* dir, const uint16_t* name) {
  uint16_t room[EXFAT_NAME_MAX + 1];
  for (int list = 0; list < 2; ++list)
    for (ExfatNode* n = exfat_first_child(dir, list); n; n = n->next)
      if (names_equal(vol, exfat_node_units(n, room), name)) return n;
  return nullptr;
}

// Names that are equal after up-casing have equal keys (FNV-1a over the up-cased units).
uint64_t name_key(const ExfatVolume& vol, const uint16_t* name) {
  uint32_t hash = 2166136261u;
  size_t length = 0;
  for (; name[length] != 0 && length <= EXFAT_NAME_MAX; ++length) {
    uint16_t unit = exfat_upcase_unit(vol, name[length]);
    hash = (hash ^ (unit & 0xFF)) * 16777619u;
    hash = (hash ^ (unit >> 8)) * 16777619u;
  }
  // The length fills the upper 32 bits and the hash the lower ones, so names of different lengths
  // can never share a key.
  return uint64_t(length) << 32 | hash;
}

constexpr int INDEXED_CHILDREN = 32;  // below this a directory is simply scanned

bool worth_indexing(const ExfatNode* dir) {
  // Counting stops at the 32nd child, so this test stays cheap even for a huge directory.
  if (!(dir->flags & EXFAT_NODE_CACHED)) return false;
  int count = 0;
  for (int list = 0; list < 2; ++list)
    for (const ExfatNode* n = exfat_first_child(dir, list); n; n = n->next)
      if (++count >= INDEXED_CHILDREN) return true;
  return false;
}

// The first child whose name equals the given one after up-casing, in the order of the lists.
ExfatNode* find_child(ExfatVolume& vol, ExfatNode* dir, const uint16_t* name) {
  uint16_t room[EXFAT_NAME_MAX + 1];
  // Even a look-up needs the lock, because it may build the index, and the child lists must not
  // change during the walk.
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  if (!dir->children || !dir->children->child_index) {
    // a directory with that many children has its child lists
    if (!worth_indexing(dir)) return scan_children(vol, dir, name);
    auto& index = dir->children->child_index;
    index = std::make_unique<std::unordered_map<uint64_t, ExfatNode*>>();
    for (int list = 0; list < 2; ++list)
      for (ExfatNode* n = exfat_first_child(dir, list); n; n = n->next)
        index->emplace(name_key(vol, exfat_node_units(n, room)), n);
  }
  const auto& index = *dir->children->child_index;
  auto hit = index.find(name_key(vol, name));
  // Equal names have equal keys, so a missing key proves that no child matches and no scan is
  // needed.
  if (hit == index.end()) return nullptr;
  if (names_equal(vol, exfat_node_units(hit->second, room), name)) return hit->second;
  return scan_children(vol, dir, name);  // a different name with the same key comes first
}

}  // namespace

int exfat_child_lookup(ExfatVolume& vol, ExfatNode* dir, ExfatNode** node, const char* name,
                       size_t length, int /*branch: both lists are searched*/) {
  uint16_t wanted[EXFAT_NAME_MAX + 2];
  // A name that cannot be converted is reported as not found, not as a conversion error.
  if (exfat_name_from_utf8(wanted, EXFAT_NAME_MAX + 1, name, length) != 0) return -ENOENT;
  ExfatNode* found = find_child(vol, dir, wanted);
  if (!found) return -ENOENT;
  *node = exfat_node_ref(found);
  return 0;
}

int exfat_path_lookup(ExfatVolume& vol, ExfatNode** node, const char* path, int branch) {
  // The walk holds one reference at a time: the child is referenced by its look-up before the
  // parent is let go. On success the caller owns the final reference; on failure *node is left
  // untouched. A path without components yields the root.
  ExfatNode* current = exfat_node_ref(vol.root);
  const char* comp;
  size_t len;
  while (next_component(path, &comp, &len)) {
    if (!exfat_is_dir(current)) {
      exfat_node_unref(vol, current);
      return -ENOENT;
    }
    int rc = exfat_read_dir_checked(vol, current, false);
    ExfatNode* child = nullptr;
    if (rc == 0) rc = exfat_child_lookup(vol, current, &child, comp, len, branch);
    exfat_node_unref(vol, current);
    if (rc != 0) return rc;
    current = child;
  }
  *node = current;
  return 0;
}

int exfat_node_create(ExfatVolume& vol, const char* path, uint16_t attrib, uint32_t start_cluster,
                      uint64_t size) {
  // Held from the clash check to the linking of the node, so no other thread can take the same
  // name or slots in between.
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  ExfatNode* dir = nullptr;
  uint16_t name[EXFAT_NAME_MAX + 2] = {};
  int rc = path_split_for_create(vol, &dir, path, name, EXFAT_NAME_MAX + 1);
  if (rc != 0) return rc;
  if (find_child(vol, dir, name)) {
    exfat_node_unref(vol, dir);
    return -EEXIST;
  }
  const size_t units = exfat_name_length(name);
  // One name entry holds 15 units. A name of 20 units takes 2 of them, so the set has 4 entries
  // with its FILE and stream entries, and the FILE entry records 3 secondaries.
  const int name_entries = int(exfat_div_round_up(units, 15));
  const int entries = 2 + name_entries;
  uint32_t cluster = 0;
  uint64_t offset = 0;
  rc = exfat_dir_find_slots(vol, dir, &cluster, &offset, entries);
  if (rc != 0) {
    exfat_node_unref(vol, dir);
    return rc;
  }

  std::vector<uint8_t> set(size_t(entries) * EXFAT_ENTRY_SIZE, 0);
  uint8_t* file = set.data();
  uint8_t* stream = file + EXFAT_ENTRY_SIZE;
  time_t now = time(nullptr);
  uint16_t date, tm;
  uint8_t centi;
  exfat_time_from_unix(now, &date, &tm, &centi);
  file[0] = EXFAT_ENTRY_FILE;
  file[1] = uint8_t(entries - 1);
  base::store_le16(file + 4, attrib);
  // The three stamps are creation, modification and access time, with the date in the high half.
  // The centiseconds below exist for the first two only.
  for (int at : {8, 12, 16}) base::store_le32(file + at, uint32_t(date) << 16 | tm);
  file[20] = file[21] = centi;
  stream[0] = EXFAT_ENTRY_FILE_INFO;
  stream[1] = 1;
  stream[3] = uint8_t(units);
  base::store_le16(stream + 4, exfat_name_hash_of(vol, name, units));
  base::store_le64(stream + 8, size);
  base::store_le32(stream + 20, start_cluster);
  base::store_le64(stream + 24, size);
  for (int k = 0; k < name_entries; ++k) {
    uint8_t* e = set.data() + size_t(2 + k) * EXFAT_ENTRY_SIZE;
    e[0] = EXFAT_ENTRY_FILE_NAME;
    // With 20 units, entry 0 takes units 0 to 14 and entry 1 units 15 to 19; the rest of the last
    // entry keeps the zeros of the vector.
    for (size_t u = 0; u < 15 && size_t(k) * 15 + u < units; ++u)
      base::store_le16(e + 2 + 2 * u, name[k * 15 + u]);
  }
  // Must come after every other field is filled in, since the checksum covers the whole set.
  base::store_le16(file + 2, exfat_entry_set_checksum(set.data(), entries));

  uint32_t c = cluster;
  uint64_t o = offset;
  for (int k = 0; k < entries; ++k) {
    // Each entry is placed on its own because the set may cross into another cluster, which need
    // not follow on the device.
    if (k > 0 && exfat_entry_position_next(vol, dir, &c, &o) != 0)
      exfat_log_bug("entry slots of `%s' run past the directory", path);
    exfat_device_write(vol.dev, set.data() + size_t(k) * EXFAT_ENTRY_SIZE, EXFAT_ENTRY_SIZE,
                       exfat_cluster_offset(vol, c) + o % vol.cluster_size);
  }

  ExfatNode* node = exfat_node_alloc();
  node->parent = dir;
  node->entry_cluster = cluster;
  node->entry_offset = offset;
  node->start_cluster = start_cluster;
  node->size = size;
  node->flags = attrib;
  node->mtime_stamp = node->atime_stamp = uint32_t(date) << 16 | tm;
  node->mtime_centi = centi;
  node->name.assign(name, name + units + 1);
  node->name_hash = exfat_name_hash_of(vol, name, units);
  node->secondaries = uint8_t(entries - 1);
  // The index would otherwise miss the new child, and a later look-up would report the name as
  // absent.
  exfat_drop_child_index(dir);
  ExfatNode*& first = exfat_child_list(dir, 0);
  // New nodes go to the head of the list, so list order says nothing about the order of the
  // entries on disk.
  node->next = first;
  first = node;
  exfat_node_touch(dir);
  exfat_node_unref(vol, dir);
  return 0;
}

int exfat_file_create(ExfatVolume& vol, const char* path, uint32_t start_cluster, uint64_t size) {
  return exfat_node_create(vol, path, EXFAT_ATTRIB_ARCH, start_cluster, size);
}

int exfat_dir_create(ExfatVolume& vol, const char* path, uint16_t attrib) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  int rc = exfat_node_create(vol, path, uint16_t(attrib | 0x30), 0, 0);
  if (rc != 0) return rc;
  ExfatNode* node = nullptr;
  rc = exfat_path_lookup(vol, &node, path, 0);
  if (rc != 0) return rc;
  // The entry set was created with size 0 and no start cluster; the directory gets its first
  // cluster only now. If that fails, the set is deleted again and the resize error is returned.
  rc = exfat_node_resize(vol, node, vol.cluster_size, true);
  if (rc != 0) {
    exfat_node_delete(vol, node);
  } else {
    node->flags |= EXFAT_NODE_CACHED;  // a new directory has no entries to read
  }
  exfat_node_unref(vol, node);
  return rc;
}

void exfat_entry_erase(ExfatVolume& vol, ExfatNode* node) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  uint32_t c = node->entry_cluster;
  uint64_t o = node->entry_offset;
  // the whole set as it lies on disk, whatever its name holds
  for (int k = 0; k <= node->secondaries; ++k) {
    // The stream extension must directly follow the FILE entry, while name entries may have unused
    // entries between them, hence the two ways of stepping.
    if (k == 1 && exfat_entry_position_next(vol, node->parent, &c, &o) != 0) break;
    if (k > 1 && exfat_set_entry_next(vol, node->parent, &c, &o) != 0) break;
    if (!exfat_cluster_valid(vol, c)) break;
    // These are the types 0x85, 0xC0 and 0xC1 without the EXFAT_ENTRY_VALID bit. Only the type
    // byte is written; the other 31 bytes of each entry stay as they were.
    uint8_t type = k == 0 ? 0x05 : (k == 1 ? 0x40 : 0x41);
    exfat_device_write(vol.dev, &type, 1, exfat_cluster_offset(vol, c) + o % vol.cluster_size);
  }
}

int exfat_node_delete(ExfatVolume& vol, ExfatNode* node) {
  std::lock_guard<std::recursive_mutex> guard(vol.lock);
  // Keeps the parent referenced until the resize below is done.
  ExfatNode* parent = exfat_node_ref(node->parent);
  exfat_entry_erase(vol, node);
  exfat_node_touch(parent);
  exfat_drop_child_index(parent);
  // from whichever list holds it
  for (int list = 0; list < 2; ++list) exfat_node_list_unlink(node, &exfat_child_list(parent, list));
  if (!exfat_is_dir(parent)) exfat_log_bug("attempted to shrink a file");
  // The new size is worked out from the child lists alone, so they have to be loaded.
  if (!(parent->flags & EXFAT_NODE_CACHED)) exfat_log_bug("attempted to shrink uncached directory");

  int rc = 0;
  uint64_t end = 0;
  bool later = false;
  for (int list = 0; list < 2 && !later; ++list) {
    for (ExfatNode* n = exfat_first_child(parent, list); n; n = n->next) {
      // A remaining child behind the deleted set means that the directory's tail is still in use,
      // so it is not shrunk. The lists are unordered by offset, so both may have to be walked in
      // full.
      if (n->entry_offset > node->entry_offset) {
        later = true;
        break;
      }
      // Counts entries up to the end of this set: offset 4064 with 2 secondaries gives 127 + 1 + 2
      // = 130 entries, or 4160 bytes, which needs two clusters of 4096.
      uint64_t entries = n->entry_offset / EXFAT_ENTRY_SIZE + 1 + n->secondaries;
      end = std::max(end, entries * EXFAT_ENTRY_SIZE);
    }
  }
  if (!later) {
    uint64_t size = exfat_div_round_up(end, vol.cluster_size) * vol.cluster_size;
    // With no children left, end is 0; the directory still keeps one cluster.
    if (size < vol.cluster_size) size = vol.cluster_size;
    if (size < parent->size) rc = exfat_node_resize(vol, parent, size, false);
  }
  exfat_node_unref(vol, parent);
  // Set even when the shrink failed: a nonzero result tells only of the parent's resize, and the
  // entry set is erased by then. The node is not freed here, and exfat_dir_create still drops its
  // own reference afterwards.
  node->flags |= EXFAT_NODE_UNLINKED;
  return rc;
}
