// Hostile volumes: a few hundred deterministic mutations of a small generated volume, checked
// with and without "-R". No crash, no hang, no change without "-R", documented statuses only.
// On damage to the bitmap bits of the volume's own structures, to entry sets in subdirectories
// and to boot sector fields, the repair keeps its promise: a "-R" run that ends with status 0
// leaves a volume whose next check is clean.
#include "support.h"

#include <cstdlib>
#include <random>
#include <unistd.h>

using namespace vtest;

namespace {

class MutationTest : public ImageTest {};

// The image lives in memory when the host has a tmpfs: the repair runs sync it often.
class ScratchImage {
 public:
  explicit ScratchImage(std::string fallback) : path_(std::move(fallback)) {
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(dir_) != nullptr) {
      in_memory_ = true;
      path_ = std::string(dir_) + "/volume.img";
    }
  }
  ~ScratchImage() {
    if (!in_memory_) return;
    unlink(path_.c_str());
    rmdir(dir_);
  }
  ScratchImage(const ScratchImage&) = delete;
  ScratchImage& operator=(const ScratchImage&) = delete;
  const std::string& path() const { return path_; }

 private:
  char dir_[32] = "/dev/shm/voltrim-XXXXXX";
  bool in_memory_ = false;
  std::string path_;
};

struct Region {
  uint64_t begin, end;
  int weight;
};

TEST_F(MutationTest, MutatedVolumesAreHandledSafely) {
  ImageBuilder base = sample_volume(Geometry{9, 0, 192, "FUZZ"});
  base.build();
  const uint64_t fat = uint64_t(base.fat_offset()) * 512;
  auto cluster_region = [&](uint32_t c, int weight) {
    return Region{base.cluster_offset(c), base.cluster_offset(c) + 512, weight};
  };
  std::vector<Region> regions = {
      {0, 512, 1},                           // main boot sector
      {fat, fat + 4 * 64, 3},                // FAT entries of the used clusters
      cluster_region(base.bitmap_cluster(), 1),
      cluster_region(base.root_cluster(), 4),
      cluster_region(base.node(0).start_cluster, 3),  // docs
      cluster_region(base.node(3).start_cluster, 2),  // docs/deeper
  };
  std::vector<int> pick;
  for (size_t i = 0; i < regions.size(); ++i)
    pick.insert(pick.end(), size_t(regions[i].weight), int(i));
  const uint8_t special[] = {0x00, 0xFF, 0x85, 0xC0, 0xC1, 0x81, 0x82, 0x83, 0x05,
                             0x40, 0x41, 0x01, 0x02, 0x03, 0x12, 0x13, 0x7F, 0x80};

  // VOLTRIM_FUZZ_SEED and VOLTRIM_FUZZ_ROUNDS make longer runs by hand
  const char* seed_text = getenv("VOLTRIM_FUZZ_SEED");
  const char* rounds_text = getenv("VOLTRIM_FUZZ_ROUNDS");
  std::mt19937 rng(seed_text ? uint32_t(strtoul(seed_text, nullptr, 10)) : 20261217u);
  const int rounds = rounds_text ? atoi(rounds_text) : 300;
  ScratchImage scratch(image_path());
  const std::string& path = scratch.path();
  int statuses[4] = {};
  for (int round = 0; round < rounds; ++round) {
    ImageBuilder image = base;
    int mutations = 1 + int(rng() % 4);
    bool boot_touched = false;
    for (int m = 0; m < mutations; ++m) {
      const Region& r = regions[size_t(pick[rng() % pick.size()])];
      uint64_t at = r.begin + rng() % (r.end - r.begin);
      uint8_t value = (rng() % 2) ? special[rng() % sizeof special] : uint8_t(rng());
      image.at(at) = value;
      boot_touched |= at < 512;
    }
    if (boot_touched && rng() % 4 != 0) {
      std::copy_n(image.data().begin(), 512, image.data().begin() + 12 * 512);
      image.fix_boot_checksum(0);
      image.fix_boot_checksum(1);
    }
    image.write(path);
    const std::vector<uint8_t> before = read_bytes(path);

    VoltrimRun check_run = check(path);
    ASSERT_GE(check_run.status, 0) << "round " << round;
    ASSERT_LE(check_run.status, 3) << "round " << round;
    ++statuses[check_run.status];
    ASSERT_TRUE(read_bytes(path) == before) << "round " << round << " changed the image\n"
                                            << check_run.err;

    VoltrimRun repair = check(path, {"-R"});
    ASSERT_GE(repair.status, 0) << "round " << round;
    ASSERT_LE(repair.status, 3) << "round " << round;
    VoltrimRun after = check(path);
    ASSERT_GE(after.status, 0) << "round " << round;
    ASSERT_LE(after.status, 3) << "round " << round;
    // a repair that says it succeeded leaves a clean volume
    if (repair.status == 0) {
      ASSERT_EQ(after.status, 0) << "round " << round << ": the repair said\n"
                                 << repair.err << "the next check says\n"
                                 << after.err;
    }
  }
  // the mutations reach every outcome but the mount failure of a missing device
  EXPECT_GT(statuses[0], 0);
  EXPECT_GT(statuses[3], 0);
}

std::vector<std::string> errors_of(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : lines(err))
    if (l.rfind("ERROR: ", 0) == 0) out.push_back(l);
  return out;
}

enum class Damage { SystemBits, SubdirectorySet, BootField };

// One damage of the given kind, drawn from rng.
void damage(ImageBuilder& image, const ImageBuilder& base, Damage kind, std::mt19937& rng) {
  switch (kind) {
    case Damage::SystemBits: {
      // clear the bits of the bitmap and the up-case table, sometimes more of their byte
      for (uint32_t c : {base.bitmap_cluster(), base.upcase_cluster()})
        if (rng() % 3 != 0) image.set_bitmap_bit(c, false);
      if (rng() % 4 == 0) image.at(base.cluster_offset(base.bitmap_cluster())) = uint8_t(rng());
      break;
    }
    case Damage::SubdirectorySet: {
      // a byte of an entry set below the root, its checksum kept right or left wrong
      std::vector<int> below_root;
      for (size_t i = 0; i < base.nodes().size(); ++i)
        if (base.node(int(i)).parent >= 0) below_root.push_back(int(i));
      const int node = below_root[rng() % below_root.size()];
      const std::vector<uint64_t>& entries = base.node(node).entries;
      const uint64_t at = entries[rng() % entries.size()] + rng() % 32;
      image.at(at) = rng() % 2 ? uint8_t(rng()) : 0;
      if (rng() % 2) image.fix_set_checksum(node);
      break;
    }
    case Damage::BootField: {
      // a byte of the main boot sector; the main, both or no checksums recomputed
      image.at(rng() % 512) = uint8_t(rng());
      const uint32_t how = rng() % 3;
      if (how == 1) {
        std::copy_n(image.data().begin(), 512, image.data().begin() + 12 * 512);
        image.fix_boot_checksum(1);
      }
      if (how != 2) image.fix_boot_checksum(0);
      break;
    }
  }
}

TEST_F(MutationTest, RepairThatSucceedsLeavesACleanVolume) {
  ImageBuilder base = sample_volume(Geometry{9, 0, 192, "FUZZ"});
  base.add_file(0, "a-long-name-in-a-subdirectory.txt", 600, Layout::Fragmented);
  base.add_ownerless(2);  // a repair makes "/LOST.DIR/" and allocates
  base.build();
  const char* seed_text = getenv("VOLTRIM_FUZZ_SEED");
  const char* rounds_text = getenv("VOLTRIM_FUZZ_ROUNDS");
  std::mt19937 rng(seed_text ? uint32_t(strtoul(seed_text, nullptr, 10)) : 20261218u);
  const int rounds = rounds_text ? atoi(rounds_text) : 150;
  ScratchImage scratch(image_path());
  const std::string& path = scratch.path();
  int repaired = 0;
  for (int round = 0; round < rounds; ++round) {
    const Damage kind = Damage(round % 3);
    ImageBuilder image = base;
    const int damages = 1 + int(rng() % 2);
    for (int d = 0; d < damages; ++d) damage(image, base, kind, rng);
    image.write(path);
    const std::vector<uint8_t> before = read_bytes(path);
    const std::string where =
        "round " + std::to_string(round) + ", kind " + std::to_string(int(kind));

    VoltrimRun check_run = check(path);
    ASSERT_TRUE(read_bytes(path) == before) << where << " changed the image\n" << check_run.err;
    VoltrimRun repair = check(path, {"-R"});
    ASSERT_GE(repair.status, 0) << where;
    ASSERT_LE(repair.status, 3) << where;
    if (repair.status != 0) continue;
    ++repaired;
    VoltrimRun after = check(path);
    ASSERT_EQ(after.status, 0) << where << ": the repair said\n"
                               << repair.err << "the next check says\n"
                               << after.err;
    ASSERT_EQ(errors_of(after.err), std::vector<std::string>{}) << where;
  }
  // most damage of these kinds is repairable
  EXPECT_GT(repaired, rounds / 2);
}

}  // namespace
