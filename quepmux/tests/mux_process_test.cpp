// The multiplexer as a process between a simulated modem on the pipe socket and IMS processes
// on the real FIFOs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "quep_peer.h"

namespace {

using namespace queptest;

const char* const kNames[] = {"videoCmdEvt", "videoStream", "voiceStream", "isiRpc",
                              "isiEvtRpc",   "sip",         "isip",        "csmEvt"};

class MuxProcessTest : public htest::HandsetTest {
 protected:
  void start(int socket_type = SOCK_STREAM) {
    root.make_dir("/data/local/dexo");
    root.make_dir("/dev");
    modem = std::make_unique<htest::SocketPeer>(root.path("/dev/spipe_lte9"), socket_type);
    mux = std::make_unique<htest::ChildProcess>(QUEPMUX_PROGRAM, std::vector<std::string>{});
    ASSERT_TRUE(modem->accept());
    const auto hello = modem->read_exact(kRecordSize);
    ASSERT_TRUE(hello);
    EXPECT_EQ(record_target(*hello), 9u);
    EXPECT_EQ(record_length(*hello), 0u);
  }
  // The peer announces itself; the multiplexer answers with a ready record of target 8.
  void make_ready() {
    modem->send(record(8, 0));
    const auto answer = modem->read_exact(kRecordSize);
    ASSERT_TRUE(answer);
    ASSERT_EQ(record_target(*answer), 8u);
    ASSERT_EQ(*answer, std::string(3656, '\0') + std::string("\x08\0\0\0\0\0\0\0", 8));
  }
  std::string fifo(const std::string& name) const {
    return root.path("/data/local/dexo/quep-" + name);
  }
  bool all_fifos(bool present) const {
    for (const char* name : kNames) {
      for (const char* side : {"-r", "-w"}) {
        if (root.exists("/data/local/dexo/quep-" + std::string(name) + side) != present)
          return false;
      }
    }
    return true;
  }
  std::vector<htest::LogRecord> log() const { return htest::read_log_file(root.log_path()); }
  size_t logged(const std::string& text) const { return htest::count_text(log(), "ORW", text); }

  std::unique_ptr<htest::SocketPeer> modem;
  std::unique_ptr<htest::ChildProcess> mux;
};

TEST_F(MuxProcessTest, ReadyHandshakeCreatesTheFifosOnce) {
  start();
  EXPECT_TRUE(all_fifos(false));
  make_ready();
  EXPECT_TRUE(all_fifos(true));
  struct stat st {};
  ASSERT_EQ(stat(fifo("sip-w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(logged("QUEM is ready now."), 1u);
  make_ready();
  EXPECT_EQ(logged("QUEM is already ready."), 1u);
  // Target 9 is never answered: the next thing on the pipe is the answer to the next target 8.
  modem->send(record(9, 0));
  make_ready();
  EXPECT_EQ(logged("QUEM is already ready with echo."), 1u);
  EXPECT_EQ(logged("QUEM is already ready."), 2u);
}

TEST_F(MuxProcessTest, RecordsFromTheModemReachTheirFifos) {
  start();
  make_ready();
  const int voice = open_fifo(fifo("voiceStream-r"), O_RDONLY | O_NONBLOCK);
  const int video = open_fifo(fifo("videoCmdEvt-r"), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(voice, 0);
  ASSERT_GE(video, 0);
  const std::string voice_record = record(2, 100, 5, 7);
  modem->send(voice_record);
  modem->send(record(12, 50));
  const std::string video_record = record(0, 20, 77, 9);
  modem->send(video_record);
  EXPECT_EQ(read_fd(video, 20), video_record.substr(0, 20));
  EXPECT_EQ(read_fd(voice, 100), voice_record.substr(0, 100));
  char extra;
  EXPECT_EQ(read(voice, &extra, 1), -1);  // exactly the first 100 payload bytes
  // The type of a target-0 record is logged after its data went into the FIFO.
  EXPECT_TRUE(htest::eventually([&] {
    return logged("_QUEP_muxReadDeviceTask: receive QUEM_VIDEO_CMDEVT_TARGET, type 77") == 1;
  }));
  EXPECT_EQ(logged("_QUEP_mux unknown target:12"), 2u);
  close(voice);
  close(video);
}

TEST_F(MuxProcessTest, PeerClosingRemovesTheFifosAndTheDeviceIsReopened) {
  start();
  make_ready();
  modem->hang_up();
  ASSERT_TRUE(htest::eventually([&] { return all_fifos(false); }));
  EXPECT_TRUE(htest::eventually(
      [&] { return logged("_QUEP_muxReadDeviceTask: QUEM connection is lost.") == 1; }));
  EXPECT_TRUE(htest::eventually(
      [&] { return logged("_QUEP_muxReadDeviceTask: QUEM read fail, retry later.") >= 1; }));
  ASSERT_TRUE(modem->accept());
  make_ready();
  EXPECT_TRUE(all_fifos(true));
  EXPECT_EQ(logged("QUEM is ready now."), 2u);
  // The write task of the first connection serves the second.
  const int sip = open_fifo(fifo("sip-w"), O_WRONLY);
  const std::string r = record(5, 3652, 1, 3);
  ASSERT_TRUE(write_fd(sip, r));
  EXPECT_EQ(modem->read_exact(kRecordSize), r);
  close(sip);
}

// An IMS process that opened its "-r" FIFO and never reads holds up only its own channel: the
// records that do not fit are dropped and logged, the other channels flow and the modem pipe is
// still read, so its hang-up is noticed.
TEST_F(MuxProcessTest, AReaderThatNeverReadsHoldsUpOnlyItsOwnChannel) {
  start();
  make_ready();
  const int stalled = open_fifo(fifo("voiceStream-r"), O_RDONLY | O_NONBLOCK);
  const int sip = open_fifo(fifo("sip-r"), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(sip, 0);
  // Far more than a FIFO holds.
  for (int i = 0; i < 40; ++i) modem->send(record(2, 3652, 0, static_cast<uint8_t>(i)));
  const std::string sip_record = record(5, 3652, 0, 77);
  modem->send(sip_record);
  EXPECT_EQ(read_fd(sip, 3652), sip_record.substr(0, 3652));
  EXPECT_TRUE(htest::eventually([&] {
    return logged("_QUEP_muxWriteDataToFifo: voiceStream fifo full, 1 records dropped so far.") ==
           1;
  }));
  // What the stalled FIFO took is whole and in order.
  EXPECT_EQ(read_fd(stalled, 3652), record(2, 3652, 0, 0).substr(0, 3652));
  EXPECT_EQ(read_fd(stalled, 3652), record(2, 3652, 0, 1).substr(0, 3652));
  modem->hang_up();
  EXPECT_TRUE(htest::eventually([&] { return all_fifos(false); }));
  close(stalled);
  close(sip);
}

// Device writes seen one by one on a sequenced-packet pipe.
TEST_F(MuxProcessTest, EachFifoReadIsOneWholeDeviceWrite) {
  start(SOCK_SEQPACKET);
  make_ready();
  const int sip = open_fifo(fifo("sip-w"), O_WRONLY);
  ASSERT_GE(sip, 0);
  const std::string whole = record(5, 3652, 2, 4);
  ASSERT_TRUE(write_fd(sip, whole));
  EXPECT_EQ(modem->read_message(), whole);
  ASSERT_TRUE(write_fd(sip, std::string(100, 'h')));
  EXPECT_EQ(modem->read_message(), std::string(100, 'h'));
  ASSERT_TRUE(write_fd(sip, whole));
  EXPECT_EQ(modem->read_message(), whole);  // not limited by the 100 bytes before
  close(sip);
}

TEST_F(MuxProcessTest, BothDirectionsUnderLoadKeepRecordsWhole) {
  // Taken before the ready record, whose count of 0 dumps the statistics first.
  const auto started = std::chrono::steady_clock::now();
  start(SOCK_SEQPACKET);
  make_ready();
  constexpr int kRecords = 300;
  const int isip = open_fifo(fifo("isip-w"), O_WRONLY);
  const int stream = open_fifo(fifo("videoStream-r"), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(isip, 0);
  ASSERT_GE(stream, 0);
  std::thread ims_writer([&] {
    for (int i = 0; i < kRecords; ++i) write_fd(isip, record(6, 3652, i, static_cast<uint8_t>(i)));
  });
  // The IMS reader keeps up: the modem side stays at most 8 records (well under what the FIFO
  // holds) ahead of it, since a record that a full FIFO cannot take would be dropped.
  std::atomic<int> read_from_fifo{0};
  std::thread modem_writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      while (i - read_from_fifo.load() >= 8) std::this_thread::sleep_for(1ms);
      modem->send(record(1, 1000 + i, i, static_cast<uint8_t>(i)));
    }
  });
  std::thread ims_reader([&] {
    for (int i = 0; i < kRecords; ++i) {
      const std::string r = record(1, 1000 + i, i, static_cast<uint8_t>(i));
      EXPECT_EQ(read_fd(stream, 1000 + i), r.substr(0, 1000 + i)) << i;
      read_from_fifo = i + 1;
    }
  });
  int received = 0;
  for (; received < kRecords; ++received) {
    const auto message = modem->read_message();
    if (!message) break;
    EXPECT_EQ(*message, record(6, 3652, received, static_cast<uint8_t>(received))) << received;
  }
  EXPECT_EQ(received, kRecords);
  ims_writer.join();
  ims_reader.join();
  modem_writer.join();
  close(isip);
  close(stream);
  // The first counted record dumps the statistics; later ones at most once every 4 seconds
  // of the clock's whole seconds, so each comes more than 3 seconds after the one before.
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  std::ifstream file(root.log_path());
  std::string line;
  int dumps = 0;
  while (std::getline(file, line)) dumps += line == "[statistics dump]";
  EXPECT_GE(dumps, 1);
  EXPECT_LE(dumps, 1 + elapsed_ms / 3000);
}

// The read task asks for the real-time FIFO policy at priority 99; where the host refuses it,
// the warning is logged and the task still runs.
TEST_F(MuxProcessTest, ReadTaskRunsUnderTheRealTimePolicy) {
  start();
  make_ready();
  const auto records = log();
  std::string tid;
  bool granted = false;
  for (const auto& r : records) {
    for (const auto& [prefix, ok] :
         {std::pair{std::string("Task quep_mux_read_task("), true},
          std::pair{std::string("Warning! task priority not set for task quep_mux_read_task("),
                    false}}) {
      if (r.text.rfind(prefix, 0) == 0) {
        tid = r.text.substr(prefix.size(), r.text.find(')') - prefix.size());
        granted = ok;
      }
    }
  }
  ASSERT_FALSE(tid.empty());
  if (!granted) GTEST_SKIP() << "this host refuses real-time scheduling; the warning was logged";
  std::ifstream stat("/proc/" + std::to_string(mux->pid()) + "/task/" + tid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::string fields = text.substr(text.rfind(')') + 2);
  std::istringstream in(fields);
  std::vector<std::string> values;
  for (std::string v; in >> v;) values.push_back(v);
  ASSERT_GT(values.size(), 39u);
  EXPECT_EQ(values[39 - 2], "99");  // rt_priority (field 40)
  EXPECT_EQ(values[40 - 2], "1");   // policy (field 41): SCHED_FIFO
}

TEST_F(MuxProcessTest, TerminationSignalsEndWithStatusZeroAndNoFifos) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    start();
    make_ready();
    mux->send_signal(sig);
    const htest::ProcessResult r = mux->wait(std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(all_fifos(false));
    mux.reset();
    modem.reset();
    unlink(root.path("/dev/spipe_lte9").c_str());
  }
}

}  // namespace
