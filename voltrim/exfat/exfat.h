// The checker's exFAT volume layer: device, messages and counters, boot regions, mount,
// time, clusters, FAT and bitmap, the node tree, directories and names.
// Results are 0 or negative errno numbers (-EIO, -ENOSPC, ...).
#pragma once

#include <base/endian.h>
#include <base/huge_pages.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// ---- on-disk layout ----------------------------------------------------------------------

constexpr uint32_t EXFAT_CLUSTER_END = 0xFFFFFFFFu;
constexpr uint32_t EXFAT_CLUSTER_BAD = 0xFFFFFFF7u;
constexpr int EXFAT_ENTRY_SIZE = 32;
constexpr int EXFAT_NAME_MAX = 255;       // UTF-16 units of a file name
constexpr int EXFAT_UTF8_NAME_MAX = 256;  // bytes that exfat_node_name fills
constexpr int EXFAT_BOOT_REGION_SECTORS = 12;

constexpr uint8_t EXFAT_ENTRY_BITMAP = 0x81;
constexpr uint8_t EXFAT_ENTRY_UPCASE = 0x82;
constexpr uint8_t EXFAT_ENTRY_LABEL = 0x83;
constexpr uint8_t EXFAT_ENTRY_FILE = 0x85;
constexpr uint8_t EXFAT_ENTRY_FILE_INFO = 0xC0;
constexpr uint8_t EXFAT_ENTRY_FILE_NAME = 0xC1;
constexpr uint8_t EXFAT_ENTRY_VALID = 0x80;

constexpr uint16_t EXFAT_ATTRIB_DIR = 0x10;
constexpr uint16_t EXFAT_ATTRIB_ARCH = 0x20;

// node flags beyond the attributes
constexpr uint32_t EXFAT_NODE_CONTIGUOUS = 0x10000;
constexpr uint32_t EXFAT_NODE_CACHED = 0x20000;
constexpr uint32_t EXFAT_NODE_DIRTY = 0x40000;
constexpr uint32_t EXFAT_NODE_UNLINKED = 0x80000;
// entry set erased in place; its chain belongs to another entry set
constexpr uint32_t EXFAT_NODE_ERASED = 0x100000;

// boot sector byte offsets
namespace exfat_sb {
constexpr int PARTITION_OFFSET = 64, FAT_OFFSET = 80, FAT_LENGTH = 84, HEAP_OFFSET = 88,
              CLUSTER_COUNT = 92, ROOT_CLUSTER = 96, VERSION_MINOR = 104, VERSION_MAJOR = 105,
              VOLUME_FLAGS = 106, SECTOR_SHIFT = 108, CLUSTER_SHIFT = 109, FAT_COUNT = 110,
              PERCENT_IN_USE = 112;
constexpr uint16_t VOLUME_DIRTY = 0x0002;
}  // namespace exfat_sb

// ---- device ------------------------------------------------------------------------------

struct ExfatDevice {
  int fd = -1;
  int writable = 0;
  uint64_t partition_start = 0;  // sectors
  uint64_t size = 0;             // bytes; 0 when a device does not tell
};

enum ExfatOpenMode { EXFAT_MODE_RO = 0, EXFAT_MODE_RW = 1, EXFAT_MODE_ANY = 2 };

std::optional<ExfatDevice> exfat_device_open(const char* path, int mode);
int exfat_device_open_writable(const char* path);
int exfat_device_close(ExfatDevice& dev);
int exfat_device_sync(ExfatDevice& dev);
void exfat_device_read(const ExfatDevice& dev, void* buffer, size_t count, uint64_t offset);
void exfat_device_write(const ExfatDevice& dev, const void* buffer, size_t count, uint64_t offset);

// ---- large tables ------------------------------------------------------------------------

// Zero-filled anonymous memory for a large table (the FAT, the cluster-owner map, node
// blocks), aligned to 2 MiB and advised as huge pages where the kernel offers them: filling
// megabytes then costs a few page faults instead of one per 4 KiB page.
using ExfatUnmap = base::HugeUnmap;
template <typename T>
using ExfatTable = std::unique_ptr<T[], ExfatUnmap>;

template <typename T>
ExfatTable<T> exfat_table(uint64_t count) {
  // a count whose bytes a size_t cannot hold (32-bit hosts) gets no memory
  if (count > SIZE_MAX / sizeof(T)) return ExfatTable<T>(nullptr, ExfatUnmap{});
  const size_t bytes = size_t(count) * sizeof(T);
  return ExfatTable<T>(static_cast<T*>(base::map_huge(bytes)), ExfatUnmap{bytes});
}

// ---- messages, counters and the run's options --------------------------------------------

struct ExfatOptions {
  bool repair = false;  // "-R"
  bool info = false;    // "-I": debug lines and the volume information
};
extern ExfatOptions exfat_options;

// Where progress and findings go (standard output and error unless a caller redirects them),
// and whether findings also reach the system logger when the error stream is no terminal.
extern FILE* exfat_out;
extern FILE* exfat_err;
extern bool exfat_syslog_enabled;

extern std::atomic<int> exfat_errors;
extern std::atomic<int> exfat_fixes;
extern std::atomic<int> exfat_unfixed;  // findings that a repair run had to leave as they were

// Ending the run with a status: unwinds to the front end, which frees everything and returns
// the status (the program then exits with it).
struct ExfatExit {
  int status;
};
[[noreturn]] void exfat_exit(int status);

[[noreturn]] void exfat_log_bug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_log_fixed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void exfat_print(const char* format, ...) __attribute__((format(printf, 1, 2)));  // standard output

// ---- nodes and the volume ------------------------------------------------------------------

// Memory for the node tree: pieces of a few fixed sizes (a node; 16, 32, ... 512 bytes for a
// name; a directory's child lists) cut from blocks of one huge page, so that a large tree costs
// few page faults and no allocation of its own per node or name. Pieces handed back are kept
// for reuse; each thread keeps a few of every kind, so that the two threads of a split seldom
// meet at the pool's lock. Everything goes at once when the pool is cleared (the end of a run).
constexpr size_t EXFAT_PIECE_NODE = 0;
constexpr size_t EXFAT_PIECE_GRAIN = 16;
// The kind of piece that holds this many bytes (1 to 512).
constexpr size_t exfat_piece_kind(size_t bytes) {
  return (bytes + EXFAT_PIECE_GRAIN - 1) / EXFAT_PIECE_GRAIN;
}
constexpr size_t EXFAT_PIECE_CHILDREN = exfat_piece_kind((EXFAT_NAME_MAX + 1) * 2) + 1;
constexpr size_t EXFAT_PIECE_KINDS = EXFAT_PIECE_CHILDREN + 1;
void* exfat_piece_take(size_t kind);
void exfat_piece_give(size_t kind, void* piece);
void exfat_pieces_clear();
// The pool takes over memory that its user no longer needs (a table's, whose pages the kernel
// has already cleared once), and cuts the next pieces from it.
void exfat_pieces_adopt(void* memory, size_t bytes);
template <typename T>
void exfat_pieces_adopt(ExfatTable<T> table) {
  const size_t bytes = table.get_deleter().bytes;
  exfat_pieces_adopt(table.release(), bytes);
}

// A node's name: its UTF-16 units up to the first 0 (all that is ever read of a name). A name of
// up to 7 units below 256 is kept in the record itself, one byte a unit; a longer one in a piece
// of the pool, one byte a unit where its units allow that and it takes a smaller piece so. The
// record's low two bits tell which (pieces lie on 8 bytes). exfat_node_free gives the piece
// back.
class ExfatNodeName {
 public:
  void assign(const uint16_t* first, const uint16_t* last);
  void release();
  bool empty() const { return bits_ == 0; }
  // The units with an ending 0: in the piece itself, or widened into room, which holds
  // EXFAT_NAME_MAX + 1 units.
  const uint16_t* units(uint16_t* room) const;

 private:
  static constexpr uint64_t WIDE = 0, NARROW = 1, INLINE = 2, KIND = 3;
  static constexpr size_t INLINE_UNITS = 7;  // in the bytes above the low one
  uint64_t bits_ = 0;  // a piece's address and how it holds the name, or the name itself
};

struct ExfatNode;

// What only a directory with children needs, kept apart from its node (most nodes are files).
struct ExfatChildren {
  ExfatNode* child[2] = {nullptr, nullptr};  // first and second child list
  // first child (in list order) of each name key, built by a look-up in a large cached
  // directory; dropped whenever the child lists change
  std::unique_ptr<std::unordered_map<uint64_t, ExfatNode*>> child_index;
};

// The fields are ordered by size, so that a node takes no padding: a large tree is mostly
// nodes, and every byte of it is memory the kernel has to clear first.
struct ExfatNode {
  ExfatNode* parent = nullptr;
  ExfatNode* next = nullptr;  // the lists are singly linked: a node knows only its successor
  ExfatChildren* children = nullptr;  // made with the first child, given back with the node
  ExfatNodeName name;  // empty for the root
  uint64_t entry_offset = 0;
  uint64_t size = 0;
  // The modification and access times as the volume has them, the exFAT date in the high 16
  // bits and the time in the low ones (a time out of range as the one of Unix second 0): they
  // are converted to Unix seconds and back only when the node is written back.
  uint32_t mtime_stamp = 0;
  uint32_t atime_stamp = 0;
  std::atomic<int> references{0};
  uint32_t cursor_index = 0;
  uint32_t cursor_cluster = 0;
  uint32_t entry_cluster = 0;
  uint32_t start_cluster = 0;
  uint32_t flags = 0;
  uint16_t name_hash = 0;
  uint8_t mtime_centi = 0;  // centiseconds of the modification time
  std::atomic<bool> error{false};
  bool split = false;
  std::atomic<bool> chain_checked{false};
  bool shared = false;
  uint8_t secondaries = 0;  // entries of the set after its FILE entry
};

struct ExfatVolume {
  ExfatDevice dev;
  std::vector<uint8_t> sb;        // the main boot sector (512 bytes)
  std::vector<uint16_t> upcase;   // up-case table, expanded
  size_t upcase_count = 0;
  ExfatNode* root = nullptr;
  uint32_t bitmap_start = 0;
  uint32_t bitmap_count = 0;      // ClusterCount
  bool bitmap_found = false;
  bool upcase_found = false;
  uint32_t upcase_start = 0;
  uint64_t upcase_size = 0;
  uint64_t bitmap_size = 0;
  // the FAT's entries 0 .. ClusterCount + 1, read once
  ExfatTable<uint32_t> fat;
  size_t fat_entries = 0;
  std::vector<uint8_t> bitmap;    // bit k is cluster k + 2
  std::atomic<bool> bitmap_dirty{false};
  char label[64] = {};
  std::vector<uint8_t> zero_cluster;
  int read_only = 0;
  // from the boot sector, validated by the mount
  int sector_bits = 9;
  int cluster_bits = 0;  // sectors per cluster shift
  uint32_t sector_size = 512;
  uint32_t cluster_size = 512;
  uint32_t fat_offset = 0;
  uint32_t fat_length = 0;
  uint32_t heap_offset = 0;
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  // serialises every change of on-disk state, the bitmap and the node lists
  std::recursive_mutex lock;
};

// Process-wide: number of directory splits running.
extern std::atomic<int> exfat_split_count;
// A directory with more entry sets than this is walked by two threads.
extern int exfat_split_threshold;
// Set when a run is being ended; the other pass thread stops at its next step.
extern std::atomic<bool> exfat_stopping;

inline bool exfat_cluster_valid(const ExfatVolume& vol, uint64_t c) {
  return c >= 2 && c < uint64_t(vol.cluster_count) + 2;
}
inline bool exfat_is_dir(const ExfatNode* n) { return n->flags & EXFAT_ATTRIB_DIR; }
// The first node of one of a directory's child lists (0 or 1), nullptr when it is empty.
inline ExfatNode* exfat_first_child(const ExfatNode* dir, int list) {
  return dir->children ? dir->children->child[list] : nullptr;
}
// The head of one of the child lists, to change it.
ExfatNode*& exfat_child_list(ExfatNode* dir, int list);
// Drops the directory's index of child names (after a change of its child lists).
inline void exfat_drop_child_index(ExfatNode* dir) {
  if (dir->children) dir->children->child_index.reset();
}
// The node's name as UTF-16 units with an ending 0; room holds EXFAT_NAME_MAX + 1 units.
inline const uint16_t* exfat_node_units(const ExfatNode* n, uint16_t* room) {
  static const uint16_t empty = 0;
  return n->name.empty() ? &empty : n->name.units(room);
}
inline uint64_t exfat_div_round_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// The cluster size is a power of two: the clusters that bytes take (exfat_div_round_up by the
// cluster size) and an offset's place within its cluster, without a division.
inline uint64_t exfat_clusters_of(const ExfatVolume& vol, uint64_t bytes) {
  return (bytes + vol.cluster_size - 1) >> (vol.sector_bits + vol.cluster_bits);
}
inline uint32_t exfat_within_cluster(const ExfatVolume& vol, uint64_t offset) {
  return uint32_t(offset & (vol.cluster_size - 1));
}

// ---- boot region, mount, information, time, timers (device and volume level) -------------

uint32_t exfat_boot_checksum(const uint8_t* data, size_t length);
uint32_t exfat_upcase_table_checksum(const uint8_t* data, size_t length);
int64_t exfat_verify_boot_region(const ExfatDevice& dev, uint8_t* sector, uint32_t sector_size,
                                 int region);
int exfat_disk_test(ExfatVolume& vol, const char* path);
int exfat_volume_mount(ExfatVolume& vol, const char* path, int mode);
void exfat_volume_unmount(ExfatVolume& vol);
// Frees whatever a mounted or half-mounted volume holds, without writing anything.
void exfat_volume_discard(ExfatVolume& vol);

void exfat_time_zone_init();
// Whether an exFAT date, time and centiseconds are in range; a warning names the first field
// that is not (exfat_time_report, which returns false).
bool exfat_time_report(uint16_t date, uint16_t time, uint8_t centisec);
inline bool exfat_time_check(uint16_t date, uint16_t time, uint8_t centisec) {
  const unsigned day = date & 0x1F, month = (date >> 5) & 0x0F;
  const unsigned twosec = time & 0x1F, min = (time >> 5) & 0x3F, hour = time >> 11;
  if (day != 0 && month - 1 < 12 && hour < 24 && min < 60 && twosec < 30 && centisec < 200)
    return true;
  return exfat_time_report(date, time, centisec);
}
time_t exfat_time_to_unix(uint16_t date, uint16_t time, uint8_t centisec);
void exfat_time_from_unix(time_t unix_time, uint16_t* date, uint16_t* time, uint8_t* centisec);

struct FsckTimer {
  struct timespec start {};
};
void fsck_timer_start(FsckTimer& timer);
void fsck_timer_report(const char* step, const FsckTimer& timer);

struct ExfatSize {
  uint64_t value;
  const char* unit;
};
ExfatSize exfat_size_units(uint64_t bytes);
void exfat_volume_info(const ExfatVolume& vol, uint32_t free_clusters);

// ---- clusters, FAT and bitmap ------------------------------------------------------------

uint64_t exfat_cluster_sector(const ExfatVolume& vol, uint32_t cluster);
uint64_t exfat_cluster_offset(const ExfatVolume& vol, uint32_t cluster);
void exfat_fat_load(ExfatVolume& vol);
uint32_t exfat_fat_read(const ExfatVolume& vol, uint32_t cluster);
uint32_t exfat_cluster_next(const ExfatVolume& vol, const ExfatNode* node, uint32_t cluster);
uint32_t exfat_node_seek(ExfatVolume& vol, ExfatNode* node, uint32_t index);
void exfat_fat_write(ExfatVolume& vol, uint32_t cluster, uint32_t value);
void exfat_fat_write_chained(ExfatVolume& vol, bool contiguous, uint32_t cluster, uint32_t value);
bool exfat_bitmap_get(const ExfatVolume& vol, uint32_t cluster);
void exfat_bitmap_set(ExfatVolume& vol, uint32_t cluster);
int64_t exfat_bitmap_find_free(std::vector<uint8_t>& bitmap, uint32_t start, uint32_t count);
int64_t exfat_cluster_allocate(ExfatVolume& vol, uint32_t hint);
void exfat_cluster_release(ExfatVolume& vol, uint32_t cluster);
void exfat_bitmap_flush(ExfatVolume& vol);
uint32_t exfat_free_cluster_count(const ExfatVolume& vol);
int exfat_chain_shrink(ExfatVolume& vol, ExfatNode* node, uint32_t current, uint32_t difference);
int exfat_node_resize(ExfatVolume& vol, ExfatNode* node, uint64_t size, bool erase);
// Clusters of a chain from its start, at most `limit`; stops at the end mark or an invalid
// cluster (reported through *invalid, 0 when none).
uint32_t exfat_chain_length(const ExfatVolume& vol, uint32_t start, uint32_t limit,
                            uint32_t* invalid);

// The volume's own structures on the cluster heap: the allocation bitmap and the up-case
// table, each a run of clusters from its first one (only the valid clusters of the run).
struct ExfatClusterRun {
  const char* owner;  // "clusters bitmap", "upcase table"
  uint32_t first;
  uint32_t count;
};
std::vector<ExfatClusterRun> exfat_system_runs(const ExfatVolume& vol);
bool exfat_system_cluster(const ExfatVolume& vol, uint32_t cluster);
// Reports every cluster of those structures that the bitmap does not mark and, with "-R",
// marks it, so that nothing is ever allocated over them.
void exfat_system_clusters_check(ExfatVolume& vol);

// ---- nodes -----------------------------------------------------------------------------------

ExfatNode* exfat_node_alloc();
void exfat_node_free(ExfatNode* node);
void exfat_node_pool_clear();  // frees every node of the process
ExfatNode* exfat_node_ref(ExfatNode* node);
void exfat_node_unref(ExfatVolume& vol, ExfatNode* node);
void exfat_node_flush(ExfatVolume& vol, ExfatNode* node);
void exfat_node_touch(ExfatNode* node);
void exfat_node_list_unlink(ExfatNode* node, ExfatNode** list);
// Flushes and lets go of every node below node. With recycle false their memory is left to the
// next exfat_node_pool_clear (the end of a run) instead of being handed back node by node.
void exfat_node_release_tree(ExfatVolume& vol, ExfatNode* node, bool recycle = true);
void exfat_cache_reset(ExfatVolume& vol);
void exfat_node_from_file_entry(ExfatNode* node, const uint8_t* entry);

// ---- directories -------------------------------------------------------------------------

// A walk over a directory's entries. The current cluster is read from the device as far as the
// walk gets into it (a directory whose entries end early is not read to its cluster's end).
struct ExfatDirIter {
  ExfatNode* dir = nullptr;
  const ExfatDevice* dev = nullptr;
  uint32_t cluster = 0;
  uint64_t cluster_at = 0;  // the current cluster's byte offset on the device
  uint64_t offset = 0;      // byte offset within the directory
  uint32_t clusters_read = 0;
  std::unique_ptr<uint8_t[]> chunk;  // the current cluster, its first `loaded` bytes read
  uint32_t chunk_size = 0;
  uint32_t loaded = 0;
  uint8_t* entry() {
    const uint32_t at = uint32_t(offset & (chunk_size - 1));  // a power of two
    if (at + EXFAT_ENTRY_SIZE > loaded) load(at + EXFAT_ENTRY_SIZE);
    return chunk.get() + at;
  }
  // Reads the current cluster up to at least `end` bytes, in pieces that double in size; the
  // first is 16 KiB (a read costs about as much as copying that much from the page cache).
  void load(uint32_t end) {
    while (loaded < end) {
      const uint32_t piece = std::min(chunk_size - loaded, std::max(loaded, 16384u));
      exfat_device_read(*dev, chunk.get() + loaded, piece, cluster_at + loaded);
      loaded += piece;
    }
  }
};
int exfat_dir_iter_open(ExfatVolume& vol, ExfatNode* dir, ExfatDirIter& it);
// The walk's step to the next cluster of the directory; 1 when the chain has no valid one.
int exfat_dir_iter_next_cluster(ExfatVolume& vol, ExfatDirIter& it);
inline int exfat_dir_iter_next(ExfatVolume& vol, ExfatDirIter& it) {
  it.offset += EXFAT_ENTRY_SIZE;
  if (exfat_within_cluster(vol, it.offset) != 0 || it.offset >= it.dir->size) return 0;
  return exfat_dir_iter_next_cluster(vol, it);
}
inline uint64_t exfat_dir_iter_position(const ExfatVolume& vol, const ExfatDirIter& it) {
  return it.cluster_at + exfat_within_cluster(vol, it.offset);
}
// The entry after (cluster, offset) within parent; 1 when the chain ends.
int exfat_entry_position_next(const ExfatVolume& vol, const ExfatNode* parent, uint32_t* cluster,
                              uint64_t* offset);
// The next entry of a set after its stream extension: entries no longer in use between a set's
// name entries (a stray entry a repair took out) are passed over; 1 when the chain ends.
int exfat_set_entry_next(const ExfatVolume& vol, const ExfatNode* parent, uint32_t* cluster,
                         uint64_t* offset);
int exfat_dir_find_slots(ExfatVolume& vol, ExfatNode* dir, uint32_t* cluster, uint64_t* offset,
                         int entries);

struct ExfatDirHandle {
  ExfatNode* dir = nullptr;
};
int exfat_dir_open(ExfatVolume& vol, ExfatNode* dir, ExfatDirHandle& handle, bool fill);
ExfatNode* exfat_dir_next(ExfatDirHandle& handle, ExfatNode* previous, int branch);
void exfat_dir_close(ExfatVolume& vol, ExfatDirHandle& handle);
int exfat_read_dir_checked(ExfatVolume& vol, ExfatNode* dir, bool fill);
void exfat_entry_type_repair(ExfatVolume& vol, ExfatDirIter& it, uint8_t type);

// ---- look-up and changes -------------------------------------------------------------------

int exfat_child_lookup(ExfatVolume& vol, ExfatNode* dir, ExfatNode** node, const char* name,
                       size_t length, int branch);
int exfat_path_lookup(ExfatVolume& vol, ExfatNode** node, const char* path, int branch);
int exfat_node_create(ExfatVolume& vol, const char* path, uint16_t attrib, uint32_t start_cluster,
                      uint64_t size);
int exfat_file_create(ExfatVolume& vol, const char* path, uint32_t start_cluster, uint64_t size);
int exfat_dir_create(ExfatVolume& vol, const char* path, uint16_t attrib);
void exfat_entry_erase(ExfatVolume& vol, ExfatNode* node);
int exfat_node_delete(ExfatVolume& vol, ExfatNode* node);

// ---- names and checksums -----------------------------------------------------------------

int exfat_name_to_utf8(char* output, size_t outsize, const uint16_t* input, size_t insize);
int exfat_name_from_utf8(uint16_t* output, size_t outsize, const char* input, size_t insize);
size_t exfat_name_length(const uint16_t* name);
std::string exfat_node_name(const ExfatNode* node);
uint16_t exfat_entry_set_checksum(const uint8_t* entries, int count);
uint16_t exfat_entry_checksum_add(uint16_t sum, const uint8_t* entry, bool first);
// The checksums of the first 0..count entries of two sets that lie whole in memory, into
// sums[0..count]; the second set may have no entries.
void exfat_entry_set_prefix_sums(const uint8_t* a, int a_count, uint16_t* a_sums,
                                 const uint8_t* b, int b_count, uint16_t* b_sums);
uint16_t exfat_name_hash_of(const ExfatVolume& vol, const uint16_t* name, size_t length);
uint16_t exfat_upcase_unit(const ExfatVolume& vol, uint16_t unit);
// Expands an on-disk up-case table (runs of identity mappings are stored as 0xFFFF, count).
std::vector<uint16_t> exfat_upcase_expand(const uint8_t* data, size_t length);
