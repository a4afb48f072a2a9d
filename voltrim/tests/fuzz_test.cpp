// Hostile volumes: a few hundred deterministic mutations of a small generated volume, checked
// with and without "-R". No crash, no hang, no change without "-R", documented statuses only.
#include "support.h"

#include <cstdlib>
#include <random>
#include <unistd.h>

using namespace vtest;

namespace {

class MutationTest : public ImageTest {};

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
  // the image lives in memory when the host has a tmpfs: the repair runs sync it often
  std::string path = image_path();
  char shm_dir[] = "/dev/shm/voltrim-XXXXXX";
  bool in_memory = access("/dev/shm", W_OK) == 0 && mkdtemp(shm_dir) != nullptr;
  if (in_memory) path = std::string(shm_dir) + "/volume.img";
  struct Cleanup {
    bool active;
    std::string dir, file;
    ~Cleanup() {
      if (!active) return;
      unlink(file.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{in_memory, shm_dir, path};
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
  }
  // the mutations reach every outcome but the mount failure of a missing device
  EXPECT_GT(statuses[0], 0);
  EXPECT_GT(statuses[3], 0);
}

}  // namespace
