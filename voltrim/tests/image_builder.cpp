/*
 * Assembles an exFAT volume image in a byte vector, so tests can damage it and write it to disk.
 * Callers first queue directories, files and ownerless clusters; build() then sizes the layout,
 * allocates clusters, sets bitmap bits and FAT links, writes the directory entries and finishes
 * with both boot regions. The accessors and checksum fixers work on the finished bytes, so they
 * need build() to have run. The free functions encode single structures and know nothing of the
 * builder's state.
 */
#include "image_builder.h"

#include <base/endian.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace vtest {
namespace {

// The lead byte alone decides the sequence length and continuation bytes are not checked, so
// callers must pass well-formed UTF-8.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// Folds only a to z, the same mapping that builder_upcase_table() stores in the image; the two
// must change together or the name hashes stop matching the volume's own table.
char16_t upcase(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

// Rotates right by one bit before adding each byte, low byte first. Units are upcased beforehand,
// so names that differ only in ASCII case hash alike. For "a", 0x41 goes in first, then the odd
// value rotates to 0x8020 and the zero high byte is added.
uint16_t name_hash(const std::u16string& name) {
  uint16_t hash = 0;
  for (char16_t u : name) {
    uint16_t c = upcase(u);
    hash = uint16_t(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c & 0xFF));
    hash = uint16_t(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c >> 8));
  }
  return hash;
}

// Bytes 2 and 3 hold the checksum itself. Skipping them gives the same sum whether the field is
// still zero or already filled.
uint16_t set_checksum(const uint8_t* entries, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i < count * 32; ++i) {
    if (i == 2 || i == 3) continue;
    sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entries[i]);
  }
  return sum;
}

// Unlike the other checksums this one skips no byte, because the result is stored in the directory
// entry and not in the table.
uint32_t table_checksum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  for (uint8_t b : data) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
  return sum;
}

const uint32_t TIMESTAMP =
    uint32_t((40u << 9 | 1u << 5 | 1u)) << 16 | (12u << 11);  // 2020-01-01 12:00

}  // namespace

// A 0xFFFF unit followed by a count stands for that many characters that map to themselves. Here
// 0x61 units cover 0 to 0x60, 26 letters cover 0x61 to 0x7A, and 0xFF85 units cover the rest up to
// 0xFFFF. The 30 stored units take 60 bytes.
std::vector<uint8_t> builder_upcase_table() {
  std::vector<uint16_t> units = {0xFFFF, 0x61};
  for (uint16_t c = 'A'; c <= 'Z'; ++c) units.push_back(c);
  units.push_back(0xFFFF);
  units.push_back(uint16_t(0x10000 - 0x7B));
  std::vector<uint8_t> out(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) base::store_le16(out.data() + 2 * i, units[i]);
  return out;
}

ImageBuilder::ImageBuilder(Geometry geometry) : g_(std::move(geometry)) {}

// The returned index is what later calls pass as parent; a negative parent means the root. No
// cluster is assigned until build().
int ImageBuilder::add_dir(int parent, const std::string& name, Layout layout) {
  ImageNode n;
  n.name = name;
  n.dir = true;
  n.parent = parent;
  n.layout = layout;
  nodes_.push_back(n);
  return int(nodes_.size() - 1);
}

int ImageBuilder::add_file(int parent, const std::string& name, uint64_t size, Layout layout) {
  ImageNode n;
  n.name = name;
  n.parent = parent;
  n.size = size;
  n.layout = layout;
  nodes_.push_back(n);
  return int(nodes_.size() - 1);
}

// Cluster numbers start at 2, which sits at the start of the heap. With 512-byte sectors,
// one-sector clusters and the heap at sector 26, cluster 5 is at sector 29, byte 14848.
uint64_t ImageBuilder::cluster_offset(uint32_t cluster) const {
  return (uint64_t(heap_offset_) << g_.sector_shift) + uint64_t(cluster - 2) * cluster_size();
}

uint32_t ImageBuilder::fat(uint32_t cluster) const {
  return base::load_le32(data_.data() + (uint64_t(fat_offset_) << g_.sector_shift) +
                         4ull * cluster);
}

void ImageBuilder::set_fat(uint32_t cluster, uint32_t value) {
  base::store_le32(data_.data() + (uint64_t(fat_offset_) << g_.sector_shift) + 4ull * cluster,
                   value);
}

// Bit 0 stands for cluster 2, so cluster 11 is bit 1 of byte 1. The offset runs on from the first
// bitmap cluster, which works for larger bitmaps because build() allocates them as one consecutive
// run.
bool ImageBuilder::bitmap_bit(uint32_t cluster) const {
  uint64_t bitmap = cluster_offset(bitmap_cluster_);
  uint32_t bit = cluster - 2;
  return (data_[bitmap + bit / 8] >> (bit % 8)) & 1;
}

void ImageBuilder::set_bitmap_bit(uint32_t cluster, bool on) {
  uint64_t bitmap = cluster_offset(bitmap_cluster_);
  uint32_t bit = cluster - 2;
  if (on) data_[bitmap + bit / 8] |= uint8_t(1u << (bit % 8));
  else data_[bitmap + bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

void ImageBuilder::put32(uint64_t offset, uint32_t value) {
  base::store_le32(&data_.at(offset), value);
}
void ImageBuilder::put64(uint64_t offset, uint64_t value) {
  base::store_le64(&data_.at(offset), value);
}

// Follows the root's cluster list, so an index may lie beyond the first cluster: with 512-byte
// clusters, index 18 is the third entry of the second one.
uint64_t ImageBuilder::root_entry(int index) const {
  uint32_t per_cluster = cluster_size() / 32;
  return cluster_offset(root_clusters_.at(size_t(index) / per_cluster)) +
         uint64_t(index % per_cluster) * 32;
}

// Takes the lowest free cluster, which may be a gap left by a fragmented run.
uint32_t ImageBuilder::allocate() {
  for (uint32_t c = 2; c < g_.cluster_count + 2; ++c)
    if (!used_[c]) {
      used_[c] = true;
      return c;
    }
  throw std::runtime_error("image full");
}

// Contiguous and Chained both get the first run of consecutive free clusters; they differ only in
// whether chain() later writes FAT links. A count of zero gives an empty list, and a volume
// without a long enough run throws even if enough single clusters are free.
std::vector<uint32_t> ImageBuilder::allocate_run(uint32_t count, Layout layout) {
  std::vector<uint32_t> out;
  if (count == 0) return out;
  if (layout == Layout::Fragmented) {
    // every other free cluster from the end of what is in use, leaving gaps
    uint32_t c = next_free_;
    // With next_free_ at 10 and everything above it free, three clusters become 10, 12 and 14, and
    // next_free_ moves to 16. The gaps 11, 13 and 15 stay available to first-fit runs.
    while (out.size() < count) {
      if (c >= g_.cluster_count + 2) throw std::runtime_error("image full");
      if (!used_[c]) {
        used_[c] = true;
        out.push_back(c);
        c += 2;
      } else {
        ++c;
      }
    }
    next_free_ = c;
    return out;
  }
  for (uint32_t start = 2; start + count <= g_.cluster_count + 2; ++start) {
    bool free_run = true;
    for (uint32_t k = 0; k < count && free_run; ++k) free_run = !used_[start + k];
    if (!free_run) continue;
    for (uint32_t k = 0; k < count; ++k) {
      used_[start + k] = true;
      out.push_back(start + k);
    }
    // Only ever raised: a run that fits into an earlier gap must not pull the start of the next
    // fragmented run back.
    if (start + count > next_free_) next_free_ = start + count;
    return out;
  }
  throw std::runtime_error("image full");
}

// Bitmap bits are set for every layout. Without fat_links the FAT entries stay zero, and the
// stream entry's flag must then say that the clusters are consecutive.
void ImageBuilder::chain(const std::vector<uint32_t>& clusters, bool fat_links) {
  for (size_t i = 0; i < clusters.size(); ++i) {
    set_bitmap_bit(clusters[i], true);
    if (fat_links) set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFFu);
  }
}

// Lays out one file entry, one stream entry and as many name entries as the name needs at 15 units
// each. A 16-unit name needs two, so its set has four entries, 128 bytes.
std::vector<uint8_t> file_entry_set(const std::string& utf8_name, bool dir, uint64_t size,
                                    uint32_t start_cluster, bool contiguous) {
  std::u16string name = utf16(utf8_name);
  size_t name_entries = (name.size() + 14) / 15;
  std::vector<uint8_t> set((2 + name_entries) * 32, 0);
  uint8_t* file = set.data();
  uint8_t* stream = file + 32;
  file[0] = 0x85;
  // Counts the entries after this one, not the whole set.
  file[1] = uint8_t(1 + name_entries);
  base::store_le16(file + 4, dir ? 0x10 : 0x20);
  base::store_le32(file + 8, TIMESTAMP);
  base::store_le32(file + 12, TIMESTAMP);
  base::store_le32(file + 16, TIMESTAMP);
  stream[0] = 0xC0;
  // Bit 2 tells readers to skip the FAT. An empty file has no clusters, so it goes without the bit
  // even when its layout is Contiguous.
  stream[1] = uint8_t(1 | (contiguous && size ? 2 : 0));
  // The length is a single byte, so names must not exceed 255 UTF-16 units.
  stream[3] = uint8_t(name.size());
  base::store_le16(stream + 4, name_hash(name));
  base::store_le64(stream + 8, size);
  base::store_le32(stream + 20, start_cluster);
  base::store_le64(stream + 24, size);
  for (size_t k = 0; k < name_entries; ++k) {
    uint8_t* e = set.data() + (2 + k) * 32;
    e[0] = 0xC1;
    for (size_t u = 0; u < 15 && k * 15 + u < name.size(); ++u)
      base::store_le16(e + 2 + 2 * u, uint16_t(name[k * 15 + u]));
  }
  // Comes last because the sum covers every other byte of the set.
  base::store_le16(file + 2, set_checksum(set.data(), 2 + name_entries));
  return set;
}

// A directory's size is its whole clusters, a file's its exact byte count. The node's clusters
// must already be allocated.
std::vector<uint8_t> ImageBuilder::entry_set(const ImageNode& node) const {
  uint64_t size = node.dir ? uint64_t(node.clusters.size()) * cluster_size() : node.size;
  return file_entry_set(node.name, node.dir, size, node.start_cluster,
                        node.layout == Layout::Contiguous);
}

// Writes only the fields it knows, so the region should be zeroed beforehand. The main sector's
// signature stays at byte 510 for any sector size, while the extended boot sectors carry theirs in
// their last bytes.
void fill_boot_region(uint8_t* region, const BootFields& f) {
  const uint32_t ss = 1u << f.sector_shift;
  uint8_t* sb = region;
  sb[0] = 0xEB; sb[1] = 0x76; sb[2] = 0x90;
  std::copy_n("EXFAT   ", 8, sb + 3);
  base::store_le64(sb + 64, 0);
  base::store_le64(sb + 72, f.volume_sectors);
  base::store_le32(sb + 80, f.fat_offset);
  base::store_le32(sb + 84, f.fat_length);
  base::store_le32(sb + 88, f.heap_offset);
  base::store_le32(sb + 92, f.cluster_count);
  base::store_le32(sb + 96, f.root_cluster);
  base::store_le32(sb + 100, 0x12345678);
  sb[104] = 0; sb[105] = 1;
  sb[108] = uint8_t(f.sector_shift);
  sb[109] = uint8_t(f.cluster_shift);
  sb[110] = 1;
  sb[111] = 0x80;
  sb[510] = 0x55; sb[511] = 0xAA;
  for (int s = 1; s <= 8; ++s) {
    uint8_t* ext = region + uint64_t(s) * ss;
    ext[ss - 2] = 0x55; ext[ss - 1] = 0xAA;
  }
  fill_boot_checksum(region, ss);
}

// Sums the first eleven sectors and fills the twelfth with copies of the result, 128 of them for
// 512-byte sectors. Bytes 106, 107 and 112 hold the volume flags and the percentage in use, which
// may change on a mounted volume without a new checksum.
void fill_boot_checksum(uint8_t* region, uint32_t ss) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i < uint64_t(11) * ss; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  for (uint32_t i = 0; i < ss / 4; ++i) base::store_le32(region + uint64_t(11) * ss + 4 * i, sum);
}

// Yields three entries, or two when the label is empty. build() counts on the same numbers when it
// sizes the root directory.
std::vector<uint8_t> root_special_entries(const std::string& label_text, uint32_t bitmap_cluster,
                                          uint32_t cluster_count, uint32_t upcase_cluster) {
  std::vector<uint8_t> out;
  if (!label_text.empty()) {
    uint8_t e[32] = {0x83};
    std::u16string label = utf16(label_text);
    e[1] = uint8_t(label.size());
    for (size_t i = 0; i < label.size() && i < 11; ++i)
      base::store_le16(e + 2 + 2 * i, uint16_t(label[i]));
    out.insert(out.end(), e, e + 32);
  }
  uint8_t bitmap[32] = {0x81};
  base::store_le32(bitmap + 20, bitmap_cluster);
  // One bit per cluster, rounded up to whole bytes: 192 clusters need 24, 193 need 25.
  base::store_le64(bitmap + 24, (cluster_count + 7) / 8);
  out.insert(out.end(), bitmap, bitmap + 32);
  std::vector<uint8_t> table = builder_upcase_table();
  uint8_t up[32] = {0x82};
  base::store_le32(up + 4, table_checksum(table));
  base::store_le32(up + 20, upcase_cluster);
  base::store_le64(up + 24, table.size());
  out.insert(out.end(), up, up + 32);
  return out;
}

void ImageBuilder::write_boot_region(int region) {
  BootFields f;
  f.sector_shift = g_.sector_shift;
  f.cluster_shift = g_.cluster_shift;
  f.volume_sectors = data_.size() >> g_.sector_shift;
  f.fat_offset = fat_offset_;
  f.fat_length = fat_length_;
  f.heap_offset = heap_offset_;
  f.cluster_count = g_.cluster_count;
  f.root_cluster = root_cluster_;
  fill_boot_region(data_.data() + uint64_t(region) * 12 * sector_size(), f);
}

// Seals one region after its bytes were edited; the other region keeps its old contents and
// checksum.
void ImageBuilder::fix_boot_checksum(int region) {
  fill_boot_checksum(data_.data() + uint64_t(region) * 12 * sector_size(), sector_size());
}

// Gathers the entries through their recorded offsets because a set may continue in a cluster
// elsewhere. The count comes from the node, so a damaged count byte in the image does not change
// what is summed.
void ImageBuilder::fix_set_checksum(int index) {
  const ImageNode& n = nodes_.at(size_t(index));
  std::vector<uint8_t> set;
  for (uint64_t off : n.entries)
    set.insert(set.end(), data_.begin() + off, data_.begin() + off + 32);
  uint16_t sum = set_checksum(set.data(), n.entries.size());
  base::store_le16(&data_.at(n.entries[0] + 2), sum);
}

// sets[k] must belong to dir.children[k]. The directory does not grow here: its clusters must
// already suffice, otherwise at() throws.
void ImageBuilder::write_directory(Dir& dir, const std::vector<std::vector<uint8_t>>& sets,
                                   bool root) {
  const uint32_t per_cluster = cluster_size() / 32;
  size_t index = 0;
  // Maps a running entry index to its image offset: with 512-byte clusters, index 17 lands 32
  // bytes into the second cluster.
  auto place = [&](const uint8_t* entry) {
    uint64_t off =
        cluster_offset(dir.clusters.at(index / per_cluster)) + (index % per_cluster) * 32;
    std::copy_n(entry, 32, data_.data() + off);
    ++index;
    return off;
  };
  if (root) {
    std::vector<uint8_t> special =
        root_special_entries(g_.label, bitmap_cluster_, g_.cluster_count, upcase_cluster_);
    for (size_t e = 0; e < special.size(); e += 32) place(&special[e]);
  }
  for (size_t k = 0; k < dir.children.size(); ++k) {
    ImageNode& child = nodes_[size_t(dir.children[k])];
    child.entries.clear();
    for (size_t e = 0; e < sets[k].size() / 32; ++e)
      child.entries.push_back(place(&sets[k][e * 32]));
  }
}

void ImageBuilder::build() {
  const uint32_t ss = sector_size();
  const uint32_t spc = 1u << g_.cluster_shift;
  // Leaves room for the main and backup boot regions of twelve sectors each.
  fat_offset_ = 24;
  // The FAT has two reserved entries besides one per cluster: 192 clusters take 776 bytes, so two
  // 512-byte sectors.
  fat_length_ = uint32_t((uint64_t(g_.cluster_count + 2) * 4 + ss - 1) / ss);
  // Rounds up to a whole cluster: sector 26 becomes 32 when a cluster has eight sectors.
  heap_offset_ = (fat_offset_ + fat_length_ + spc - 1) / spc * spc;
  data_.assign((uint64_t(heap_offset_) + uint64_t(g_.cluster_count) * spc) * ss, 0);
  used_.assign(g_.cluster_count + 2, false);
  used_[0] = used_[1] = true;
  next_free_ = 2;
  set_fat(0, 0xFFFFFFF8u);
  set_fat(1, 0xFFFFFFFFu);

  // directories and the sizes of their entry sets
  std::vector<Dir> dirs(1);
  dirs[0].node = -1;
  std::vector<int> dir_of(nodes_.size(), -1);
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].dir) {
      dir_of[i] = int(dirs.size());
      dirs.push_back(Dir{int(i), {}, {}});
    }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    int p = nodes_[i].parent;
    dirs[size_t(p < 0 ? 0 : dir_of[size_t(p)])].children.push_back(int(i));
  }
  // Must round as file_entry_set() does, or a directory gets too few clusters for its entries.
  auto set_entries = [&](const ImageNode& n) { return 2 + (utf16(n.name).size() + 14) / 15; };
  // An empty directory still gets one cluster. A labelled root with five three-entry sets holds 18
  // entries, 576 bytes, and so needs two 512-byte clusters.
  auto dir_clusters = [&](const Dir& d, bool root) {
    size_t entries = root ? (g_.label.empty() ? 2 : 3) : 0;
    for (int c : d.children) entries += set_entries(nodes_[size_t(c)]);
    return uint32_t(std::max<size_t>(1, (entries * 32 + cluster_size() - 1) / cluster_size()));
  };

  std::vector<uint32_t> bitmap =
      allocate_run(uint32_t(((g_.cluster_count + 7) / 8 + cluster_size() - 1) / cluster_size()),
                   Layout::Chained);
  bitmap_cluster_ = bitmap[0];
  std::vector<uint32_t> table = allocate_run(1, Layout::Chained);
  upcase_cluster_ = table[0];
  root_clusters_ = allocate_run(dir_clusters(dirs[0], true), Layout::Chained);
  root_cluster_ = root_clusters_[0];
  dirs[0].clusters = root_clusters_;
  chain(bitmap, true);
  chain(table, true);
  chain(root_clusters_, true);
  std::vector<uint8_t> up = builder_upcase_table();
  std::copy(up.begin(), up.end(), data_.begin() + cluster_offset(upcase_cluster_));

  for (size_t i = 0; i < nodes_.size(); ++i) {
    ImageNode& n = nodes_[i];
    uint32_t count = n.dir ? dir_clusters(dirs[size_t(dir_of[i])], false)
                           : uint32_t((n.size + cluster_size() - 1) / cluster_size());
    n.clusters = allocate_run(count, n.layout);
    // A file of size zero owns no cluster and records 0 as its start.
    n.start_cluster = n.clusters.empty() ? 0 : n.clusters[0];
    chain(n.clusters, n.layout != Layout::Contiguous);
    if (n.dir) dirs[size_t(dir_of[i])].clusters = n.clusters;
  }
  // These clusters are marked in the bitmap but get no directory entry and no FAT link, so nothing
  // refers to them.
  for (uint32_t k = 0; k < ownerless_; ++k) {
    uint32_t c = allocate();
    set_bitmap_bit(c, true);
    ownerless_clusters_.push_back(c);
  }
  // Entry sets hold their children's start clusters, so directories are written only once every
  // node has its clusters.
  for (size_t d = 0; d < dirs.size(); ++d) {
    std::vector<std::vector<uint8_t>> sets;
    for (int c : dirs[d].children) sets.push_back(entry_set(nodes_[size_t(c)]));
    write_directory(dirs[d], sets, d == 0);
  }
  write_boot_region(0);
  write_boot_region(1);
}

void ImageBuilder::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data_.data()), std::streamsize(data_.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace vtest
