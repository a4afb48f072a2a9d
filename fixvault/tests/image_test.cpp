/*
 * Runs the daemon's image functions against files under a handset root and checks which flash copy
 * is read, in what order the copies are written, and what survives when a write stops early. The
 * fixture sets up the configuration and partition table, tests lay down origin and backup files,
 * and results are judged by return value, log lines, buffers and files. Writing passes through the
 * g_nv_flash_write pointer, which budget_write replaces to imitate a medium that dies after a set
 * number of bytes. That pointer, the byte budget and the RAM images are globals shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "nv_config.h"
#include "nv_image.h"
#include "nv_support.h"

namespace {

using nvtest::copy_path;
using nvtest::image_file;
using nvtest::pattern;

// Seeds lrand48 so that ramDisk_Read tries the origin (or the backup) first.
void choose_first(bool origin) {
  // Seeds are tried until the first draw has the wanted low bit, odd meaning origin, and then the
  // same seed is set again because the trial draw has used that value up. Call this directly
  // before ramDisk_Read: another lrand48 draw in between would take the prepared value.
  for (long seed = 1;; ++seed) {
    srand48(seed);
    if (((lrand48() & 1) != 0) == origin) {
      srand48(seed);
      return;
    }
  }
}

// The daemon's own whole write to a flash copy.
bool (*const whole_write)(int, const void*, size_t) = base::write_fully;

// A write seam that lets a number of bytes through and then fails like a dead medium.
size_t g_write_budget = 0;
// The budget carries over between calls, so it counts bytes across headers, data and both copies.
// With 1000 bytes left, a 512-byte header passes whole and leaves 488; the 4096 data bytes after
// it get 488 into the file, then the call fails with EIO. The part that fits is really written,
// which leaves a torn file for later reads.
bool budget_write(int fd, const void* data, size_t length) {
  const size_t n = length < g_write_budget ? length : g_write_budget;
  if (!base::write_fully(fd, data, n)) return false;
  g_write_budget -= n;
  if (n < length) {
    errno = EIO;
    return false;
  }
  return true;
}

// Fixture that gives a test the configured partitions 1 (fixnv) and 2 (runtimenv) and helpers to
// name and fill their copies. SetUp writes no flash copy; tests that use the RAM images lay down
// the files first and then call nv_init_ram_images.
class NvImageTest : public htest::HandsetTest {
 protected:
  // The order matters: configure sets the properties before nv_read_config looks for them, and the
  // partition table is built once the configuration is known.
  void SetUp() override {
    nvtest::configure(root);
    ASSERT_EQ(nv_read_config(), 1);
    nv_init_partition_table();
    g_nv_flash_write = whole_write;
    g_nv_fixnv_retry_ms = 0;
  }
  // Runs after a failed ASSERT too, so a test that leaves early can't hand budget_write on to the
  // next one.
  void TearDown() override { g_nv_flash_write = whole_write; }

  // An absent value leaves the path untouched: a file from an earlier case stays, so a caller that
  // wants a missing copy has to unlink it first.
  void put(const std::string& name, const std::optional<std::string>& contents) {
    if (contents) htest::write_file(copy_path(root, name), *contents);
  }
  // Log lines carry paths that depend on the root, so the tables hold short marks instead. Only
  // the first occurrence of a mark is replaced, which is enough for lines that name one copy.
  std::string expand(std::string text) const {
    for (const auto& [mark, name] :
         {std::pair{"{O}", "fixnv1"}, std::pair{"{B}", "fixnv2"}, std::pair{"{RO}", "runtimenv1"},
          std::pair{"{RB}", "runtimenv2"}}) {
      const auto at = text.find(mark);
      if (at != std::string::npos) text.replace(at, strlen(mark), copy_path(root, name));
    }
    return text;
  }
};

// One row of the read table: the two files to lay down, which is tried first, and what
// ramDisk_Read must return, store and log. An absent origin or backup means that file is missing;
// absent data means the buffer is not checked.
struct ReadCase {
  const char* name;
  uint32_t id;
  std::optional<std::string> origin, backup;
  bool origin_first;
  int result;
  std::optional<std::string> data;  // what the buffer holds afterwards (size bytes)
  std::vector<std::string> log;     // exact lines, {O} and {B} stand for the copy paths
};

// Where both copies hold images, their patterns differ, so the buffer shows which one was taken.
// For fixnv the header's length counts: 512 bytes are read and the rest is 0xFF, while 4098
// against a configured 4096 is refused. For runtimenv a header length of 16 is ignored and the
// full 8192 bytes are read. Cutting a file at 612 bytes leaves 612 - 512 = 100 data bytes, the
// 0x64 in the log line.
TEST_F(NvImageTest, ReadChoosesAGoodCopy) {
  const std::string good = pattern(nvtest::kFixnvSize, 1);
  const std::string other = pattern(nvtest::kFixnvSize, 2);
  const std::string small = pattern(512, 3);
  const std::string ff(nvtest::kFixnvSize, '\xFF');
  const std::string run = pattern(nvtest::kRunnvSize, 4);
  const ReadCase cases[] = {
      {"origin first and good", 1, image_file(good), image_file(other), true, 1, good,
       {": ramDisk_Read enter", ": partId1:{O} read success!"}},
      {"backup first and good", 1, image_file(good), image_file(other), false, 1, other,
       {": partId1:{B} read success!"}},
      {"backup bad checksum, origin good", 1, image_file(good), image_file(other, {}, 0x1234),
       false, 1, good,
       {": partId1:{B} ECC error!", ": partId1:{B} read error!", ": partId1:{O} read success!"}},
      {"fixnv length comes from the header", 1, image_file(small), std::nullopt, true, 1,
       small + std::string(nvtest::kFixnvSize - 512, '\xFF'), {": partId1:{O} read success!"}},
      {"header claims more than the configured size", 1,
       image_file(good + "xx", nvtest::kFixnvSize + 2), image_file(other), true, 1, other,
       {": partId1:{O} read error!", ": partId1:{B} read success!"}},
      {"origin missing", 1, std::nullopt, image_file(other), true, 1, other,
       {": partId1:{O} open file failed!  fileHandle = -1", ": partId1:{B} read success!"}},
      {"first header short", 1, std::string(100, 'x'), image_file(other), true, 1, other,
       {": partId1:{O} read first image head failed!", ": partId1:{B} read success!"}},
      {"first data short", 1, image_file(good).substr(0, 600), image_file(other), true, 1, other,
       {": partId1:{O} read error!", ": partId1:{B} read success!"}},
      {"both missing", 1, std::nullopt, std::nullopt, true, 0, ff,
       {": partId1:{O} open file failed!  fileHandle = -1",
        ": partId1:{B} open file failed!  fileHandle = -1"}},
      {"second data short", 1, std::nullopt, image_file(good).substr(0, 612), true, 0, std::nullopt,
       {": ret2 = 0x64,size = 0x1000 partId1:{B} read error !"}},
      {"second checksum bad", 1, std::nullopt, image_file(good, {}, 7), true, 0, std::nullopt,
       {": partId1:{B} ECC error!"}},
      {"runtimenv length is the configured size", 2, image_file(run, 16), std::nullopt, true, 1,
       run, {": partId2:{RO} read success!"}},
      {"unknown partition", 3, std::nullopt, std::nullopt, true, 0, std::nullopt,
       {": ramDisk_Read enter"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"fixnv1", "fixnv2", "runtimenv1", "runtimenv2"}) {
      unlink(copy_path(root, name).c_str());
    }
    // The unknown id 3 falls into the fixnv branch with two absent values, so no copy exists when
    // it is read.
    if (c.id == 2) {
      put("runtimenv1", c.origin);
      put("runtimenv2", c.backup);
    } else {
      put("fixnv1", c.origin);
      put("fixnv2", c.backup);
    }
    // The buffer starts as zeros, so expected 0xFF bytes can only come from ramDisk_Read. It is
    // sized for the larger runtimenv and so fits either partition.
    std::vector<uint8_t> buffer(nvtest::kRunnvSize + 4, 0);
    choose_first(c.origin_first);
    htest::LogCapture log;
    EXPECT_EQ(ramDisk_Read(c.id, buffer.data(), 0), c.result);
    if (c.data) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.data->size()), *c.data);
    }
    for (const auto& line : c.log) EXPECT_TRUE(log.has(3, "NVITEM", expand(line))) << expand(line);
  }
  // The short second header logs the descriptor it read from.
  put("fixnv2", std::string(10, 'x'));
  // The last row left no fixnv1, so trying the origin first fails at open and the 10-byte backup
  // is read as the second copy. The descriptor number isn't fixed, hence the match on part of the
  // line.
  choose_first(true);
  htest::LogCapture log;
  std::vector<uint8_t> buffer(nvtest::kFixnvSize + 4);
  EXPECT_EQ(ramDisk_Read(1, buffer.data(), 0), 0);
  EXPECT_TRUE(log.has_containing(
      "NVITEM", expand(": partId1:{B} read second image header failed! fileHandle = ")));
}

// One row of the write table. A budget of SIZE_MAX selects the real write, and absent lists lines
// that must not be logged, which shows that a step was not reached.
struct WriteCase {
  const char* name;
  bool backup_blocked, origin_blocked;  // the path is a directory: open fails
  size_t budget;                         // bytes the medium takes before failing
  int result;
  bool backup_written;
  char origin_holds;  // 'n' the new data, 'o' the image it held before, '-' nothing sound
  std::vector<std::string> log;
  std::vector<std::string> absent;
};

// A backup that can't be opened is passed over and the origin is still written, with result 1, but
// a backup that fails during writing ends the job before the origin is touched. That keeps the old
// origin sound while the backup is torn. In the last row the backup takes 4608 bytes and the
// origin gets 700: its 512-byte header and 188 bytes of data.
TEST_F(NvImageTest, WriteGoesToBackupThenOrigin) {
  const std::string data = pattern(nvtest::kFixnvSize, 9);
  const size_t whole = data.size() + 512;
  const WriteCase cases[] = {
      {"both copies", false, false, SIZE_MAX, 1, true, 'n',
       {": write backup header", ": write origin header", ": partId1:image write finished 1!"}, {}},
      {"backup cannot be opened", true, false, SIZE_MAX, 1, false, 'n',
       {": write origin header", ": partId1:image write finished 1!"}, {": write backup header"}},
      {"origin cannot be opened", false, true, SIZE_MAX, 1, true, '-', {": write backup header"},
       {": partId1:image write finished 1!"}},
      {"neither can be opened", true, true, SIZE_MAX, 0, false, '-', {},
       {": partId1:image write finished 1!", ": partId1:image write finished 0!"}},
      {"backup header fails, origin left alone", false, false, 0, 0, false, 'o',
       {": partId1:bakup image header write fail!", ": partId1:image write finished 0!"},
       {": partId1:origin image header write fail!"}},
      {"backup data cut short, origin left alone", false, false, 1000, 0, false, 'o',
       {": write backup header", ": partId1:bakup image write fail!",
        ": partId1:image write finished 0!"}, {": write origin header"}},
      {"origin data cut short", false, false, whole + 700, 0, true, '-',
       {": partId1:origin image write fail!", ": partId1:image write finished 0!"}, {}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string backup = copy_path(root, "fixnv2"), origin = copy_path(root, "fixnv1");
    // The path may be a directory or a file from the previous row; the call that doesn't fit fails
    // and its result is ignored. The backup file is not created again below, so the mode checked
    // later is the one nv_write_image gave it.
    for (const std::string& p : {backup, origin}) {
      rmdir(p.c_str());
      unlink(p.c_str());
    }
    // Seed 77 against seed 9 keeps the old origin distinct from the new data, which the 'n' and
    // 'o' checks depend on.
    const std::string before = pattern(data.size(), 77);
    if (c.backup_blocked) mkdir(backup.c_str(), 0700);
    if (c.origin_blocked) {
      mkdir(origin.c_str(), 0700);
    } else {
      htest::write_file(origin, image_file(before));
    }
    g_write_budget = c.budget;
    g_nv_flash_write = c.budget == SIZE_MAX ? whole_write : budget_write;
    htest::LogCapture log;
    EXPECT_EQ(nv_write_image(1, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<uint32_t>(data.size())),
              c.result);
    g_nv_flash_write = whole_write;
    // image_data gives no value for a damaged file, and an empty optional equals no string, so a
    // torn copy counts as neither new nor old.
    EXPECT_EQ(nvtest::image_data(htest::read_file(backup)) == data, c.backup_written);
    const auto origin_data = nvtest::image_data(htest::read_file(origin));
    EXPECT_EQ(origin_data == data, c.origin_holds == 'n');
    EXPECT_EQ(origin_data == before, c.origin_holds == 'o');
    for (const auto& line : c.log) EXPECT_TRUE(log.has(3, "NVITEM", line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(log.has(3, "NVITEM", line)) << line;
    struct stat st{};
    if (c.backup_written) {
      ASSERT_EQ(stat(backup.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  EXPECT_EQ(nv_write_image(3, reinterpret_cast<const uint8_t*>(data.data()), 16), 0);
}

// Start-up has to produce an image even if neither copy is sound: fixnv loads from its files,
// while runtimenv fails both checksums and comes up as 8192 bytes of 0xFF. nv_find_image turns a
// partition id into an index in g_nv_images, with -1 for an unknown id.
TEST_F(NvImageTest, StartupLoadsImagesAndEmptiesAnUnreadableRuntimenv) {
  const std::string fix = pattern(nvtest::kFixnvSize, 1);
  put("fixnv1", image_file(fix));
  put("fixnv2", image_file(fix));
  // Both runtimenv copies are damaged: the daemon must not start from their bytes.
  put("runtimenv1", image_file(pattern(nvtest::kRunnvSize, 5), {}, 1));
  put("runtimenv2", image_file(pattern(nvtest::kRunnvSize, 6), {}, 1));
  htest::LogCapture log;
  nv_init_ram_images();
  ASSERT_EQ(g_nv_image_count, 2);
  EXPECT_EQ(nv_find_image(1), 0);
  EXPECT_EQ(nv_find_image(2), 1);
  EXPECT_EQ(nv_find_image(3), -1);
  const NvRamImage& f = g_nv_images[0];
  // 4096 bytes / 512 per sector = 8; runtimenv below has 8192 / 512 = 16.
  EXPECT_EQ(f.sectors, 8u);
  EXPECT_EQ(std::string(f.working.begin(), f.working.begin() + fix.size()), fix);
  // The three buffers start equal, so a rollback before the first commit has a committed image to
  // return to.
  EXPECT_EQ(f.committed, f.working);
  EXPECT_EQ(f.writing, f.working);
  const NvRamImage& r = g_nv_images[1];
  EXPECT_EQ(r.sectors, 16u);
  EXPECT_EQ(std::string(r.working.begin(), r.working.begin() + nvtest::kRunnvSize),
            std::string(nvtest::kRunnvSize, '\xFF'));
  EXPECT_TRUE(log.has(3, "NVITEM", ": partId2: no good copy, starting from an empty image"));
  // Nothing was written back at start-up: the damaged copies stay as they are.
  EXPECT_FALSE(nvtest::image_data(htest::read_file(copy_path(root, "runtimenv1"))));
}

// Follows changes through the bitmaps, where bit n stands for sector n. nv_mark_dirty,
// nv_copy_data and nv_commit take an image index, not a partition id: 0 is fixnv and 1 is
// runtimenv. The parts build on each other, as the failed fixnv commit has to stay pending until
// the last commit writes it.
TEST_F(NvImageTest, CommitRollbackAndPendingFlush) {
  const std::string fix = pattern(nvtest::kFixnvSize, 1);
  const std::string run = pattern(nvtest::kRunnvSize, 2);
  put("fixnv1", image_file(fix));
  put("fixnv2", image_file(fix));
  put("runtimenv1", image_file(run));
  put("runtimenv2", image_file(run));
  nv_init_ram_images();
  const std::string sector(512, 'A');
  const auto* bytes = reinterpret_cast<const uint8_t*>(sector.data());

  // Roll back: the working image returns to the committed one.
  nv_mark_dirty(0, 2, 1);
  // Byte offset 1024 is sector 2, the one just marked, and bit 2 gives the 0x4 expected next.
  // Offset and marked sector are passed separately, so they have to be kept in agreement.
  nv_copy_data(0, 1024, 512, bytes);
  EXPECT_EQ(g_nv_images[0].working_bitmap[0], 0x4u);
  nv_rollback(0);
  const std::vector<uint8_t>& working = g_nv_images[0].working;
  EXPECT_EQ(std::string(working.begin(), working.begin() + fix.size()), fix);
  EXPECT_EQ(g_nv_images[0].working_bitmap[0], 0u);

  // A commit whose copies both fail reports failure and keeps the change pending.
  nv_mark_dirty(0, 2, 1);
  nv_copy_data(0, 1024, 512, bytes);
  // With no budget the first write fails. The change must then sit in writing_bitmap, with
  // committed_bitmap already clear, for a later commit to pick up.
  g_write_budget = 0;
  g_nv_flash_write = budget_write;
  EXPECT_EQ(nv_commit(0), 0);
  g_nv_flash_write = whole_write;
  EXPECT_EQ(g_nv_images[0].writing_bitmap[0], 0x4u);
  EXPECT_EQ(g_nv_images[0].committed_bitmap[0], 0u);

  // A commit of another image succeeds on its own while the pending one still cannot be written.
  for (const char* name : {"fixnv1", "fixnv2"}) {
    // Directories in place of the files make both fixnv copies fail to open even with the real
    // write. Without them the runtimenv commit below would flush the pending fixnv change as well.
    unlink(copy_path(root, name).c_str());
    mkdir(copy_path(root, name).c_str(), 0700);
  }
  const std::string other(512, 'B');
  nv_mark_dirty(1, 14, 1);
  nv_copy_data(1, 14 * 512, 512, reinterpret_cast<const uint8_t*>(other.data()));
  // The result speaks for the image being committed: 1 for runtimenv, although fixnv still has its
  // bit pending.
  EXPECT_EQ(nv_commit(1), 1);
  EXPECT_EQ(g_nv_images[0].writing_bitmap[0], 0x4u);
  EXPECT_EQ(g_nv_images[1].writing_bitmap[0], 0u);
  for (const char* name : {"fixnv1", "fixnv2"}) rmdir(copy_path(root, name).c_str());

  // The next commit (of another image) writes the pending one too.
  std::string expected_fix = fix;
  // Neither fixnv file exists at this point, so a match with this whole image shows that the
  // commit writes the full image and not just the dirty sector.
  expected_fix.replace(1024, 512, sector);
  // Sector 15 joins sector 14 from the previous commit: 0x4000 + 0x8000 = 0xC000, the working
  // bitmap checked at the end.
  nv_mark_dirty(1, 15, 1);
  nv_copy_data(1, 15 * 512, 512, bytes);
  EXPECT_EQ(nv_commit(1), 1);
  std::string expected_run = run;
  expected_run.replace(14 * 512, 512, other);
  expected_run.replace(15 * 512, 512, sector);
  for (const char* name : {"fixnv1", "fixnv2"}) {
    const auto data = nvtest::image_data(htest::read_file(copy_path(root, name)));
    EXPECT_TRUE(data == expected_fix) << name;
  }
  for (const char* name : {"runtimenv1", "runtimenv2"}) {
    const auto data = nvtest::image_data(htest::read_file(copy_path(root, name)));
    EXPECT_TRUE(data == expected_run) << name;
  }
  EXPECT_EQ(g_nv_images[0].writing_bitmap[0], 0u);
  EXPECT_EQ(g_nv_images[1].writing_bitmap[0], 0u);
  // The working bitmap keeps its bits after a commit.
  EXPECT_EQ(g_nv_images[1].working_bitmap[0], 0xC000u);
}

// Power is cut at every interesting byte of a commit (nothing more reaches the medium). On
// restart each image loads as the old or the new one, never a mix, whichever copy is read
// first; and when the commit reported success, the new one.
TEST_F(NvImageTest, PowerLossDuringCommitLoadsOldOrNew) {
  const std::string old_image = pattern(nvtest::kFixnvSize, 1);
  std::string new_image = old_image;
  // Sectors 1 and 2 (bytes 512 to 1535) change, so an image with only part of the change matches
  // neither version.
  new_image.replace(512, 1024, std::string(1024, 'N'));
  const size_t whole = old_image.size() + 512;
  // One copy takes 4096 + 512 = 4608 bytes. A cut at 4607 lacks the backup's last byte, 4608
  // completes the backup and leaves nothing for the origin, 5120 ends after the origin's header,
  // and 9216 is just enough for both.
  std::vector<size_t> cuts = {0, 1, 16, 511, 512, 513, 1500, whole - 1, whole, whole + 1,
                              whole + 512, 2 * whole - 1, 2 * whole, SIZE_MAX};
  for (size_t at = 0; at < 2 * whole; at += 397) cuts.push_back(at);
  for (const size_t cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    // The previous cut may have left torn files, so both pairs are rewritten and the RAM images
    // loaded again before the next change.
    put("fixnv1", image_file(old_image));
    put("fixnv2", image_file(old_image));
    put("runtimenv1", image_file(pattern(nvtest::kRunnvSize, 2)));
    put("runtimenv2", image_file(pattern(nvtest::kRunnvSize, 2)));
    nv_init_ram_images();
    nv_mark_dirty(0, 1, 2);
    nv_copy_data(0, 512, 1024, reinterpret_cast<const uint8_t*>(new_image.data() + 512));
    g_write_budget = cut;
    g_nv_flash_write = budget_write;
    const int committed = nv_commit(0);
    g_nv_flash_write = whole_write;
    // Both orders are read because the copies can differ after a cut: a torn backup must be passed
    // over for the old origin, and a torn origin for the new backup.
    for (const bool origin_first : {true, false}) {
      std::vector<uint8_t> buffer(nvtest::kFixnvSize + 4);
      choose_first(origin_first);
      ASSERT_EQ(ramDisk_Read(1, buffer.data(), 0), 1);
      const std::string loaded(buffer.begin(), buffer.begin() + nvtest::kFixnvSize);
      EXPECT_TRUE(loaded == old_image || loaded == new_image);
      if (committed) {
        EXPECT_EQ(loaded, new_image);
      }
    }
  }
}

}  // namespace
