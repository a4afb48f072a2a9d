// The volume layer: boot regions, format checks, entry-set findings and repairs, names,
// times, sizes, the write test, directory splits and deletions.
#include "support.h"

#include "exfat.h"
#include "fsck.h"

#include <algorithm>
#include <functional>
#include <iterator>

using namespace vtest;

namespace {

using Lines = std::vector<std::string>;

// Keeps the lines that do not start with "DEBUG: ", in their order, so warnings count as findings
// too. rfind with position 0 tests the start of the line and does not search further.
std::vector<std::string> findings_of(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : lines(err))
    if (l.rfind("DEBUG: ", 0) != 0) out.push_back(l);
  return out;
}

// Returns the first node of that name. An unknown name records a test failure and yields 0, so the
// caller goes on with a valid index instead of throwing.
int index_of(const ImageBuilder& b, const std::string& name) {
  for (size_t i = 0; i < b.nodes().size(); ++i)
    if (b.nodes()[i].name == name) return int(i);
  ADD_FAILURE() << "no node " << name;
  return 0;
}

std::string num(uint64_t v) { return std::to_string(v); }
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Changes one byte of a boot sector field in both regions and keeps both checksums right.
void boot_field(ImageBuilder& b, int offset, uint8_t value) {
  // The backup region starts twelve sectors after the main one: with 512-byte sectors, field
  // offset 104 is changed at bytes 104 and 6248. As both regions change alike and both sums are
  // renewed, the checksum and comparison checks pass and the field itself is what gets reported.
  for (int region = 0; region < 2; ++region) {
    b.at(uint64_t(region) * 12 * b.sector_size() + uint64_t(offset)) = value;
    b.fix_boot_checksum(region);
  }
}

// The checksum a region would have after a change, and the one it has stored.
std::pair<uint32_t, uint32_t> region_sums(ImageBuilder& b, int region) {
  // The checksum sector is the last of a region's twelve. For region 1 that is sector 23, byte
  // 11776 with 512-byte sectors. Its first word is enough to read.
  uint64_t sum_at = (uint64_t(region) * 12 + 11) * b.sector_size();
  uint32_t stored = base::load_le32(&b.data().at(sum_at));
  // The sum is renewed in a copy so that the caller's image keeps its damage.
  ImageBuilder copy = b;
  copy.fix_boot_checksum(region);
  return {base::load_le32(&copy.data().at(sum_at)), stored};
}

// The checksum an entry set would have after a change, and the one it has stored.
std::pair<uint16_t, uint16_t> set_sums(ImageBuilder& b, int node) {
  // A set's checksum is the 16-bit word at byte 2 of its FILE entry. As with the regions, the
  // expected value is worked out in a copy and the damaged set stays as it is.
  const uint64_t at = b.node(node).entries[0] + 2;
  const uint16_t stored = base::load_le16(&b.data().at(at));
  ImageBuilder copy = b;
  copy.fix_set_checksum(node);
  return {base::load_le16(&copy.data().at(at)), stored};
}

// Builds the message from the image as it stands, so call it after the damage. The computed sum is
// printed first and the stored one as the expected value.
std::string vbr_error(ImageBuilder& b, int region) {
  auto [computed, stored] = region_sums(b, region);
  return "ERROR: invalid VBR_" + num(uint64_t(region)) + " checksum 0x" + hex(computed) +
         " (expected 0x" + hex(stored) + ").";
}

// One row of the table: a way to damage the volume and what a plain check and a "-R" run must then
// report. Both parameterized tests apply damage to a volume of their own, so a row cannot affect
// another.
struct VolumeCase {
  const char* name;
  // damages the built sample volume; returns the finding lines of a check without "-R"
  std::function<Lines(ImageBuilder&)> damage;
  int status;                  // without "-R"
  std::string out;             // text standard output must hold without "-R" ("" for none)
  // No lines here together with a repair_status other than 0 makes the repair test demand that the
  // image stays byte for byte the same.
  Lines repair_lines;          // lines a "-R" run must print on standard error
  // With 0, the repair test also runs a second check, which must end with status 0 and no
  // findings.
  int repair_status = 0;
  std::string repair_out = {};  // text standard output must hold with "-R"
};

// Adds the nodes that some cases rely on: a name long enough for several name entries, a directory
// without children, and "last", whose set ends the root so that a free slot follows it. build()
// must run here, because the cases edit finished bytes; write_image sees that data() is filled and
// does not build again over the damage.
ImageBuilder sample_with_extras() {
  ImageBuilder b = sample_volume();
  b.add_file(index_of(b, "docs"), "a-long-name-in-a-subdirectory.txt", 100);
  b.add_dir(-1, "void");
  b.add_file(-1, "last", 100);
  b.build();
  return b;
}

std::vector<VolumeCase> volume_cases() {
  return {
      {"backup_region_byte",
       [](ImageBuilder& b) {
         // Sector 13 is the second sector of the backup region. Its boot sector stays intact, so
         // the damage shows in the region's checksum alone.
         b.at(13 * 512 + 10) ^= 0xFF;
         return Lines{vbr_error(b, 1)};
       },
       3,
       "ERRORS FOUND: 1(at least)",
       {"Fixed: Backup boot region."}},
      {"main_region_byte",
       [](ImageBuilder& b) {
         b.at(2 * 512 + 10) ^= 0xFF;
         return Lines{vbr_error(b, 0)};
       },
       3,
       "ERRORS FOUND: 1(at least)",
       {"Fixed: Boot region flushed."}},
      {"both_regions_bad",
       [](ImageBuilder& b) {
         // The same byte changes in the same way in both regions, at sectors 2 and 12 + 2. The
         // copies still agree with each other, yet neither matches its checksum, so there is no
         // good region to restore from.
         b.at(2 * 512 + 10) ^= 0xFF;
         b.at(14 * 512 + 10) ^= 0xFF;
         return Lines{vbr_error(b, 0), vbr_error(b, 1)};
       },
       3,
       "ERRORS FOUND: 2(at least)",
       {},
       3,
       "Checksum error.Need to format.\nChecking stoped.\n"},
      {"regions_differ",
       [](ImageBuilder& b) {
         b.at(12 * 512 + 100) ^= 0x01;  // the backup's serial number
         // With its checksum renewed the backup is valid taken alone, and the difference shows up
         // when the two regions are compared.
         b.fix_boot_checksum(1);
         return Lines{"ERROR: VBR inconsistent: checksum 0x" + hex(region_sums(b, 0).first) +
                      ", backup checksum 0x" + hex(region_sums(b, 1).first) + "."};
       },
       3,
       "ERRORS FOUND: 1(at least)",
       {},
       3,
       "VBR inconsistent.Need to format.\nChecking stoped.\n"},
      {"main_must_be_zero_field",
       [](ImageBuilder& b) {
         // Bytes 11 to 63 of an exFAT boot sector must be zero. The checksum is renewed after the
         // change so that the field check, not the checksum check, finds it; the intact backup can
         // then replace the region.
         b.at(40) = 0x01;
         b.fix_boot_checksum(0);
         return Lines{"ERROR: invalid VBR_0: must-be-zero byte 40 is 0x1."};
       },
       3,
       "ERRORS FOUND: 1(at least)",
       {"Fixed: Boot region flushed."}},
      {"backup_must_be_zero_field",
       [](ImageBuilder& b) {
         // Byte 11 is the first of the must-be-zero range, here in the backup's boot sector.
         b.at(12 * 512 + 11) = 0x80;
         b.fix_boot_checksum(1);
         return Lines{"ERROR: invalid VBR_1: must-be-zero byte 11 is 0x80."};
       },
       3,
       "ERRORS FOUND: 1(at least)",
       {"Fixed: Backup boot region."}},
      {"revision_1_1",
       [](ImageBuilder& b) {
         // Byte 104 is the minor part of the revision, byte 105 the major part, so 1.0 turns into
         // 1.1.
         boot_field(b, 104, 1);
         return Lines{"ERROR: unsupported exFAT version: 1.1."};
       },
       3,
       "",
       {},
       3},
      {"two_fats",
       [](ImageBuilder& b) {
         boot_field(b, 110, 2);
         return Lines{"ERROR: unsupported FAT count: 2."};
       },
       3,
       "",
       {},
       3},
      {"cluster_too_big",
       [](ImageBuilder& b) {
         // The limit is on the cluster size, which adds both shifts: 9 + 17 = 26, one more than
         // the 2^25 bytes (32 MB) that exFAT allows.
         boot_field(b, 109, 17);
         return Lines{"ERROR: too big cluster size: 2^26."};
       },
       3,
       "",
       {},
       3},
      {"sector_shift_13",
       [](ImageBuilder& b) {
         // exFAT allows sector shifts 9 to 12, so 13 is the first value above the range. The
         // regions stay where 512-byte sectors put them.
         boot_field(b, 108, 13);
         return Lines{"ERROR: unsupported sector size: 2^13."};
       },
       3,
       "",
       {},
       3},
      {"not_exfat",
       [](ImageBuilder& b) {
         boot_field(b, 3, 'N');
         return Lines{"ERROR: exFAT file system is not found."};
       },
       3,
       "",
       {},
       3},
      {"fat_too_small",
       [](ImageBuilder& b) {
         // The FAT needs a 4-byte entry for each of 1024 clusters and two reserved ones: 4104
         // bytes, nine sectors of 512. One sector holds 128 entries.
         boot_field(b, 84, 1);
         return Lines{"ERROR: FAT of 1 sectors is too small for 1024 clusters."};
       },
       3,
       "",
       {},
       3},
      {"partition_offset",
       [](ImageBuilder& b) {
         boot_field(b, 64, 5);
         return Lines{"ERROR: Formatted partition offset(5 bytes) does not match actual "
                      "partition offset(0 bytes)."};
       },
       3,
       "",
       {},
       3},
      {"upcase_131072",
       [](ImageBuilder& b) {
         // Byte 24 of the entry is the table's length. 131072 is 65536 units of two bytes, the
         // size of a full table without compression, and this very size is already refused.
         b.put64(b.root_entry(2) + 24, 131072);
         return Lines{"ERROR: bad upcase table size (131072 bytes)."};
       },
       3,
       "",
       {},
       3},
      {"upcase_3_bytes",
       [](ImageBuilder& b) {
         // An odd length cannot hold whole 16-bit units.
         b.put64(b.root_entry(2) + 24, 3);
         return Lines{"ERROR: bad upcase table size (3 bytes)."};
       },
       3,
       "",
       {},
       3},
      {"upcase_checksum",
       [](ImageBuilder& b) {
         // The table's bytes stay as they are and only the stored sum at byte 4 of the entry
         // changes, so the repair has to write the computed value back.
         uint32_t good = base::load_le32(&b.data().at(b.root_entry(2) + 4));
         b.put32(b.root_entry(2) + 4, good ^ 1);
         char line[128];
         snprintf(line, sizeof line,
                  "ERROR: Upcase table checksum(0x%X) does not match stored checksum(0x%X).",
                  good, good ^ 1);
         return Lines{line};
       },
       3,
       "",
       {"Fixed: update upcase checksum."}},
      // an up-case table whose clusters reach into another structure is refused, never
      // checksummed over that structure's bytes
      {"upcase_covers_root",
       [](ImageBuilder& b) {
         // The count includes both ends, so the table just reaches the root's first cluster. With
         // the table at cluster 3 and the root at 4, for example, it is 2 clusters, a length of
         // 1024 bytes.
         const uint32_t clusters = b.root_cluster() - b.upcase_cluster() + 1;
         b.put64(b.root_entry(2) + 24, uint64_t(clusters) * b.cluster_size());
         return Lines{"ERROR: upcase table at cluster 0x" + hex(b.upcase_cluster()) +
                      " covers cluster 0x" + hex(b.root_cluster()) + " of the root directory."};
       },
       3,
       "",
       {},
       3},
      {"upcase_covers_bitmap",
       [](ImageBuilder& b) {
         // Byte 20 of the entry is the first cluster. Here the overlap starts at the table's very
         // first cluster, so the message names the same cluster twice.
         b.put32(b.root_entry(2) + 20, b.bitmap_cluster());
         return Lines{"ERROR: upcase table at cluster 0x" + hex(b.bitmap_cluster()) +
                      " covers cluster 0x" + hex(b.bitmap_cluster()) + " of the clusters bitmap."};
       },
       3,
       "",
       {},
       3},
      {"no_upcase_table",
       [](ImageBuilder& b) {
         // 0x82 without its in-use bit 0x80 is 0x02, a deleted entry. It must not become 0, which
         // would end the directory and hide the sets behind it.
         b.at(b.root_entry(2)) = 0x02;
         return Lines{"ERROR: upcase table is not found."};
       },
       3,
       "",
       {},
       3},
      {"no_bitmap",
       [](ImageBuilder& b) {
         // The bitmap entry's type 0x81 loses its in-use bit in the same way.
         b.at(b.root_entry(1)) = 0x01;
         return Lines{"ERROR: clusters bitmap is not found."};
       },
       3,
       "",
       {},
       3},
      {"bitmap_too_small",
       [](ImageBuilder& b) {
         // One bit for each of 1024 clusters takes 128 bytes.
         b.put64(b.root_entry(1) + 24, 100);
         return Lines{"ERROR: invalid clusters bitmap size: 100 (expected at least 128)."};
       },
       3,
       "",
       {},
       3},
      {"continuations_1",
       [](ImageBuilder& b) {
         const ImageNode& n = b.node(index_of(b, "readme"));
         // A file's set needs at least two secondary entries, the stream entry and one name entry.
         // When the repair drops the set, the clusters of "readme" have no owner left and go to
         // /LOST.DIR/.
         b.at(n.entries[0] + 1) = 1;
         return Lines{"ERROR: invalid continuations (1) at (" + num(n.entries[0]) + ")."};
       },
       3,
       "",
       {"Fixed: invalid continuations repaired.", "Fixed: Put ownerless file in /LOST.DIR/."}},
      {"continuations_19",
       [](ImageBuilder& b) {
         const ImageNode& n = b.node(index_of(b, "readme"));
         // The largest valid count is 18: one stream entry and 17 name entries of 15 units each
         // for a name of 255 units.
         b.at(n.entries[0] + 1) = 19;
         return Lines{"ERROR: invalid continuations (19) at (" + num(n.entries[0]) + ")."};
       },
       3,
       "",
       {"Fixed: invalid continuations repaired."}},
      {"unfinished_set",
       [](ImageBuilder& b) {
         const ImageNode& n = b.node(index_of(b, "readme"));
         // "readme" fits one name entry, so its set has two secondaries. With a count of 3, the
         // next FILE entry arrives while one is still expected.
         b.at(n.entries[0] + 1) = 3;
         return Lines{"ERROR: previous expected 1 continuations before new entry."};
       },
       3,
       "",
       {"Fixed: previous invalid entry repaired."}},
      {"cyclic_root_entry",
       [](ImageBuilder& b) {
         int i = index_of(b, "readme");
         // A file's stream entry now starts at the root's own first cluster. The set checksum is
         // renewed so that the set is accepted up to the cycle check. The repair gives up on this
         // case as well, which is why the row expects status 3 and an untouched image from "-R".
         b.put32(b.node(i).entries[1] + 20, b.root_cluster());
         b.fix_set_checksum(i);
         return Lines{"ERROR: found cyclic entry."};
       },
       3,
       "Unrecovered errors!Checking stopped.\n",
       {},
       3,
       "Unrecovered errors!Checking stopped.\n"},
      {"subdirectory_points_at_ancestor",
       [](ImageBuilder& b) {
         int i = index_of(b, "deeper");
         // "deeper" starts at the cluster of its parent "docs", so a walk down would never end.
         // Its own cluster and its children's are no longer reachable, which is what the repair
         // collects in /LOST.DIR/.
         b.put32(b.node(i).entries[1] + 20, b.node(index_of(b, "docs")).start_cluster);
         b.fix_set_checksum(i);
         return Lines{"ERROR: found cyclic entry."};
       },
       3,
       "Unrecovered errors!Checking stopped.\n",
       {"Fixed: Put ownerless file in /LOST.DIR/."}},
      {"subdirectory_entry_points_at_itself",
       [](ImageBuilder& b) {
         // the first walk reads in fill mode and drops the set; the validating walk stops
         int i = index_of(b, "notes.txt");
         b.put32(b.node(i).entries[1] + 20, b.node(index_of(b, "docs")).start_cluster);
         b.fix_set_checksum(i);
         return Lines{"ERROR: found cyclic entry."};
       },
       3,
       "Unrecovered errors!Checking stopped.\n",
       {"Fixed: Put ownerless file in /LOST.DIR/."}},
      {"valid_size_smaller",
       [](ImageBuilder& b) {
         int i = index_of(b, "readme");
         // Byte 8 of the stream entry is the valid data length and byte 24 the data length, which
         // stays 700.
         b.put64(b.node(i).entries[1] + 8, 100);
         b.fix_set_checksum(i);
         return Lines{"ERROR: real size does not equal to size (100 != 700)."};
       },
       3,
       "",
       {"Fixed: delete dir/file 'readme'."}},
      {"unknown_flags",
       [](ImageBuilder& b) {
         int i = index_of(b, "readme");
         // Bit 0 (allocation possible) and bit 1 (no FAT chain) are the flags exFAT defines for a
         // stream entry. 5 sets bit 0 and the undefined bit 2.
         b.at(b.node(i).entries[1] + 1) = 5;
         b.fix_set_checksum(i);
         return Lines{"ERROR: unknown flags in meta2 (0x5) at (" + num(b.node(i).entries[1]) +
                      ")."};
       },
       3,
       "",
       {"Fixed: delete dir/file 'readme'."}},
      {"set_checksum",
       [](ImageBuilder& b) {
         int i = index_of(b, "readme");
         uint64_t at = b.node(i).entries[0] + 2;
         // The stored sum is little-endian, and the shift binds tighter than the "|". Flipping
         // 0x10 in its low byte makes the stored value good ^ 0x10, which the message prints
         // second.
         uint16_t good = uint16_t(b.at(at) | b.at(at + 1) << 8);
         b.at(at) ^= 0x10;
         char line[96];
         snprintf(line, sizeof line, "ERROR: entry `readme' has invalid checksum (0x%hx != 0x%hx).",
                  good, uint16_t(good ^ 0x10));
         return Lines{line};
       },
       3,
       "",
       {"Fixed: delete dir/file 'readme'."}},
      {"zero_size_with_chain",
       [](ImageBuilder& b) {
         int i = index_of(b, "readme");
         // Both lengths become 0 so that they still agree; otherwise the valid size would be
         // reported instead of the clusters that a file of size 0 still has.
         b.put64(b.node(i).entries[1] + 8, 0);
         b.put64(b.node(i).entries[1] + 24, 0);
         b.fix_set_checksum(i);
         return Lines{"ERROR: zero node size of non-empty file."};
       },
       3,
       "",
       {"Fixed: size of non-empty file repaired."}},
      {"empty_file_contiguous",
       [](ImageBuilder& b) {
         int i = index_of(b, "empty");
         // Flags 3 claim an allocation without a FAT chain, which an empty file with no first
         // cluster cannot have.
         b.at(b.node(i).entries[1] + 1) = 3;
         b.fix_set_checksum(i);
         return Lines{"ERROR: empty file marked as contiguous (0x3)."};
       },
       3,
       "Checking abort! Use '-R' to recovery it.",
       {"Fixed: delete entry '/docs/deeper/empty'."}},
      {"start_cluster_invalid",
       [](ImageBuilder& b) {
         int i = index_of(b, "notes.txt");
         // Clusters are numbered from 2, so the last of 1024 is 1025 and 5000 lies outside the
         // volume.
         b.put32(b.node(i).entries[1] + 20, 5000);
         b.fix_set_checksum(i);
         return Lines{"ERROR: start_cluster invalid(5000)."};
       },
       // the first walk reads the directory in fill mode: the set is dropped and erased there
       3,
       "Checking abort!",
       {"Fixed: Put ownerless file in /LOST.DIR/."}},
      {"directory_size_unaligned",
       [](ImageBuilder& b) {
         int i = index_of(b, "deeper");
         // A directory's length must be a whole number of clusters, here 512 bytes each. Both
         // lengths are set alike so that they do not raise a finding of their own.
         b.put64(b.node(i).entries[1] + 8, 100);
         b.put64(b.node(i).entries[1] + 24, 100);
         b.fix_set_checksum(i);
         return Lines{"ERROR: directory size(100) is not aligned with cluster size."};
       },
       3,
       "",
       {"Fixed: delete entry '/docs/deeper'."}},
      {"volume_guid_in_root",
       [](ImageBuilder& b) {
         // This is the slot right behind the root's last set. 0xA0 is the volume GUID type, in
         // use. The slot after it is still 0 and ends the directory, so nothing else changes.
         uint64_t at = b.node(index_of(b, "last")).entries.back() + 32;
         b.at(at) = 0xA0;
         return Lines{"ERROR: unknown entry type 0xa0 at (" + num(at) + ")."};
       },
       3,
       "",
       {"Fixed: Entry type repaired."}},
      {"root_only_entry_in_subdirectory",
       [](ImageBuilder& b) {
         // "empty" is the last child of "deeper", so this is that directory's first free slot, the
         // seventh. Type 0x83 is a volume label, which belongs in the root.
         uint64_t at = b.node(index_of(b, "empty")).entries.back() + 32;
         b.at(at) = 0x83;
         return Lines{"ERROR: found root-only entry in non-root dir(83)."};
       },
       3,
       "",
       {"Fixed: Entry type repaired."}},
      {"invalid_directory_content",
       [](ImageBuilder& b) {
         // "void" has no sets, so its first cluster is all free slots. The first slot gets a type
         // exFAT does not define and the third a FILE type with no valid set behind it, with a
         // slot of type 0 between them.
         uint64_t at = b.cluster_offset(b.node(index_of(b, "void")).start_cluster);
         b.at(at) = 0x99;
         b.at(at + 64) = 0x85;
         return Lines{"ERROR: Invalid direcotry content(2)."};
       },
       3,
       "",
       {"Fixed: Invalid directory content repaired."}},
      {"name_entry_in_subdirectory",
       [](ImageBuilder& b) {
         // a unit of 0 in the first name entry shortens the name, not the entry set
         int i = index_of(b, "a-long-name-in-a-subdirectory.txt");
         // Name units start at byte 2 of a name entry, two bytes each, so this is unit 5, the "g"
         // of "a-long". Its high byte is 0 already, and clearing the low one ends the name after
         // "a-lon".
         const uint64_t at = b.node(i).entries[2] + 2 + 2 * 5;
         b.at(at) = 0;
         auto [computed, stored] = set_sums(b, i);
         char line[96];
         snprintf(line, sizeof line, "ERROR: entry `a-lon' has invalid checksum (0x%hx != 0x%hx).",
                  computed, stored);
         return Lines{line};
       },
       3,
       "Checking abort!",
       {"Fixed: delete entry '/docs/a-lon'."}},
      {"root_only_entry_before_the_first_set",
       [](ImageBuilder& b) {
         // the sets of a subdirectory move one slot on, a label entry takes the first slot
         const uint64_t at = b.cluster_offset(b.node(index_of(b, "deeper")).start_cluster);
         // The two sets fill slots 0 to 5. Source and target overlap by all but one slot, so the
         // copy has to run from the end. A set's checksum does not depend on its position, so the
         // moved sets stay valid.
         std::copy_backward(b.data().begin() + int64_t(at), b.data().begin() + int64_t(at + 6 * 32),
                            b.data().begin() + int64_t(at + 7 * 32));
         std::fill_n(b.data().begin() + int64_t(at), 32, 0);
         b.at(at) = 0x83;
         return Lines{"ERROR: found root-only entry in non-root dir(83)."};
       },
       3,
       "",
       {"Fixed: Entry type repaired."}},
      {"end_entry_inside_a_set",
       [](ImageBuilder& b) {
         // the sets behind the end entry are out of sight: their clusters become ownerless,
         // and the recovery must not place "/LOST.DIR/" behind the end entry either
         b.at(b.node(index_of(b, "readme")).entries[1]) = 0;
         // "readme" has two secondaries, and the end entry takes the place of the first, so both
         // are still expected.
         return Lines{"ERROR: previous expected 2 continuations before new entry."};
       },
       3,
       "",
       {"Fixed: previous invalid entry repaired.", "Fixed: Put ownerless file in /LOST.DIR/."}},
      {"fat_cycle_in_directory",
       [](ImageBuilder& b) {
         const ImageNode& docs = b.node(index_of(b, "docs"));
         // The chain's end mark is replaced by a link to its start. If the directory has one
         // cluster, that cluster links to itself, which is a cycle just the same.
         b.set_fat(docs.clusters.back(), docs.clusters.front());
         // every pass checks the directory's chain against its size
         std::string fat = "ERROR: FAT allocated clusters not equal to the node size.";
         return Lines{"ERROR: Found crosslinked chain(at " + num(docs.clusters.front()) + ").",
                      fat, fat, fat};
       },
       3,
       "",
       {"Fixed: crosslinked chains repaired."}},
  };
}

class VolumeTable : public ImageTest, public ::testing::WithParamInterface<VolumeCase> {};
class VolumeTableExtra : public ImageTest {};

// Runs damage and takes the expected findings from its return value, since sums and offsets are
// known only once the image is built. The findings must match as a whole list: an extra, missing
// or reordered line fails. The byte comparison at the end holds the check to its promise of not
// writing without "-R".
TEST_P(VolumeTable, CheckFindsTheDamage) {
  const VolumeCase& c = GetParam();
  ImageBuilder b = sample_with_extras();
  Lines expected = c.damage(b);
  std::string path = write_image(b);
  std::vector<uint8_t> before = read_bytes(path);
  VoltrimRun r = check(path);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(findings_of(r.err), expected) << r.err;
  if (!c.out.empty()) {
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  EXPECT_TRUE(read_bytes(path) == before) << "a check without -R changed the image";
}

// Looks for the row's lines among everything the repair prints, in no fixed order, because a
// repair also reports the findings and its follow-up steps. What counts most is the second check:
// it must see a volume without findings.
TEST_P(VolumeTable, RepairFixesTheDamage) {
  const VolumeCase& c = GetParam();
  ImageBuilder b = sample_with_extras();
  c.damage(b);
  std::string path = write_image(b);
  const std::vector<uint8_t> before = read_bytes(path);
  VoltrimRun r = check(path, {"-R"});
  EXPECT_EQ(r.status, c.repair_status) << r.out << r.err;
  for (const std::string& line : c.repair_lines)
    EXPECT_TRUE(has_line(r.err, line)) << line << "\n" << r.err;
  if (!c.repair_out.empty()) {
    EXPECT_NE(r.out.find(c.repair_out), std::string::npos) << r.out;
  }
  // a repair that can mend nothing changes nothing
  if (c.repair_lines.empty() && c.repair_status != 0) {
    EXPECT_TRUE(read_bytes(path) == before) << "the repair changed the image\n" << r.err;
  }
  // A row whose repair is expected to fail leaves a damaged volume, so a second check would tell
  // nothing.
  if (c.repair_status != 0) return;
  VoltrimRun again = check(path);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(findings_of(again.err), Lines{}) << again.err;
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeTable, ::testing::ValuesIn(volume_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of the stream entry of the first set in "deeper" put between that set's stream and
// name entries; the position of the set's FILE entry.
uint64_t put_stray_stream_entry(ImageBuilder& b) {
  const uint64_t at = b.cluster_offset(b.node(index_of(b, "deeper")).start_cluster);
  // Slots 2 to 5 move to 3 to 6, giving FILE, stream, stray, name, then the three entries of
  // "empty". From here on the builder's entries for the moved slots are one slot behind, so
  // callers work from the returned position.
  std::copy_backward(b.data().begin() + int64_t(at + 2 * 32),
                     b.data().begin() + int64_t(at + 6 * 32),
                     b.data().begin() + int64_t(at + 7 * 32));
  std::copy_n(b.data().begin() + int64_t(at + 32), 32, b.data().begin() + int64_t(at + 2 * 32));
  return at;
}

// A second stream entry between a set's stream and name entries is reported on its own: the
// set is whole without it, and its checksum counts only its own entries.
TEST_F(VolumeTableExtra, StrayStreamEntryInsideASetLeavesTheSetsChecksumAlone) {
  ImageBuilder b = sample_with_extras();
  // The clean run has to come before the stray entry is put in, since it supplies the totals to
  // compare with. The second write_image replaces the same file.
  VoltrimRun clean = check(write_image(b));
  put_stray_stream_entry(b);
  VoltrimRun r = check(write_image(b));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(findings_of(r.err), Lines{"ERROR: FILE ENTRY not exist."}) << r.err;
  // every file is still counted
  const std::string totals = lines(clean.out).at(lines(clean.out).size() - 2);
  EXPECT_TRUE(has_line(r.out, totals)) << totals << "\n" << r.out;
}

// The repair takes the stray entry out of use and keeps the set: the next check is clean, and
// a later deletion of that set erases its own entries, not the one taken out.
TEST_F(VolumeTableExtra, RepairedStrayStreamEntryLeavesAVolumeThatChecksClean) {
  ImageBuilder b = sample_with_extras();
  const Lines clean_out = lines(check(write_image(b)).out);
  const std::string totals = clean_out.at(clean_out.size() - 2);
  const uint64_t at = put_stray_stream_entry(b);
  const std::string path = write_image(b);
  VoltrimRun r = check(path, {"-R"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "ERROR: FILE ENTRY not exist.")) << r.err;
  EXPECT_TRUE(has_line(r.err, "Fixed: Entry type repaired.")) << r.err;
  // 0x40 is the stream type 0xC0 without its in-use bit. The slot stays where it is, inside the
  // set, which the rest of this test builds on.
  EXPECT_EQ(read_bytes(path).at(at + 2 * 32), 0x40);
  VoltrimRun again = check(path);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(findings_of(again.err), Lines{}) << again.err;
  EXPECT_TRUE(has_line(again.out, totals)) << totals << "\n" << again.out;

  // a valid size that differs from the size: the set is deleted by the repair
  std::vector<uint8_t> bytes = read_bytes(path);
  // This flips the lowest bit of the valid length in the set's own stream entry: 5000 becomes 5001
  // while the size stays 5000. The stored set checksum is not renewed, so it no longer matches
  // either.
  bytes[at + 32 + 8] ^= 0x01;
  write_bytes(path, bytes);
  VoltrimRun deleted = check(path, {"-R"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  const std::vector<uint8_t> after = read_bytes(path);
  EXPECT_EQ(after.at(at), 0x05);
  EXPECT_EQ(after.at(at + 32), 0x40);
  EXPECT_EQ(after.at(at + 2 * 32), 0x40);
  // The set has two secondaries, but the stray slot sits between them, so its name entry is in
  // slot 3 and not 2. With a count of 2 the loop runs for k = 3 alone. A deletion that counted
  // slots without skipping the stray one would leave this entry in use.
  for (uint64_t k = 3; k <= uint64_t(b.at(at + 1)) + 1; ++k)
    EXPECT_EQ(after.at(at + k * 32), 0x41) << k;
  VoltrimRun last = check(path);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(findings_of(last.err), Lines{}) << last.err;
}

// A set kept whole around a stray entry taken out of use is written back with a checksum over
// its own entries when a repair changes it.
TEST_F(VolumeTableExtra, SetAroundARepairedStrayEntryIsWrittenBackWhole) {
  ImageBuilder b = sample_with_extras();
  const int file = index_of(b, "fragmented.dat");
  // The cut below needs a first cluster that has a successor.
  ASSERT_GE(b.node(file).clusters.size(), 2u);
  // The end mark in the first cluster's FAT entry cuts a file of 5000 bytes, ten clusters, down to
  // one. The repair must shorten the size, which forces it to write the set back around the stray
  // slot.
  b.set_fat(b.node(file).clusters[0], 0xFFFFFFFF);
  put_stray_stream_entry(b);
  const std::string path = write_image(b);
  VoltrimRun r = check(path, {"-R"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Fixed: Entry type repaired.")) << r.err;
  EXPECT_TRUE(has_line(r.err, "Fixed: size of 'fragmented.dat' repaired.")) << r.err;
  VoltrimRun again = check(path);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(findings_of(again.err), Lines{}) << again.err;
}

TEST_F(VolumeTableExtra, RepairedGuidEntryLosesItsInUseBit) {
  ImageBuilder b = sample_with_extras();
  uint64_t at = b.node(index_of(b, "last")).entries.back() + 32;
  b.at(at) = 0xA0;
  std::string path = write_image(b);
  EXPECT_EQ(check(path, {"-R"}).status, 0);
  // 0xA0 without the bit 0x80 is 0x20: the slot is marked unused and its type is otherwise kept.
  EXPECT_EQ(read_bytes(path).at(at), 0x20);
}

TEST(SizeUnits, SmallestUnitThatIsNoWholeMultiple) {
  struct Row {
    uint64_t bytes, value;
    const char* unit;
  };
  // A unit is used only when nothing is lost: 10240 is 10 KB, but 10239 and 1536 (1.5 KB) stay in
  // bytes. The last row needs the top bit of the 64-bit value, so signed arithmetic would show up
  // here.
  for (const Row& r : {Row{0, 0, "bytes"}, Row{512, 512, "bytes"}, Row{4096, 4, "KB"},
                       Row{10240, 10, "KB"}, Row{10239, 10239, "bytes"},
                       Row{1536, 1536, "bytes"}, Row{64ull << 20, 64, "MB"},
                       Row{3ull << 40, 3, "TB"}, Row{11ull << 60, 11, "EB"}}) {
    ExfatSize s = exfat_size_units(r.bytes);
    EXPECT_EQ(s.value, r.value) << r.bytes;
    EXPECT_STREQ(s.unit, r.unit) << r.bytes;
  }
}

TEST(Times, RoundTripAndBadFields) {
  exfat_time_zone_init();
  // The date and time words count seconds in steps of two, so an odd second is carried as 100
  // centiseconds. The list has even and odd values, and the way back must return the very same
  // second.
  for (time_t t : {time_t(315532800), time_t(1000000001), time_t(1700000000), time_t(4102444799)}) {
    uint16_t date, tm;
    uint8_t centi;
    exfat_time_from_unix(t, &date, &tm, &centi);
    EXPECT_EQ(centi, t % 2 ? 100 : 0);
    EXPECT_EQ(exfat_time_to_unix(date, tm, centi), t);
  }
  uint16_t date, tm;
  // 1970 lies before the first year exFAT can name, so the result is 1980-01-01, year field 0,
  // month 1, day 1. The centiseconds pointer may be null.
  exfat_time_from_unix(0, &date, &tm, nullptr);
  EXPECT_EQ(date, (1 << 5) | 1);
  EXPECT_EQ(tm, 0);

  VolumeOutput capture;
  // Each call has one field just outside its range: month 13, day 0, hour 24, 30 two-second steps
  // (second 60), and 200 centiseconds where 199 is the most. The result is 0 and one warning each,
  // in this order.
  EXPECT_EQ(exfat_time_to_unix(uint16_t(13 << 5 | 1), 0, 0), 0);
  EXPECT_EQ(exfat_time_to_unix(uint16_t(1 << 5), 0, 0), 0);
  EXPECT_EQ(exfat_time_to_unix(uint16_t(1 << 5 | 1), uint16_t(24 << 11), 0), 0);
  EXPECT_EQ(exfat_time_to_unix(uint16_t(1 << 5 | 1), uint16_t(30), 0), 0);
  EXPECT_EQ(exfat_time_to_unix(uint16_t(1 << 5 | 1), 0, 200), 0);
  EXPECT_EQ(capture.err.text(),
            "WARN: bad date 1980-13-01.\n"
            "WARN: bad date 1980-01-00.\n"
            "WARN: bad time 24:00:00.\n"
            "WARN: bad time 0:00:60.\n"
            "WARN: bad centiseconds count 200.\n");
}

// Times outside what an exFAT date can name are held at its first and last second; every
// day written exists.
TEST(Times, EdgesOfTheRangeAndLeapDays) {
  exfat_time_zone_init();
  struct Stamp {
    unsigned year, month, day, hour, min, sec;
  };
  const auto date_of = [](const Stamp& s) {
    // The year takes the top seven bits, the month four and the day five. 2000-02-29 becomes 20 <<
    // 9 | 2 << 5 | 29 = 10333, and 2107 is 1980 + 127, the last year that fits.
    return uint16_t((s.year - 1980) << 9 | s.month << 5 | s.day);
  };
  const auto time_of = [](const Stamp& s) {
    // Halving drops an odd second: 59 is stored as 29, and the lost second goes into the
    // centiseconds.
    return uint16_t(s.hour << 11 | s.min << 5 | s.sec / 2);
  };
  // the Unix time of a representable local time
  const auto unix_of = [&](const Stamp& s) {
    // The modulo comes before the multiplication, so an odd second gives 100 and an even one 0.
    return exfat_time_to_unix(date_of(s), time_of(s), uint8_t(s.sec % 2 * 100));
  };
  const time_t day = 86400;
  // A row starts from a base that exFAT can name and adds seconds, so that times outside the range
  // can be reached too. written holds the fields expected back.
  struct Row {
    Stamp base;
    time_t plus;
    Stamp written;
  };
  // The rows cover both ends of the range and the leap years: 2000 and 2104 have a 29 February,
  // 2100 does not, so two seconds after 2100-02-28 23:59:58 it is 1 March.
  const Row rows[] = {
      {{1980, 1, 1, 0, 0, 0}, -1, {1980, 1, 1, 0, 0, 0}},
      {{1980, 1, 1, 0, 0, 0}, -400 * day, {1980, 1, 1, 0, 0, 0}},
      {{1980, 1, 1, 0, 0, 0}, 0, {1980, 1, 1, 0, 0, 0}},
      {{1980, 2, 28, 23, 59, 59}, 1, {1980, 2, 29, 0, 0, 0}},
      {{2000, 2, 28, 12, 0, 0}, day, {2000, 2, 29, 12, 0, 0}},
      {{2100, 2, 28, 23, 59, 58}, 2, {2100, 3, 1, 0, 0, 0}},
      {{2104, 2, 28, 12, 0, 1}, day, {2104, 2, 29, 12, 0, 1}},
      {{2107, 2, 28, 12, 0, 0}, day, {2107, 3, 1, 12, 0, 0}},
      {{2107, 12, 31, 23, 59, 58}, 0, {2107, 12, 31, 23, 59, 58}},
      {{2107, 12, 31, 23, 59, 59}, 0, {2107, 12, 31, 23, 59, 59}},
      {{2107, 12, 31, 23, 59, 59}, 1, {2107, 12, 31, 23, 59, 59}},
      // 2108-02-29, a leap day a year after the last one that can be named
      {{2107, 12, 31, 12, 0, 0}, 60 * day, {2107, 12, 31, 23, 59, 59}},
      {{2107, 12, 31, 12, 0, 0}, 1000 * 366 * day, {2107, 12, 31, 23, 59, 59}},
  };
  for (const Row& r : rows) {
    // The base goes through the code's own conversion and not through a fixed number, so the rows
    // are given in local time and hold no assumption about the time zone.
    const time_t t = unix_of(r.base) + r.plus;
    SCOPED_TRACE(testing::Message() << r.base.year << "-" << r.base.month << "-" << r.base.day
                                    << " + " << r.plus << " s");
    uint16_t date = 0, tm = 0;
    uint8_t centi = 0;
    exfat_time_from_unix(t, &date, &tm, &centi);
    EXPECT_EQ(date, date_of(r.written));
    EXPECT_EQ(tm, time_of(r.written));
    EXPECT_EQ(centi, r.written.sec % 2 * 100);
  }
}

TEST(Names, LongNamesInAnyScriptConvertBothWays) {
  VolumeOutput capture;
  for (const std::string& unit : {std::string("a"), std::string("\xc3\xa9"),
                                  std::string("\xe6\x97\xa5"), std::string("\xf0\x9f\x98\x80")}) {
    std::string name;
    // A four-byte UTF-8 character takes two UTF-16 units, a shorter one takes one. The loop adds
    // characters while the next still fits: with a limit of 255 units that is 255 short ones but
    // 127 emoji, 254 units.
    size_t units_per_char = unit.size() == 4 ? 2 : 1;
    while ((name.size() / unit.size() + 1) * units_per_char <= EXFAT_NAME_MAX) name += unit;
    ExfatNode node;
    uint16_t units[EXFAT_NAME_MAX + 1];
    ASSERT_EQ(exfat_name_from_utf8(units, EXFAT_NAME_MAX + 1, name.c_str(), name.size()), 0);
    // The ending 0 is handed over with the units, hence the + 1.
    node.name.assign(units, units + exfat_name_length(units) + 1);
    EXPECT_EQ(exfat_node_name(&node), name);
  }
  // 0xD800 opens a surrogate pair, but 0x42 cannot close one. The byte 0xFF used below occurs
  // nowhere in valid UTF-8.
  uint16_t lone[] = {0x41, 0xD800, 0x42, 0};
  char out[16];
  EXPECT_EQ(exfat_name_to_utf8(out, sizeof out, lone, 3), -EILSEQ);
  uint16_t units[8];
  EXPECT_EQ(exfat_name_from_utf8(units, 8, "\xff", 1), -EILSEQ);
  // Six units and an ending 0 do not fit into four.
  EXPECT_EQ(exfat_name_from_utf8(units, 4, "abcdef", 6), -ENAMETOOLONG);
  EXPECT_EQ(capture.err.text(),
            "ERROR: illegal UTF-16 sequence.\nERROR: illegal UTF-8 sequence.\n"
            "ERROR: name is too long.\n");
}

// A node keeps a short name in itself and a longer one in a piece, one byte a unit where the
// units allow it: every length and script reads back the same, up to the first 0 unit, and a
// name given again replaces the one before.
TEST(Names, NamesOfEveryLengthAndScriptReadBackAsGiven) {
  // The scripts sit on both sides of the one-byte limit: ASCII, 0xE9 which still fits a byte,
  // 0x65E5 which does not, and 0x100, the first value that needs two bytes. Mixing in an ASCII
  // unit catches a choice made from one unit instead of the whole name.
  const std::vector<uint16_t> scripts[] = {{'a', 'B', '7'}, {0xE9, 'x'}, {0x65E5, 'y'}, {0x100}};
  // The same node serves all rounds, so every assign has to replace an earlier name, also when a
  // new script starts again at length 0 after a name of full length.
  ExfatNode node;
  for (const std::vector<uint16_t>& script : scripts) {
    for (size_t length = 0; length <= EXFAT_NAME_MAX; ++length) {
      SCOPED_TRACE(testing::Message() << "unit " << script[0] << ", length " << length);
      std::vector<uint16_t> units;
      for (size_t i = 0; i < length; ++i) units.push_back(script[i % script.size()]);
      units.push_back(0);
      // given with its ending 0, and without it
      for (size_t given : {units.size(), units.size() - 1}) {
        node.name.assign(units.data(), units.data() + given);
        uint16_t room[EXFAT_NAME_MAX + 1];
        const uint16_t* read = exfat_node_units(&node, room);
        ASSERT_EQ(exfat_name_length(read), length);
        // units ends with its 0, so the comparison also covers the terminator, including the
        // rounds where the name was given without one.
        ASSERT_TRUE(std::equal(units.begin(), units.end(), read));
      }
    }
  }
  // what follows a 0 unit is never read
  const uint16_t cut[] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0};
  // The name is given once with a single unit behind the 0 and once with eight units behind it, so
  // that a choice of storage by the given count cannot change what is read.
  for (size_t given : {size_t(4), std::size(cut)}) {
    node.name.assign(cut, cut + given);
    EXPECT_EQ(exfat_node_name(&node), "ab");
  }
  node.name.release();
  EXPECT_TRUE(node.name.empty());
}

TEST(Checksums, KnownValues) {
  // sum of the bytes with a right rotation: four bytes of 1 give 0x80000001 ... step by step
  uint8_t ones[4] = {1, 1, 1, 1};
  uint32_t s = 0;
  // The bit shifted out at the bottom comes back at the top before the byte is added. The sums run
  // 1, 0x80000001, 0xC0000001, 0xE0000001.
  for (uint8_t b : ones) s = ((s & 1) ? 0x80000000u : 0) + (s >> 1) + b;
  EXPECT_EQ(exfat_upcase_table_checksum(ones, 4), s);
  std::vector<uint8_t> sector(512, 7);
  std::vector<uint8_t> skipped = sector;
  // The volume flags (bytes 106 and 107) and the percentage in use (byte 112) change while a
  // volume is in use, so the boot checksum leaves them out.
  skipped[106] = skipped[107] = skipped[112] = 0xEE;
  EXPECT_EQ(exfat_boot_checksum(sector.data(), 512), exfat_boot_checksum(skipped.data(), 512));
  std::vector<uint8_t> set(96, 3);
  std::vector<uint8_t> other = set;
  // Bytes 2 and 3 hold the checksum itself and are skipped. Byte 40, changed below, lies in the
  // second entry and must count.
  other[2] = other[3] = 0x55;
  EXPECT_EQ(exfat_entry_set_checksum(set.data(), 3), exfat_entry_set_checksum(other.data(), 3));
  other[40] = 4;
  EXPECT_NE(exfat_entry_set_checksum(set.data(), 3), exfat_entry_set_checksum(other.data(), 3));
}

// Two sets summed side by side give each set's checksum after every entry.
TEST(Checksums, TwoSetsAtOnceGiveEachSetsRunningSums) {
  // Room for two sets of the largest size: a FILE entry and 18 secondaries each.
  std::vector<uint8_t> bytes(2 * 19 * 32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 2654435761u >> 11);
  const uint8_t* a = bytes.data();
  const uint8_t* b = bytes.data() + 19 * 32;
  // Running both counts through their ranges covers sets of equal and unequal length and an empty
  // second set, where a side-by-side sum has to finish one set alone. Slot k holds the sum over
  // the first k entries, which is why the arrays need 20 slots for 19 entries.
  for (int a_count = 1; a_count <= 19; ++a_count) {
    for (int b_count = 0; b_count <= 19; ++b_count) {
      uint16_t a_sums[20] = {}, b_sums[20] = {};
      exfat_entry_set_prefix_sums(a, a_count, a_sums, b, b_count, b_sums);
      SCOPED_TRACE(std::to_string(a_count) + " and " + std::to_string(b_count) + " entries");
      for (int k = 0; k <= a_count; ++k) ASSERT_EQ(a_sums[k], exfat_entry_set_checksum(a, k)) << k;
      for (int k = 0; k <= b_count; ++k) ASSERT_EQ(b_sums[k], exfat_entry_set_checksum(b, k)) << k;
    }
  }
}

class VolumeLayerTest : public ImageTest {};

// A repair writes an entry set back with its times in their usual form: the date a day count
// gives (no 31st of February), centiseconds 0 or 100 by the second, and a time out of range
// (reported when the set is read) as 1980-01-01 00:00:00.
TEST_F(VolumeLayerTest, RepairWritesTimesBackInTheirUsualForm) {
  // Packs a date into the high half and a time into the low half, the order put32 needs to lay the
  // time word before the date word. Nothing is checked here, so a month 13 or a 31 February can be
  // written on purpose.
  auto stamp = [](unsigned year, unsigned month, unsigned day, unsigned hour, unsigned min,
                  unsigned sec) {
    return uint32_t((year - 1980) << 9 | month << 5 | day) << 16 | (hour << 11 | min << 5 | sec / 2);
  };
  const uint32_t early = stamp(1980, 1, 1, 0, 0, 0);
  struct Case {
    uint32_t mtime;
    uint8_t centi;
    uint32_t atime;
    uint32_t mtime_written;
    uint8_t centi_written;
    uint32_t atime_written;
    std::string warnings;
  };
  // Centiseconds of 50 drop to 0, and 150 and 199 drop to 100. 2023-02-31 is counted on from a
  // month of 28 days and becomes 3 March; 2100-02-29 becomes 1 March. A bad date, time or
  // centisecond count resets that whole timestamp to the first date and leaves the other one
  // alone.
  const Case cases[] = {
      {stamp(2023, 5, 17, 10, 20, 30), 50, stamp(2023, 5, 18, 1, 2, 4),
       stamp(2023, 5, 17, 10, 20, 30), 0, stamp(2023, 5, 18, 1, 2, 4), ""},
      {stamp(2023, 5, 17, 10, 20, 30), 150, stamp(2024, 2, 29, 0, 0, 0),
       stamp(2023, 5, 17, 10, 20, 30), 100, stamp(2024, 2, 29, 0, 0, 0), ""},
      {stamp(2023, 2, 31, 23, 59, 58), 199, stamp(2100, 2, 29, 12, 0, 0),
       stamp(2023, 3, 3, 23, 59, 58), 100, stamp(2100, 3, 1, 12, 0, 0), ""},
      {stamp(2023, 13, 1, 0, 0, 0), 0, stamp(2023, 1, 1, 24, 0, 0), early, 0, early,
       "WARN: bad date 2023-13-01.\nWARN: bad time 24:00:00.\n"},
      {stamp(2023, 1, 1, 0, 0, 0), 200, stamp(2107, 12, 31, 23, 59, 58), early, 0,
       stamp(2107, 12, 31, 23, 59, 58), "WARN: bad centiseconds count 200.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings);
    ImageBuilder b;
    int file = b.add_file(-1, "timed", 1000);
    b.build();
    const uint64_t entry = b.node(file).entries[0];
    // In the FILE entry the modification time is at byte 12, its centiseconds at byte 21 and the
    // access time at byte 16.
    b.put32(entry + 12, c.mtime);
    b.at(entry + 21) = c.centi;
    b.put32(entry + 16, c.atime);
    // a size of 0 for a file with clusters: the repair sets the size and writes the set back
    b.put64(b.node(file).entries[1] + 8, 0);
    b.put64(b.node(file).entries[1] + 24, 0);
    b.fix_set_checksum(file);
    std::string path = write_image(b);
    VoltrimRun r = check(path, {"-R"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Fixed: size of non-empty file repaired.")) << r.err;
    std::string warnings;
    for (const std::string& l : lines(r.err))
      if (l.rfind("WARN: bad", 0) == 0) warnings += l + "\n";
    // the read that repairs the set reports it; what is written back is in range
    EXPECT_EQ(warnings, c.warnings);
    const std::vector<uint8_t> after = read_bytes(path);
    EXPECT_EQ(base::load_le32(&after[entry + 12]), c.mtime_written);
    EXPECT_EQ(after[entry + 21], c.centi_written);
    EXPECT_EQ(base::load_le32(&after[entry + 16]), c.atime_written);
    // The written form must be accepted by the next check as it stands.
    EXPECT_EQ(check(path).status, 0);
  }
}

TEST_F(VolumeLayerTest, LongNamesOfEveryScriptCheckClean) {
  ImageBuilder b;
  int dir = b.add_dir(-1, "names");
  std::string latin(255, 'x');
  std::string cjk;
  for (int i = 0; i < 255; ++i) cjk += "\xe6\x97\xa5";
  std::string emoji;
  // 127 surrogate pairs make 254 units; one more would make 256 and pass the limit of 255.
  for (int i = 0; i < 127; ++i) emoji += "\xf0\x9f\x98\x80";
  b.add_file(dir, latin, 10);
  b.add_file(dir, cjk, 10);
  b.add_file(dir, emoji, 10);
  b.add_file(dir, "ab", 10);  // two secondaries
  b.build();
  // Node 0 is the directory, so node 1 is the Latin name: 255 units at 15 an entry are 17 name
  // entries, and the stream entry makes 18.
  EXPECT_EQ(b.at(b.node(1).entries[0] + 1), 18);
  EXPECT_EQ(b.at(b.node(4).entries[0] + 1), 2);
  std::string path = write_image(b);
  VoltrimRun r = check(path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Totally 1 directories and 4 files."), std::string::npos);
  // findings about them print the whole name
  b.put64(b.node(2).entries[1] + 8, 5);
  // Renewing the checksum leaves the two different lengths as the finding to report. The image is
  // written over the same path.
  b.fix_set_checksum(2);
  b.write(path);
  r = check(path);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has_line(r.err, "ERROR: real size does not equal to size (5 != 10).")) << r.err;
}

TEST_F(VolumeLayerTest, WriteTestUsesTheFirstFreeByte) {
  // The sizes matter: 512 << 3 gives clusters of 4096 bytes, and 256 clusters give a bitmap of 32
  // bytes.
  ImageBuilder b(Geometry{9, 3, 256, ""});  // 4 KB clusters, page aligned
  b.build();
  // The three low bits stand for clusters 2, 3 and 4. The first bitmap byte is therefore not free,
  // and the test expects the second one to be chosen: bit 8, which is cluster 10 because bit 0 is
  // cluster 2. The message prints the bit, the image is read at the cluster.
  ASSERT_EQ(b.at(b.cluster_offset(b.bitmap_cluster())), 0x07);
  std::string path = write_image(b);
  VoltrimRun r = check(path, {"-R", "-I"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "DEBUG: write data to cluster(8).")) << r.err;
  std::vector<uint8_t> image = read_bytes(path);
  EXPECT_EQ(base::load_le32(&image.at(b.cluster_offset(10))), 0x77657264u);
  // the next run finds its own word and writes 0 instead
  EXPECT_EQ(check(path, {"-R"}).status, 0);
  EXPECT_EQ(base::load_le32(&read_bytes(path).at(b.cluster_offset(10))), 0u);
}

TEST_F(VolumeLayerTest, MoreThanTwoHundredSetsSplitTheDirectory) {
  // The two counts sit on either side of the limit: 200 sets are walked in one piece, 201 are
  // split. The file total must come out right both ways.
  for (int files : {200, 201}) {
    ImageBuilder b(Geometry{9, 0, 2048, ""});
    int dir = b.add_dir(-1, "d");
    for (int i = 0; i < files; ++i) b.add_file(dir, std::string("f").append(std::to_string(i)), 10);
    std::string path = write_image(b);
    VoltrimRun r = check(path, {"-I"});
    EXPECT_EQ(r.status, 0) << r.err;
    bool split = r.err.find("DEBUG: lots of subdirs, begin to detach into two branches.") !=
                 std::string::npos;
    EXPECT_EQ(split, files == 201);
    EXPECT_NE(r.out.find("and " + std::to_string(files) + " files."), std::string::npos);
  }
}

// Mounts an image read-write through the volume layer for one test.
struct Mounted {
  // The volume is a process-wide object, so no two Mounted may exist at once and no check may run
  // while one does.
  ExfatVolume& vol = fsck_volume;
  // As a member, the capture is in place before the constructor's body mounts the volume and is
  // taken down after the destructor's body, so output from mounting and unmounting stays in memory
  // as well.
  VolumeOutput capture;
  explicit Mounted(const std::string& path) {
    fsck_state_reset();
    EXPECT_EQ(exfat_volume_mount(vol, path.c_str(), EXFAT_MODE_RW), 0) << capture.err.text();
  }
  ~Mounted() {
    // The reference to the root has to be given back while the volume is still mounted; the reset
    // comes last, so the next run starts from clean process-wide state.
    exfat_node_unref(vol, vol.root);
    exfat_volume_unmount(vol);
    fsck_state_reset();
  }
};

// Deletes one file and returns the size its directory has afterwards, read while the volume is
// still mounted. Each look-up hands out a reference, which is released here; the deleted node is
// released only after its deletion.
uint64_t delete_and_size(const std::string& path, const std::string& victim,
                         const std::string& dir) {
  Mounted m(path);
  ExfatNode* node = nullptr;
  EXPECT_EQ(exfat_path_lookup(m.vol, &node, victim.c_str(), 0), 0);
  EXPECT_EQ(exfat_node_delete(m.vol, node), 0);
  exfat_node_unref(m.vol, node);
  ExfatNode* parent = nullptr;
  EXPECT_EQ(exfat_path_lookup(m.vol, &parent, dir.c_str(), 0), 0);
  uint64_t size = parent->size;
  exfat_node_unref(m.vol, parent);
  return size;
}

TEST_F(VolumeLayerTest, DeletionShrinksTheDirectoryToItsLastSet) {
  ImageBuilder one;
  int d = one.add_dir(-1, "d");
  one.add_file(d, "only", 1000);
  std::string path = write_image(one);
  // The directory is empty now but keeps one cluster of 512 bytes.
  EXPECT_EQ(delete_and_size(path, "/d/only", "/d"), 512u);
  EXPECT_EQ(check(path).status, 0);

  // three clusters; the sets after the first cluster are gone but the last one
  ImageBuilder three;
  d = three.add_dir(-1, "d");
  for (int i = 0; i < 11; ++i) three.add_file(d, std::string("f").append(std::to_string(i)), 100);
  three.build();
  // Eleven sets of three entries are 33 entries, and a cluster holds 16, so the third cluster
  // holds just the last entry of "f10".
  ASSERT_EQ(three.node(d).clusters.size(), 3u);
  for (int i = 6; i <= 10; ++i) {  // sets 5..9 of the directory, nodes 6..10
    const ImageNode& n = three.node(i);
    // Clearing the in-use bit of each entry deletes the set by hand, the way a driver would leave
    // it, without shrinking the directory.
    three.at(n.entries[0]) = 0x05;
    three.at(n.entries[1]) = 0x40;
    three.at(n.entries[2]) = 0x41;
    for (uint32_t c : n.clusters) {
      // The clusters must be released along with the entries, or the check below would find
      // clusters in use without an owner.
      three.set_bitmap_bit(c, false);
      three.set_fat(c, 0);
    }
  }
  path = write_image(three, "three.img");
  ASSERT_EQ(check(path).status, 0);
  // With "f10" gone, sets 0 to 4 remain, entries 0 to 14. They fit the first cluster, so the
  // directory must drop from three clusters to one and not merely by the one that "f10" ended in.
  EXPECT_EQ(delete_and_size(path, "/d/f10", "/d"), 512u);
  VoltrimRun r = check(path);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Look-ups in small directories and in large ones (which keep an index of their children)
// give the first child of an equal name, and follow deletions and creations.
TEST_F(VolumeLayerTest, LookUpFollowsTheChildListsAtAnySize) {
  for (int files : {3, 40}) {
    SCOPED_TRACE(files);
    ImageBuilder b(Geometry{9, 0, 2048, ""});
    int d = b.add_dir(-1, "d");
    int first_dup = b.add_file(d, "Dup", 100);
    b.add_file(d, "DUP", 200);  // same name after up-casing, later in the list
    for (int i = 0; i < files; ++i) b.add_file(d, std::string("f").append(std::to_string(i)), 10);
    std::string path = write_image(b);
    Mounted m(path);
    // Returns the size, or the negative error code when the look-up fails. The two equal names
    // have sizes 100 and 200, so the size tells which of them was found.
    auto size_of = [&](const std::string& p) -> int64_t {
      ExfatNode* node = nullptr;
      int rc = exfat_path_lookup(m.vol, &node, p.c_str(), 0);
      if (rc != 0) return rc;
      int64_t size = int64_t(node->size);
      exfat_node_unref(m.vol, node);
      return size;
    };
    EXPECT_EQ(size_of("/d/dup"), int64_t(b.node(first_dup).size));
    EXPECT_EQ(size_of("/D/F" + std::to_string(files - 1)), 10);
    EXPECT_EQ(size_of("/d/f" + std::to_string(files)), -ENOENT);
    ExfatNode* node = nullptr;
    // Deleting the first of the equal names must uncover the second, which a look-up that
    // remembered one child per name would lose.
    ASSERT_EQ(exfat_path_lookup(m.vol, &node, "/d/Dup", 0), 0);
    EXPECT_EQ(exfat_node_delete(m.vol, node), 0);
    exfat_node_unref(m.vol, node);
    EXPECT_EQ(size_of("/d/dup"), 200);  // now the later one
    ASSERT_EQ(exfat_path_lookup(m.vol, &node, "/d/f0", 0), 0);
    EXPECT_EQ(exfat_node_delete(m.vol, node), 0);
    exfat_node_unref(m.vol, node);
    EXPECT_EQ(size_of("/d/f0"), -ENOENT);
    // Creates the name again in another case after its deletion; the look-up in lower case must
    // find the new, empty file and not the deleted one.
    EXPECT_EQ(exfat_file_create(m.vol, "/d/F0", 0, 0), 0);
    EXPECT_EQ(size_of("/d/f0"), 0);
    // "DUP" is still there and equals this name after up-casing, so the creation is refused.
    EXPECT_EQ(exfat_file_create(m.vol, "/d/dUP", 0, 0), -EEXIST);
  }
}

TEST_F(VolumeLayerTest, CreatedEntriesReadBack) {
  ImageBuilder b = sample_volume();
  std::string path = write_image(b);
  {
    // The inner scope unmounts the volume before check() runs on the same file with the same
    // process-wide state.
    Mounted m(path);
    EXPECT_EQ(exfat_dir_create(m.vol, "/docs/new dir", 0), 0);
    EXPECT_EQ(exfat_dir_create(m.vol, "/docs/new dir", 0), -EEXIST);
    // "?" is not allowed in an exFAT name, and the creation answers with -ENOENT.
    EXPECT_EQ(exfat_file_create(m.vol, "/docs/new dir/bad?name", 0, 0), -ENOENT);
    EXPECT_EQ(exfat_file_create(m.vol, "/docs/New Dir/file", 0, 0), 0);  // case does not matter
    EXPECT_EQ(exfat_file_create(m.vol, "/nowhere/file", 0, 0), -ENOENT);
  }
  VoltrimRun r = check(path);
  EXPECT_EQ(r.status, 0) << r.err;
  // The sample has two directories and seven files; the one directory and one file created above
  // are added, and the refused calls must have left nothing behind.
  EXPECT_NE(r.out.find("Totally 3 directories and 8 files."), std::string::npos) << r.out;
}

}  // namespace
