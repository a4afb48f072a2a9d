// Builds small exFAT volumes for the tests, written from the public on-disk format: boot
// regions with checksums, FAT, allocation bitmap, up-case table, root directory, directories
// and files (contiguous, chained or fragmented), long and non-ASCII names, a label. A manifest
// tells where each entry set and chain lies, so a test can damage exactly one thing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

enum class Layout { Contiguous, Chained, Fragmented };

struct Geometry {
  int sector_shift = 9;
  int cluster_shift = 0;  // sectors per cluster
  uint32_t cluster_count = 1024;
  std::string label;
};

struct ImageNode {
  std::string name;  // UTF-8
  bool dir = false;
  int parent = -1;   // index in nodes; -1 for children of the root
  uint64_t size = 0;  // files; directories get whole clusters for their entries
  Layout layout = Layout::Chained;
  // filled by build():
  uint32_t start_cluster = 0;
  std::vector<uint32_t> clusters;
  std::vector<uint64_t> entries;  // device byte offsets of the set's entries (FILE first)
};

class ImageBuilder {
 public:
  explicit ImageBuilder(Geometry geometry = {});

  int add_dir(int parent, const std::string& name, Layout layout = Layout::Chained);
  int add_file(int parent, const std::string& name, uint64_t size,
               Layout layout = Layout::Chained);
  // Clusters marked in use in the bitmap that no file owns.
  void add_ownerless(uint32_t count) { ownerless_ = count; }

  // Lays the volume out in memory; the manifest and data() are valid afterwards.
  void build();
  void write(const std::string& path) const;

  std::vector<uint8_t>& data() { return data_; }
  const std::vector<ImageNode>& nodes() const { return nodes_; }
  const ImageNode& node(int i) const { return nodes_.at(size_t(i)); }

  uint32_t sector_size() const { return 1u << g_.sector_shift; }
  uint32_t cluster_size() const { return sector_size() << g_.cluster_shift; }
  uint32_t cluster_count() const { return g_.cluster_count; }
  uint32_t fat_offset() const { return fat_offset_; }  // sectors
  uint32_t heap_offset() const { return heap_offset_; }  // sectors
  uint32_t root_cluster() const { return root_cluster_; }
  uint32_t bitmap_cluster() const { return bitmap_cluster_; }
  uint32_t upcase_cluster() const { return upcase_cluster_; }
  std::vector<uint32_t> root_clusters() const { return root_clusters_; }
  std::vector<uint32_t> ownerless_clusters() const { return ownerless_clusters_; }
  uint64_t root_entry(int index) const;  // byte offset of the root's n-th 32-byte entry

  // Raw access and the checksums that go with a change.
  uint64_t cluster_offset(uint32_t cluster) const;
  uint32_t fat(uint32_t cluster) const;
  void set_fat(uint32_t cluster, uint32_t value);
  bool bitmap_bit(uint32_t cluster) const;
  void set_bitmap_bit(uint32_t cluster, bool on);
  void fix_set_checksum(int node);     // recomputes the node's entry set checksum
  void fix_boot_checksum(int region);  // 0 main, 1 backup
  uint8_t& at(uint64_t offset) { return data_.at(offset); }
  void put32(uint64_t offset, uint32_t value);
  void put64(uint64_t offset, uint64_t value);

 private:
  struct Dir {
    int node;  // -1 root
    std::vector<uint32_t> clusters;
    std::vector<int> children;
  };
  uint32_t allocate();
  std::vector<uint32_t> allocate_run(uint32_t count, Layout layout);
  void chain(const std::vector<uint32_t>& clusters, bool fat_links);
  void write_boot_region(int region);
  void write_directory(Dir& dir, const std::vector<std::vector<uint8_t>>& sets, bool root);
  std::vector<uint8_t> entry_set(const ImageNode& node) const;

  Geometry g_;
  std::vector<ImageNode> nodes_;
  std::vector<uint8_t> data_;
  std::vector<bool> used_;
  uint32_t next_free_ = 2;
  uint32_t ownerless_ = 0;
  uint32_t fat_offset_ = 0, fat_length_ = 0, heap_offset_ = 0;
  uint32_t root_cluster_ = 0, bitmap_cluster_ = 0, upcase_cluster_ = 0;
  std::vector<uint32_t> root_clusters_, ownerless_clusters_;
};

// The small up-case table the builder writes (compressed form).
std::vector<uint8_t> builder_upcase_table();

// Pieces of a volume, for builders that write straight to a file.
struct BootFields {
  int sector_shift = 9;
  int cluster_shift = 0;
  uint64_t volume_sectors = 0;
  uint32_t fat_offset = 0, fat_length = 0, heap_offset = 0, cluster_count = 0, root_cluster = 0;
};
// Fills the twelve sectors of a boot region (boot sector, extended sectors, checksum sector).
void fill_boot_region(uint8_t* region, const BootFields& fields);
// Writes the checksum sector of a boot region that is otherwise complete.
void fill_boot_checksum(uint8_t* region, uint32_t sector_size);
// The FILE, stream extension and name entries of one file or directory.
std::vector<uint8_t> file_entry_set(const std::string& name, bool dir, uint64_t size,
                                    uint32_t start_cluster, bool contiguous);
// The root's label (when not empty), allocation bitmap and up-case table entries.
std::vector<uint8_t> root_special_entries(const std::string& label, uint32_t bitmap_cluster,
                                          uint32_t cluster_count, uint32_t upcase_cluster);

}  // namespace vtest
