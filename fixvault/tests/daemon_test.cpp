// The daemon as a process against the modem simulator on its NV channel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/lingering_socket.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "nv_config.h"
#include "nv_image.h"
#include "nv_support.h"

namespace {

using namespace std::chrono_literals;
using nvtest::body;
using nvtest::copy_path;
using nvtest::head;
using nvtest::image_file;
using nvtest::packet;
using nvtest::pattern;
using nvtest::Reply;
using nvtest::tail;

// Gives each test four good flash copies and starts the real program against a simulated peer.
// Tests see the daemon only from outside: through replies, its log file and the files on the
// simulated flash.
class NvDaemonTest : public htest::HandsetTest {
 protected:
  // Loops over several cases call this again by hand, to undo what the previous case wrote to the
  // copies.
  void SetUp() override {
    nvtest::configure(root);
    for (const char* name : {"fixnv1", "fixnv2"}) {
      htest::write_file(copy_path(root, name), image_file(fix_image));
    }
    for (const char* name : {"runtimenv1", "runtimenv2"}) {
      htest::write_file(copy_path(root, name), image_file(run_image));
    }
  }

  // The peer is created before the daemon, so that the channel is there when the daemon opens it.
  // A failed ASSERT_TRUE leaves only this helper, not the calling test.
  void start(int type = SOCK_SEQPACKET) {
    peer = std::make_unique<htest::SocketPeer>(nvtest::channel_path(root), type);
    daemon = std::make_unique<htest::ChildProcess>(FIXVAULT_PROGRAM, std::vector<std::string>{});
    ASSERT_TRUE(peer->accept());
  }

  std::vector<htest::LogRecord> log() const { return htest::read_log_file(root.log_path()); }
  bool logged(const std::string& text) const { return htest::has_record(log(), 3, "NVITEM", text); }
  // Yields no value when the file is not a sound image, which same_image reports as a failure of
  // its own.
  std::optional<std::string> copy(const std::string& name) const {
    return nvtest::image_data(htest::read_file(copy_path(root, name)));
  }

  // The two images come from different seeds, so data that ended up in the wrong partition would
  // show.
  const std::string fix_image = pattern(nvtest::kFixnvSize, 1);
  const std::string run_image = pattern(nvtest::kRunnvSize, 2);
  std::unique_ptr<htest::SocketPeer> peer;
  std::unique_ptr<htest::ChildProcess> daemon;
};

// Compares images without printing megabytes when they differ.
testing::AssertionResult same_image(const std::optional<std::string>& got,
                                    const std::string& want) {
  if (!got) return testing::AssertionFailure() << "no sound image";
  if (got->size() != want.size()) {
    return testing::AssertionFailure() << "size " << got->size() << " instead of " << want.size();
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if ((*got)[i] != want[i]) return testing::AssertionFailure() << "differs at byte " << i;
  }
  return testing::AssertionSuccess();
}

// start counts sectors and data may span several: start 3 with 1024 bytes replaces bytes 1536 to
// 2559.
std::string with_sectors(std::string image, uint32_t start, const std::string& data) {
  image.replace(start * 512, data.size(), data);
  return image;
}

// One conversation with the daemon and all that must follow from it. Packets that get no reply are
// covered too, because replies must match exactly and not merely contain the expected ones.
struct Scenario {
  const char* name;
  std::vector<std::string> packets;
  std::vector<Reply> replies;       // every reply before the probe's, in order
  std::vector<std::string> log;     // lines that must be logged
  int fixnv_change_sector = -1;     // where the committed data went (-1: fixnv unchanged)
  std::string fixnv_change = {};
};

// Each row runs against a fresh daemon. In the builders, packet takes group, sub number and
// payload; head takes sequence and partition; body takes sequence, first sector and sector count;
// tail takes a sequence.
TEST_F(NvDaemonTest, ScenarioTable) {
  const std::string d2(1024, 'D');
  const std::string one(512, 'E');
  // Splits two sectors of data unevenly, so that the first packet ends in the middle of the data
  // and the second completes them.
  const std::string d984 = d2.substr(0, 984), d40 = d2.substr(984);
  std::string oversized = packet(5, 0, std::string(1024, 'x'));
  // The size field at offset 16 now claims 1025 bytes while 1024 follow.
  oversized.replace(16, 4, base::le32_bytes(1025));
  // A packet that ends inside a record or its data is answered with 1 to ask for more, one that
  // completes the data exactly gets no reply, and a tail is answered with the result of the
  // commit. Sequence numbers must rise by one from head to body to tail. The body at sector 7 with
  // count 2 runs past the 8 sectors of fixnv, and the one at 0xFFFFFFFF would wrap to a small end
  // in 32 bits. When a new group arrives, the unfinished data of the old one must not reach flash.
  const Scenario rows[] = {
      {"19-byte read", {packet(5, 0, "").substr(0, 19)}, {},
       {": fail PACKET_HEAD", ": packetState skip"}},
      {"bad magic", {nvtest::packet_with(0x11111111, 5, 0, 0, "")}, {}, {": fail _MAGICNUM"}},
      {"size beyond the bytes read", {oversized}, {}, {": fail SIZE"}},
      {"size 0 is accepted", {packet(5, 0, "")}, {},
       {": _getPacket start read 20 size 0 grp 5 sub 0"}},
      {"group -1 right after opening", {packet(0xFFFFFFFF, 0, "")}, {}, {": fail GROUP -1 0 -1 0"}},
      {"first packet of a group must be sub 0", {packet(6, 3, "")}, {}, {": fail SUB -1 0 6 3"}},
      {"request in three packets",
       {packet(9, 0, head(40, 1) + body(41, 3, 2) + d984), packet(9, 1, d40),
        packet(9, 2, tail(42))},
       {{9, 0, 1}, {9, 2, 1}},
       {": _getPacket continue read 60 size 40 grp 9 sub 1", ": sync _syncGetTail success",
        ": release wake lock", ": partId1:image write finished 1!"},
       3, d2},
      {"payload ending at a data boundary gets no reply",
       {packet(9, 0, head(1, 1) + body(2, 0, 1) + one), packet(9, 1, tail(3))},
       {{9, 1, 1}},
       {},
       0, one},
      {"second body and tail in the next packet",
       {packet(9, 0, head(1, 1) + body(2, 0, 1) + one),
        packet(9, 1, body(3, 7, 1) + one + tail(4))},
       {{9, 1, 1}},
       {},
       0, one + std::string(fix_image.substr(512, 6 * 512)) + one},
      {"partial record at the end of a payload is dropped",
       {packet(9, 0, head(1, 1) + "abc"), packet(9, 1, body(2, 1, 1) + one + tail(3))},
       {{9, 0, 1}, {9, 1, 1}},
       {},
       1, one},
      {"body with the head's sequence",
       {packet(9, 0, head(5, 1) + body(5, 0, 1) + one)},
       {{9, 0, 0}},
       {": _syncGetBody fail"}},
      {"tail with a wrong sequence rolls back",
       {packet(9, 0, head(5, 1) + body(6, 0, 1) + one + tail(9))},
       {{9, 0, 0}},
       {": _syncGetBody fail"}},
      {"head naming partition 3", {packet(9, 0, head(1, 3))}, {{9, 0, 0}}, {": _syncGetHead fail"}},
      {"request starting with a body", {packet(9, 0, body(1, 0, 1))}, {{9, 0, 0}},
       {": _syncGetHead fail"}},
      {"body beyond the image", {packet(9, 0, head(1, 1) + body(2, 7, 2))}, {{9, 0, 0}},
       {": _syncGetBody fail"}},
      {"body whose end overflows", {packet(9, 0, head(1, 1) + body(2, 0xFFFFFFFF, 2))}, {{9, 0, 0}},
       {": _syncGetBody fail"}},
      {"new group while a request is open",
       {packet(9, 0, head(1, 1) + body(2, 0, 1) + one.substr(0, 100)),
        packet(10, 0, head(7, 1) + body(8, 5, 1) + one + tail(9))},
       {{9, 0, 1}, {10, 0, 1}},
       {": packetState no req tail"},
       5, one},
      {"next packet with no request open",
       {packet(9, 0, head(1, 1) + tail(2)), packet(9, 1, "")},
       {{9, 0, 1}, {9, 1, 0}},
       {": packetState no req head"}},
      {"refused packet leaves the request open",
       {packet(9, 0, head(1, 1) + body(2, 4, 1) + one.substr(0, 12)), packet(9, 5, ""),
        packet(9, 1, one.substr(12) + tail(3))},
       {{9, 0, 1}, {9, 1, 1}},
       {": fail GROUP 9 0 9 5"},
       4, one},
  };
  for (const Scenario& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the images, since an earlier row may have committed a change.
    SetUp();
    start();
    for (const std::string& p : row.packets) peer->send(p);
    // The probe is a last exchange that is known to be answered. What arrives before it is the
    // complete list of replies, so silence is proved without waiting for a timeout.
    EXPECT_EQ(nvtest::replies_until_probe(*peer), row.replies);
    for (const auto& line : row.log) EXPECT_TRUE(logged(line)) << line;
    // A negative sector stands for no change: a refused or unfinished request must leave fixnv as
    // it was, byte for byte.
    const std::string expected =
        row.fixnv_change_sector < 0
            ? fix_image
            : with_sectors(fix_image, row.fixnv_change_sector, row.fixnv_change);
    EXPECT_TRUE(same_image(copy("fixnv1"), expected));
    // Both copies are compared, because the daemon would still start with only one of them right.
    EXPECT_TRUE(same_image(copy("fixnv2"), expected));
    EXPECT_TRUE(same_image(copy("runtimenv1"), run_image));
    daemon.reset();
    peer.reset();
    // Lines of this row must not satisfy the log checks of the next.
    unlink(root.log_path().c_str());
  }
}

// Covers the runtimenv path and the lock around a request. The simulated /sys/power files keep the
// last text written, so both holding the name shows that the lock was taken and released.
TEST_F(NvDaemonTest, CommitWritesOnlyTheChangedImageAndCyclesTheWakeLock) {
  start();
  const std::string data(512, 'R');
  // Sector 15 is the last of the 16 in runtimenv, so this also tests the upper edge that the body
  // check must still accept.
  peer->send(packet(1, 0, head(0, 2) + body(1, 15, 1) + data + tail(2)));
  ASSERT_EQ(nvtest::reply(*peer), (Reply{1, 0, 1}));
  EXPECT_TRUE(same_image(copy("runtimenv1"), with_sectors(run_image, 15, data)));
  EXPECT_TRUE(same_image(copy("runtimenv2"), with_sectors(run_image, 15, data)));
  // fixnv had no changes, so the flush must skip it.
  EXPECT_FALSE(logged(": partId1:image write finished 1!"));
  EXPECT_TRUE(logged(": get wake_lock 1"));
  EXPECT_EQ(root.read_file("/sys/power/wake_lock"), "nvitem_work\n");
  EXPECT_EQ(root.read_file("/sys/power/wake_unlock"), "nvitem_work\n");
  // A request spread over packets keeps the lock: the second read does not take it again.
  unlink(root.log_path().c_str());
  peer->send(packet(2, 0, head(0, 2) + body(1, 0, 1) + data.substr(0, 100)));
  ASSERT_EQ(nvtest::reply(*peer), (Reply{2, 0, 1}));
  // 100 bytes came before and 412 follow, which makes the one sector announced by the body.
  peer->send(packet(2, 1, data.substr(100, 412) + tail(2)));
  ASSERT_EQ(nvtest::reply(*peer), (Reply{2, 1, 1}));
  const auto records = log();
  // The log was emptied before this request, so the counts cover its two packets: the first takes
  // the lock, the second finds it held, and only the tail releases it.
  EXPECT_EQ(htest::count_text(records, "NVITEM", ": get wake_lock 1"), 1u);
  EXPECT_EQ(htest::count_text(records, "NVITEM", ": get wake_lock 0"), 1u);
  EXPECT_EQ(htest::count_text(records, "NVITEM", ": release wake lock"), 1u);
}

TEST_F(NvDaemonTest, ADescriptorPassedBesideARequestIsLetGoWithoutWaiting) {
  // The peer passes a socket that lingers for 30 s; the daemon's one thread must not wait for
  // it: the request is served as without it, and the next one too, each within seconds.
  const std::string data(512, 'P');
  // Both socket types are tried, because descriptors can arrive beside the data on either.
  for (const int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    SCOPED_TRACE(type);
    SetUp();
    start(type);
    // Closing the last descriptor of such a socket can block for the linger time. At 30 s that is
    // well beyond the 10 s allowed for each reply, so a daemon that waited would fail here.
    htest::LingeringSocket lingering = htest::make_lingering_socket(30s);
    const std::string request = packet(4, 0, head(0, 1) + body(1, 6, 1) + data + tail(2));
    const int passed = lingering.socket.get();
    ASSERT_TRUE(
        htest::send_with_fds(peer->connection(), request.data(), request.size(), &passed, 1));
    lingering.socket.reset();  // the daemon's copy is now the last
    EXPECT_EQ(nvtest::reply(*peer, 10s), (Reply{4, 0, 1}));
    // A second request shows that the delay was not merely moved to after the first reply.
    peer->send(packet(5, 0, head(0, 2) + body(1, 3, 1) + data + tail(2)));
    EXPECT_EQ(nvtest::reply(*peer, 10s), (Reply{5, 0, 1}));
    // The other end sees the close only if the daemon really let go of its descriptor instead of
    // keeping it open.
    EXPECT_TRUE(htest::peer_closed(lingering, 10s));
    EXPECT_TRUE(same_image(copy("fixnv1"), with_sectors(fix_image, 6, data)));
    EXPECT_TRUE(same_image(copy("runtimenv2"), with_sectors(run_image, 3, data)));
    daemon.reset();
    peer.reset();
    unlink(root.log_path().c_str());
  }
}

// Losing the peer must not end the daemon: it closes the channel, opens it again and serves
// requests from the images it still holds in RAM.
TEST_F(NvDaemonTest, ReopensTheChannelWhenThePeerHangsUp) {
  start();
  peer->hang_up();
  ASSERT_TRUE(peer->accept());
  // The log is polled, since accept can return before the daemon has written its line.
  EXPECT_TRUE(htest::eventually(
      [&] { return htest::count_text(log(), "NVITEM", ": channel open") == 2; }));
  EXPECT_TRUE(logged(": channel close"));
  EXPECT_TRUE(logged(": packetState fail"));
  peer->send(packet(3, 0, head(0, 1) + body(1, 2, 1) + std::string(512, 'Z') + tail(2)));
  EXPECT_EQ(nvtest::reply(*peer), (Reply{3, 0, 1}));
  EXPECT_TRUE(same_image(copy("fixnv2"), with_sectors(fix_image, 2, std::string(512, 'Z'))));
}

// Start with no usable fixnv: the origin is missing and the backup fails its checksum. The daemon
// has to stay in its loading loop and pick up a good copy as soon as one appears, without a
// restart.
TEST_F(NvDaemonTest, WaitsForAReadableFixnvBeforeServing) {
  unlink(copy_path(root, "fixnv1").c_str());
  htest::write_file(copy_path(root, "fixnv2"), image_file(fix_image, {}, 3));
  peer = std::make_unique<htest::SocketPeer>(nvtest::channel_path(root), SOCK_SEQPACKET);
  daemon = std::make_unique<htest::ChildProcess>(FIXVAULT_PROGRAM, std::vector<std::string>{});
  // A second ECC line for the same file proves that the daemon reads again after a failed round.
  ASSERT_TRUE(htest::eventually([&] {
    const std::string line = ": partId1:" + copy_path(root, "fixnv2") + " ECC error!";
    return htest::count_text(log(), "NVITEM", line) >= 2;
  }));
  // The channel is opened only after the images are loaded, so the modem cannot be served from a
  // damaged fixnv.
  EXPECT_FALSE(logged(": channel open"));
  // One good copy is enough: whichever is drawn first, the other serves as fallback.
  htest::write_file(copy_path(root, "fixnv1"), image_file(fix_image));
  ASSERT_TRUE(peer->accept());
  EXPECT_TRUE(htest::eventually([&] { return logged(": channel open"); }));
}

// Unlike fixnv, a missing runtimenv does not hold up the start. The image begins as all 0xFF, and
// the first commit creates the file.
TEST_F(NvDaemonTest, StartsWithEmptyRuntimenvWhenNoCopyExists) {
  unlink(copy_path(root, "runtimenv1").c_str());
  unlink(copy_path(root, "runtimenv2").c_str());
  start();
  peer->send(packet(1, 0, head(0, 2) + body(1, 0, 1) + std::string(512, 'Q') + tail(2)));
  ASSERT_EQ(nvtest::reply(*peer), (Reply{1, 0, 1}));
  // The rest of the written image must be 0xFF, which shows that the whole image goes out and not
  // just the changed sector.
  const std::string empty(nvtest::kRunnvSize, '\xFF');
  EXPECT_TRUE(same_image(copy("runtimenv1"), with_sectors(empty, 0, std::string(512, 'Q'))));
}

// Follows a failed commit to its recovery. The change stays in RAM with its bits pending, and a
// later commit must carry it to flash together with its own.
TEST_F(NvDaemonTest, FailedFlashWriteIsReportedToTheModem) {
  start();
  // Both copies of fixnv become directories: neither can be written.
  for (const char* name : {"fixnv1", "fixnv2"}) {
    unlink(copy_path(root, name).c_str());
    // Opening a directory for writing fails for every user, even root, which file permissions
    // would not guarantee.
    mkdir(copy_path(root, name).c_str(), 0700);
  }
  peer->send(packet(1, 0, head(0, 1) + body(1, 0, 1) + std::string(512, 'F') + tail(2)));
  // Result 0 tells the modem that its data did not reach flash.
  EXPECT_EQ(nvtest::reply(*peer), (Reply{1, 0, 0}));
  // Once the medium is back, the next commit writes the pending change as well.
  for (const char* name : {"fixnv1", "fixnv2"}) rmdir(copy_path(root, name).c_str());
  peer->send(packet(2, 0, head(0, 1) + body(1, 7, 1) + std::string(512, 'G') + tail(2)));
  EXPECT_EQ(nvtest::reply(*peer), (Reply{2, 0, 1}));
  // Sector 0 holds the data of the refused commit and sector 7 those of the second one.
  const std::string both = with_sectors(fix_image, 0, std::string(512, 'F'));
  EXPECT_TRUE(same_image(copy("fixnv1"), with_sectors(both, 7, std::string(512, 'G'))));
}

// An empty property name means that the good configuration stays as it is.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::pair<std::string, std::string> property;
  std::string line;
};

// These refusals end with status 0, so only the log line tells them from a normal end.
TEST_F(NvDaemonTest, EndsWithStatusZeroOnArgumentsOrBadConfiguration) {
  const ExitCase cases[] = {
      {"any argument", {"-h"}, {}, ": Usage: fixvault"},
      {"no modem type", {}, {"ro.radio.modemtype", ""},
       ": init args failed,check the system.prop file"},
      {"size not whole sectors", {}, {"ro.modem.w.runnv_size", "1ff"},
       ": init args failed,check the system.prop file"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.property.first.empty()) root.set_property(c.property.first, c.property.second);
    // The time limit matters: a daemon that accepted the case would serve its channel for ever.
    const htest::ProcessResult r = htest::run_program(FIXVAULT_PROGRAM, c.args, {}, 10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(logged(c.line));
  }
}

TEST(NvProgram, ExportsTheWakeLockFlag) {
  // The -D option lists the dynamic table, which is where other modules would look the symbol up.
  const htest::ProcessResult r =
      htest::run_program("/usr/bin/nm", {"-D", "--defined-only", FIXVAULT_PROGRAM});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An initialised one-byte data object in the dynamic symbol table.
  EXPECT_NE(r.out.find(" D release_wake_lock\n"), std::string::npos) << r.out;
}

// The daemon is killed at many moments of committing a 1 MB image; whatever it left on flash
// loads as the old image or the new one, and a reply of success means the new one.
TEST_F(NvDaemonTest, KilledDuringCommitLeavesOldOrNewImage) {
  // 1 MB makes the two writes long enough for a kill to fall inside them. One copy must survive
  // each time, because the backup is synced before the origin is truncated.
  const uint32_t size = 0x100000;
  nvtest::configure(root, nvtest::kFixnvSize, size);
  const std::string old_image = pattern(size, 3);
  const std::string chunk(1000, 'K');
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* name : {"runtimenv1", "runtimenv2"}) {
      // Every round starts with both copies old, so the state after the kill comes from this round
      // alone.
      htest::write_file(copy_path(root, name), image_file(old_image));
    }
    start();
    // One sector changes; the data crosses two packets.
    peer->send(packet(1, 0, head(0, 2) + body(1, 100, 1) + chunk.substr(0, 500)));
    ASSERT_EQ(nvtest::reply(*peer), (Reply{1, 0, 1}));
    // 12 bytes complete the 500 sent before to one sector, and the tail starts the commit.
    peer->send(packet(1, 1, chunk.substr(0, 12) + tail(2)));
    // The pause grows with the square of the round: 0, 1.5, 6, 13.5, 24 and 37.5 ms. Early rounds
    // tend to hit the start of the commit and late ones its end.
    std::this_thread::sleep_for(std::chrono::microseconds(round * round * 1500));
    daemon->send_signal(SIGKILL);
    // A reply sent before the kill can still be waiting in the socket; none within 200 ms means
    // the outcome is open.
    const auto reply = nvtest::reply(*peer, 200ms);
    daemon.reset();
    peer.reset();
    const std::string new_image =
        with_sectors(old_image, 100, chunk.substr(0, 500) + chunk.substr(0, 12));
    // The test process loads the same configuration itself, so that it can call ramDisk_Read on
    // the files the daemon left.
    ASSERT_EQ(nv_read_config(), 1);
    nv_init_partition_table();
    // The seed fixes which copy ramDisk_Read tries first. These four consecutive values choose
    // each copy twice, so both get their turn whatever state they are in.
    for (const long seed : {1, 2, 3, 4}) {
      srand48(seed);
      std::vector<uint8_t> buffer(size + 4);
      ASSERT_EQ(ramDisk_Read(2, buffer.data(), size), 1);
      const std::string loaded(buffer.begin(), buffer.begin() + size);
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes. A mixture of old and
      // new data would match neither image.
      EXPECT_TRUE(loaded == old_image || loaded == new_image);
      // Without a reply either image is allowed, but once success was reported the old one must
      // not come back from either copy.
      if (reply && reply->result == 1) {
        EXPECT_EQ(loaded, new_image);
      }
    }
  }
}

}  // namespace
