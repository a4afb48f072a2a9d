// The checker end to end: command line, findings, repairs, summaries and exit statuses.
#include "support.h"

#include "fsck.h"

#include <htest/process.h>

#include <algorithm>
#include <functional>

using namespace vtest;

namespace {

class CheckerTest : public ImageTest {};

// The three command lines have no device, two devices and an unknown option. The version line is
// printed before the options are parsed, so it appears even here.
TEST_F(CheckerTest, CommandLineErrorsPrintUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.img", "b.img"}, {"-x", "a.img"}}) {
    htest::ProcessResult r = htest::run_program(VOLTRIM_PROGRAM, args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "voltrim 1.1.7\n");
    EXPECT_EQ(r.err, std::string("Usage: ") + VOLTRIM_PROGRAM + " [-VRI] <device>\n");
  }
}

// The image does not exist, so status 0 also shows that "-V" returns before anything is mounted.
TEST_F(CheckerTest, VersionOptionOpensNothing) {
  htest::ProcessResult r = htest::run_program(VOLTRIM_PROGRAM, {"-V", image_path("missing.img")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "voltrim 1.1.7\nQELV Version of exFAT FSCK\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CheckerTest, MissingDeviceIsAMountFailure) {
  htest::ProcessResult r = htest::run_program(VOLTRIM_PROGRAM, {image_path("missing.img")});
  // A mount that fails with -EIO would give 3; every other mount failure gives 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "voltrim 1.1.7\nfailed to open `" + image_path("missing.img") +
                       "' in read-only mode");
}

// This runs the real program and compares the whole output, so a change to any progress or summary
// text shows up here.
TEST_F(CheckerTest, CleanVolumeAsAProgram) {
  ImageBuilder b = sample_volume();
  std::string path = write_image(b);
  htest::ProcessResult r = htest::run_program(VOLTRIM_PROGRAM, {path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "voltrim 1.1.7\n"
            "Checking boot region and root directory...\n"
            "Checking FAT...\n"
            "Checking directory structure...\n"
            "Checking bitmap...\n"
            "Totally 2 directories and 7 files.\n"
            "Checking finished. File system is clean.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CheckerTest, InformationPrintsTheVolume) {
  ImageBuilder b = sample_volume();
  std::string path = write_image(b);
  VoltrimRun r = check(path, {"-I"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nFile system version           1.0\n"
                       "Sector size                 512 bytes\n"
                       "Cluster size                512 bytes\n"),
            std::string::npos)
      << r.out;
  // With "-I" debug lines are expected among the findings, whereas the plain run of the same
  // volume above must leave that stream empty.
  EXPECT_TRUE(has_line(r.err, "DEBUG: setting root fat map."));
}

// A damage applied to a built sample volume; it returns the exact finding lines that a
// check without "-R" must print.
struct Case {
  // This also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // It runs after the image is built, when the clusters of each node are known. The lines must
  // come in the order in which the checker prints them.
  std::function<std::vector<std::string>(ImageBuilder&)> damage;
  int status;                                // without "-R"
  // These only have to be among the printed lines, while the list without "-R" must match
  // completely.
  std::vector<std::string> repair_findings;  // lines that "-R" must print
  // It is a field and not part of the damage because the clusters have to be added before the
  // image is built.
  uint32_t ownerless = 0;                    // clusters marked in use that no file owns
};

// The cases pass the result straight to node(), so a name that is not in the sample volume, which
// gives -1, must not be used there.
int file_index(const ImageBuilder& b, const std::string& name) {
  for (size_t i = 0; i < b.nodes().size(); ++i)
    if (b.nodes()[i].name == name) return int(i);
  return -1;
}

// The digits are lower case without leading zeros, as in the checker's messages; the callers put
// the "0x" in front.
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::vector<Case> cases() {
  using Lines = std::vector<std::string>;
  // Every damage here is written straight into the FAT, the bitmap or the directory entries of a
  // finished image, so the builder does not correct it again.
  return {
      {"clean", [](ImageBuilder&) { return Lines{}; }, 0, {}},
      {"fat0",
       [](ImageBuilder& b) {
         b.set_fat(0, 0xFFFFFFF0u);
         return Lines{"ERROR: Invalid value for first FAT entry(0xFFFFFFF0)."};
       },
       3,
       {"Fixed: Invalid value of first FAT entry repaired."}},
      {"fat1",
       [](ImageBuilder& b) {
         // The message prints the value without padding, so 0x0FFFFFFF appears as 0xFFFFFFF with
         // seven digits.
         b.set_fat(1, 0x0FFFFFFFu);
         return Lines{"ERROR: Second FAT entry is not set to 0xFFFFFFFF(0xFFFFFFF)."};
       },
       3,
       {"Fixed: Invalid value of second FAT entry repaired."}},
      {"crosslink",
       [](ImageBuilder& b) {
         // readme's second cluster is the second cluster of notes.txt, claimed before it
         const ImageNode& readme = b.node(file_index(b, "readme"));
         const ImageNode& notes = b.node(file_index(b, "notes.txt"));
         // The first cluster of readme now leads into the chain of notes.txt, so the former second
         // cluster of readme is still marked in use but no longer reached. That is why a bitmap
         // finding follows the two about the chain.
         b.set_fat(readme.clusters[0], notes.clusters[1]);
         return Lines{
             "ERROR: Found crosslinked chain(at " + std::to_string(notes.clusters[1]) + ").",
             "ERROR: FAT allocated clusters not equal to the node size.",
             "ERROR: Found 1 invalid allocated bytes."};
       },
       3,
       {"Fixed: crosslinked chains repaired.", "Fixed: Put ownerless file in /LOST.DIR/."}},
      {"ownerless",
       [](ImageBuilder&) { return Lines{"ERROR: Found 1 invalid allocated bytes."}; },
       3,
       {"ERROR: Found 3(cnt=1) invalid allocated bits.",
        "Fixed: Put ownerless file in /LOST.DIR/."},
       3},
      // the recovery into "/LOST.DIR/" must not allocate the volume's own structures
      {"upcase_table_unallocated",
       [](ImageBuilder& b) {
         // With its bit cleared the table's cluster looks free. The ownerless clusters of this
         // case make the repair create files at the same time, which is when it could be handed
         // out by mistake.
         b.set_bitmap_bit(b.upcase_cluster(), false);
         return Lines{"ERROR: cluster 0x" + hex(b.upcase_cluster()) +
                          " of the upcase table is not allocated.",
                      "ERROR: Found 1 invalid allocated bytes."};
       },
       3,
       {"Fixed: rebuild bitmap.", "Fixed: Put ownerless file in /LOST.DIR/."},
       3},
      {"bitmap_unallocated",
       [](ImageBuilder& b) {
         // The same trap as for the up-case table, this time with the cluster that holds the
         // bitmap itself.
         b.set_bitmap_bit(b.bitmap_cluster(), false);
         return Lines{"ERROR: cluster 0x" + hex(b.bitmap_cluster()) +
                          " of the clusters bitmap is not allocated.",
                      "ERROR: Found 1 invalid allocated bytes."};
       },
       3,
       {"Fixed: rebuild bitmap.", "Fixed: Put ownerless file in /LOST.DIR/."},
       3},
      {"unallocated_cluster",
       [](ImageBuilder& b) {
         uint32_t c = b.node(file_index(b, "readme")).clusters[1];
         // One cleared bit gives two findings: one names the file that uses the cluster, the other
         // comes from comparing the whole bitmap.
         b.set_bitmap_bit(c, false);
         return Lines{"ERROR: cluster 0x" + hex(c) + " of file 'readme' is not allocated.",
                      "ERROR: Found 1 invalid allocated bytes."};
       },
       3,
       {"Fixed: rebuild bitmap."}},
      {"chain_longer_than_size",
       [](ImageBuilder& b) {
         const ImageNode& notes = b.node(file_index(b, "notes.txt"));
         uint32_t readme = b.node(file_index(b, "readme")).clusters[0];
         // The third cluster of notes.txt leads on to the start of readme. No cluster loses its
         // owner, so there is no bitmap finding, and the repair only has to cut the chain.
         b.set_fat(notes.clusters[2], readme);
         return Lines{"ERROR: Found crosslinked chain(at " + std::to_string(readme) + ").",
                      "ERROR: FAT allocated clusters not equal to the node size."};
       },
       3,
       {"Fixed: truncate FAT to fit the node size."}},
      {"file_size_beyond_chain",
       [](ImageBuilder& b) {
         const ImageNode& notes = b.node(file_index(b, "notes.txt"));
         // In the stream extension entry, offset 8 holds the valid data length and offset 24 the
         // data length. 4000 bytes need 8 clusters of 512 bytes, more than the chain has.
         b.put64(notes.entries[1] + 8, 4000);
         b.put64(notes.entries[1] + 24, 4000);
         // The entry set carries a checksum over its bytes. Without a new one the set itself would
         // be damaged, and the size would not be the only finding.
         b.fix_set_checksum(file_index(b, "notes.txt"));
         return Lines{"ERROR: End of file 'notes.txt', node size not equal to FAT clusters."};
       },
       3,
       {"Fixed: size of 'notes.txt' repaired."}},
  };
}

// Each case runs through both tests below, once as a check only and once as a repair.
class DamageTable : public ImageTest, public ::testing::WithParamInterface<Case> {};

ImageBuilder damaged(const Case& c) {
  ImageBuilder b = sample_volume();
  // The ownerless clusters must be added before build(); the caller applies the damage of the case
  // afterwards.
  b.add_ownerless(c.ownerless);
  b.build();
  return b;
}

// A search from the end limited to position 0 matches only at the start of a line. The order of
// the remaining lines is kept, so callers can compare it.
std::vector<std::string> finding_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : lines(err))
    if (l.rfind("DEBUG: ", 0) != 0) out.push_back(l);
  return out;
}

TEST_P(DamageTable, CheckReportsAndChangesNothing) {
  const Case& c = GetParam();
  ImageBuilder b = damaged(c);
  const std::vector<std::string> findings = c.damage(b);
  std::string path = write_image(b);
  std::vector<uint8_t> before = read_bytes(path);
  VoltrimRun r = check(path);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // Whole lists are compared, so an extra, missing or reordered finding fails as well.
  EXPECT_EQ(finding_lines(r.err), findings) << r.err;
  if (findings.empty()) {
    EXPECT_NE(r.out.find("Checking finished. File system is clean.\n"), std::string::npos);
  } else {
    // Each finding line counts as one error, so the number in the summary must equal the length of
    // the list.
    EXPECT_NE(r.out.find("ERRORS FOUND: " + std::to_string(findings.size()) +
                         "(at least).Use '-R' to recovery it\n\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(read_bytes(path) == before) << "a check without -R changed the image";
}

TEST_P(DamageTable, RepairLeavesAConsistentVolume) {
  const Case& c = GetParam();
  ImageBuilder b = damaged(c);
  // The damage is still applied here, but its lines are used only to tell the undamaged case from
  // the rest.
  const bool damaged_volume = !c.damage(b).empty();
  std::string path = write_image(b);
  VoltrimRun r = check(path, {"-R"});
  // A repair run ends with 0 only if it left no finding unrepaired.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : c.repair_findings)
    EXPECT_TRUE(has_line(r.err, line)) << line << "\n" << r.err;
  // The undamaged case has no fixes, and its summary says that the file system is clean instead.
  if (damaged_volume) {
    EXPECT_NE(r.out.find("Checking finished. Found at lease "), std::string::npos) << r.out;
  }
  // The second run mounts the image afresh without "-R", so it judges what the repair really wrote
  // to the file.
  VoltrimRun again = check(path);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(finding_lines(again.err), std::vector<std::string>{}) << again.err;
  EXPECT_NE(again.out.find("File system is clean."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks up a path on a volume image through the volume layer; the size, or -1.
int64_t size_of(const std::string& image, const std::string& path) {
  // The lookup borrows the checker's own global volume, so the state is reset before the mount,
  // and again at the end for the next run.
  fsck_state_reset();
  ExfatVolume& vol = fsck_volume;
  FILE* saved = exfat_out;
  // Mount messages would otherwise mix with the output of the tests; the saved stream is put back
  // before the function returns.
  exfat_out = fopen("/dev/null", "w");
  int64_t size = -1;
  // Mounting read-only keeps the lookup from changing the image that the tests go on to check.
  if (exfat_volume_mount(vol, image.c_str(), EXFAT_MODE_RO) == 0) {
    ExfatNode* node = nullptr;
    if (exfat_path_lookup(vol, &node, path.c_str(), 0) == 0) {
      size = int64_t(node->size);
      // The lookup hands out a reference, which has to go before the volume is unmounted.
      exfat_node_unref(vol, node);
    }
    exfat_node_unref(vol, vol.root);
    exfat_volume_unmount(vol);
  }
  fclose(exfat_out);
  exfat_out = saved;
  fsck_state_reset();
  return size;
}

TEST_F(CheckerTest, OwnerlessClustersBecomeNumberedFiles) {
  ImageBuilder b = sample_volume();
  b.add_ownerless(3);
  b.build();
  std::string path = write_image(b);
  ASSERT_EQ(check(path, {"-R"}).status, 0);
  // The three clusters end up in one file, whose size is the full 3 * 512 = 1536 bytes, as nothing
  // tells how much of them was used.
  EXPECT_EQ(size_of(path, "/LOST.DIR/Ownerless_file_0"), 3 * 512);

  // more clusters that nobody owns: the next file takes the next name
  std::vector<uint8_t> image = read_bytes(path);
  uint64_t bitmap = b.cluster_offset(b.bitmap_cluster());
  // Byte 100 starts at bit 800, and bit 0 of the bitmap stands for cluster 2, so its two lowest
  // bits are clusters 802 and 803.
  image[bitmap + 100] = 0x03;  // clusters 802 and 803
  write_bytes(path, image);
  VoltrimRun r = check(path, {"-R"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "ERROR: Found 2(cnt=1) invalid allocated bits.")) << r.err;
  EXPECT_EQ(size_of(path, "/LOST.DIR/Ownerless_file_01"), 2 * 512);
  // The file recovered by the first run must keep its name and size when the second one is added.
  EXPECT_EQ(size_of(path, "/LOST.DIR/Ownerless_file_0"), 3 * 512);
  VoltrimRun again = check(path);
  EXPECT_EQ(again.status, 0) << again.err;
  // The sample has 2 directories and 7 files; "/LOST.DIR" and the two recovered files make 3 and
  // 9. Equal positions mean that the summary begins with exactly these counts.
  EXPECT_EQ(again.out.find("Totally 3 directories and 9 files."), again.out.find("Totally"));
}

TEST_F(CheckerTest, RecoveredClustersNeverCrossLink) {
  // the up-case table lies after the root here, where the comparison looks
  ImageBuilder b = sample_volume();
  b.add_ownerless(2);
  b.build();
  std::string path = write_image(b);
  // move the up-case table to a free cluster after the root and keep the bitmap truthful
  std::vector<uint8_t>& d = b.data();
  uint32_t target = 700;
  // A cluster of this volume is 512 bytes, so this copies the whole cluster of the table.
  std::copy_n(d.begin() + int64_t(b.cluster_offset(b.upcase_cluster())), 512,
              d.begin() + int64_t(b.cluster_offset(target)));
  // Offset 20 of the up-case table's directory entry holds its first cluster.
  b.put32(b.root_entry(2) + 20, target);
  b.set_bitmap_bit(target, true);
  b.set_fat(target, 0xFFFFFFFFu);
  // This replaces the image written above, which does not have the moved table yet.
  b.write(path);
  VoltrimRun r = check(path, {"-R"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the two added clusters may count as ownerless. If cluster 700 were not marked as in use
  // by the table, it would be reported and recovered with them.
  EXPECT_TRUE(has_line(r.err, "ERROR: Found 2(cnt=1) invalid allocated bits.")) << r.err;
  EXPECT_EQ(size_of(path, "/LOST.DIR/Ownerless_file_0"), 2 * 512);
  VoltrimRun again = check(path);
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(CheckerTest, FirstFatEntryDamageCountsOneError) {
  ImageBuilder b = sample_volume();
  b.build();
  // The damage follows build(), and no other finding is expected, so the error stream must hold
  // exactly one line.
  b.set_fat(0, 0xFFFFFFF0u);
  std::string path = write_image(b);
  htest::ProcessResult r = htest::run_program(VOLTRIM_PROGRAM, {path});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "ERROR: Invalid value for first FAT entry(0xFFFFFFF0).\n");
  EXPECT_NE(r.out.find("Checking finished. ERRORS FOUND: 1(at least).Use '-R' to recovery it\n\n"),
            std::string::npos);
}

TEST_F(CheckerTest, MkfsVolumesAreClean) {
  struct Format {
    // The size needs 64 bits: uint64_t(3) << 30 is 3221225472, beyond the range of a signed 32-bit
    // integer.
    uint64_t bytes;
    const char* cluster;
  };
  // The last volume (sparse) is over 2 GiB: its size and offsets need 64 bits on any target.
  for (const Format& f : {Format{8u << 20, ""}, Format{64u << 20, "512"},
                          Format{128u << 20, "65536"}, Format{300u << 20, "4096"},
                          Format{uint64_t(3) << 30, ""}}) {
    std::string path = image_path("mkfs.img");
    // The skip leaves the whole test at the first image that cannot be made.
    if (!make_mkfs_image(path, f.bytes, f.cluster)) GTEST_SKIP() << "mkfs.exfat is not installed";
    VoltrimRun r = check(path);
    EXPECT_EQ(r.status, 0) << f.bytes << " " << f.cluster << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // A repair run on a volume without errors must also end as clean, so it may not find anything
    // to fix.
    VoltrimRun repair = check(path, {"-R"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_NE(repair.out.find("File system is clean."), std::string::npos) << repair.err;
  }
}

TEST_F(CheckerTest, ReadOnlyCheckLeavesTheDirtyFlagAlone) {
  ImageBuilder b = sample_volume();
  std::string path = write_image(b);
  std::vector<uint8_t> before = read_bytes(path);
  EXPECT_EQ(check(path).status, 0);
  EXPECT_TRUE(read_bytes(path) == before);
  // a repair run sets the flag while it works and clears it at the end
  EXPECT_EQ(check(path, {"-R"}).status, 0);
  std::vector<uint8_t> after = read_bytes(path);
  // Byte 106 of the boot sector is the low byte of the volume flags, and bit 1, value 2, is the
  // dirty flag.
  EXPECT_EQ(after[106] & 2, 0);
}

// The split: a directory of 250 files is walked by two threads; findings, counts and repairs
// are the same as when one thread walks it.
ImageBuilder big_directory() {
  ImageBuilder b(Geometry{9, 0, 4096, ""});
  int dir = b.add_dir(-1, "many");
  // The sizes go round 100, 612 and 1124 bytes, and odd numbers are chained while even ones are
  // contiguous, so both threads meet both layouts and files of different length.
  for (int i = 0; i < 250; ++i)
    b.add_file(dir, std::string("file").append(std::to_string(i)), uint64_t(i % 3) * 512 + 100,
               i % 2 ? Layout::Chained : Layout::Contiguous);
  // The root gets 250 files of its own, so it too lies above the split threshold of 200 that the
  // test below restores.
  for (int i = 0; i < 250; ++i) b.add_file(-1, std::string("top").append(std::to_string(i)), 600);
  b.add_ownerless(5);
  b.build();
  // damage inside the split directory: unallocated clusters and a cross-link
  b.set_bitmap_bit(b.node(10).clusters[0], false);
  b.set_bitmap_bit(b.node(21).clusters[0], false);
  // The first cluster of node 30 now leads to the start cluster of node 60, so two files claim the
  // same clusters.
  b.set_fat(b.node(30).clusters[0], b.node(60).clusters[0]);
  return b;
}

// Two threads print in an order that changes from run to run, so only the sorted lines can be
// compared.
std::vector<std::string> sorted_findings(const std::string& err) {
  std::vector<std::string> out = finding_lines(err);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CheckerTest, SplitWalkMatchesASingleThread) {
  ImageBuilder b = big_directory();
  // Each way of walking gets its own copy, because the second round repairs the image. The first
  // round only reads, so both copies are still as built when the repair starts.
  std::string split_path = write_image(b, "split.img");
  std::string single_path = write_image(b, "single.img");
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"-I"}, {"-R", "-I"}}) {
    VoltrimRun split = check(split_path, options);
    // No directory reaches 1 << 30 entries, so this turns splitting off. The reset between runs
    // does not touch the threshold, so it must be set back by hand.
    exfat_split_threshold = 1 << 30;
    VoltrimRun single = check(single_path, options);
    exfat_split_threshold = 200;
    // These two lines prove that one run did split and the other did not; without them equal
    // results would show nothing. The debug lines need the "-I" in both option lists.
    EXPECT_NE(split.err.find("DEBUG: create multi-thread for current node."), std::string::npos);
    EXPECT_EQ(single.err.find("DEBUG: create multi-thread"), std::string::npos);
    EXPECT_EQ(split.status, single.status);
    EXPECT_EQ(sorted_findings(split.err), sorted_findings(single.err));
    EXPECT_EQ(split.errors, single.errors);
    EXPECT_EQ(split.fixes, single.fixes);
    // with "-R" the file whose start cluster was taken by another one is erased
    std::string counts = std::string("Totally 1 directories and ") +
                         (options.size() == 2 ? "499" : "500") + " files.";
    // The image holds 500 files in one directory and the root. Two options mean the repair round,
    // where one file is erased and 499 remain.
    EXPECT_NE(split.out.find(counts), std::string::npos) << split.out;
    EXPECT_NE(single.out.find(counts), std::string::npos) << single.out;
  }
  // the repaired volumes hold the same tree (their new entries carry the time of the run)
  VoltrimRun again = check(split_path);
  VoltrimRun single_again = check(single_path);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(single_again.status, 0) << single_again.err;
  EXPECT_EQ(again.out, single_again.out);
}

}  // namespace

namespace {

TEST_F(CheckerTest, TooDeepATreeStopsTheCheck) {
  // The root has depth 0, so FSCK_MAX_DEPTH nested directories just reach the limit and pass,
  // while two more go beyond it.
  for (int depth : {FSCK_MAX_DEPTH, FSCK_MAX_DEPTH + 2}) {
    ImageBuilder b(Geometry{9, 0, 2048, ""});
    int parent = -1;
    // Each new directory becomes the parent of the next, so the loop builds a single chain; -1
    // stands for the root.
    for (int level = 0; level < depth; ++level) parent = b.add_dir(parent, "d");
    b.add_file(parent, "leaf", 10);
    std::string path = write_image(b);
    std::vector<uint8_t> before = read_bytes(path);
    VoltrimRun r = check(path);
    if (depth == FSCK_MAX_DEPTH) {
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
      continue;
    }
    // The FAT pass already gives up at the first directory that is too deep, and the run is
    // aborted with status 3.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("is nested too deeply."), std::string::npos);
    EXPECT_NE(r.out.find("Checking abort! Use '-R' to recovery it.\n"), std::string::npos);
    EXPECT_TRUE(read_bytes(path) == before);
    VoltrimRun repair = check(path, {"-R"});
    // A repair cannot shorten the tree, so "-R" ends with the same status and only the closing
    // advice differs.
    EXPECT_EQ(repair.status, 3);
    EXPECT_NE(repair.out.find("Checking abort! Need to format!\n"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST_F(CheckerTest, RepairThatLeavesADifferenceIsNoSuccess) {
  // "LOST.DIR" is a file here, so nothing can be recovered; the root's bitmap byte is left
  ImageBuilder b;
  b.add_file(-1, "LOST.DIR", 10);
  b.build();
  // The bit of cluster 7 is set although no file uses it, which gives the repair a cluster to
  // recover.
  b.set_bitmap_bit(7, true);
  std::string path = write_image(b);
  VoltrimRun r = check(path, {"-R"});
  // The summary speaks of one error and one fix, yet the status is 3, because a finding that was
  // left alone counts as unfixed.
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(has_line(r.err, "ERROR: Found 0(cnt=1) invalid allocated bits.")) << r.err;
  EXPECT_NE(r.out.find("Checking finished. Found at lease 1 errors, Fixed: 1.\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CheckerTest, BugLevelMessageEndsTheRunWithStatusTwo) {
  ExfatVolume& vol = fsck_volume;
  VolumeOutput capture;
  try {
    // Valid clusters start at 2, so 1 is refused. No volume is mounted in this test, so the number
    // has to be rejected before the volume is used.
    exfat_cluster_sector(vol, 1);
    ADD_FAILURE() << "no end of the run";
  } catch (const ExfatExit& e) {
    // voltrim_main catches the same exception and returns its status, so a run of the program
    // would end with 2.
    EXPECT_EQ(e.status, 2);
  }
  EXPECT_EQ(capture.err.text(), "BUG: invalid cluster number 1.\n");
  // The global state is put back, so that what the message left behind does not reach the next
  // test.
  fsck_state_reset();
}

}  // namespace
