// The multiplexer's modules in process, in a temporary handset root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "os/osal.h"
#include "quep_mux.h"
#include "quep_peer.h"

namespace {

using namespace queptest;

// Drives record handling, statistics, FIFO set-up and single write passes by direct calls, without
// starting the read or write task, so each step finishes before its result is checked. Tests feed
// in built records or a fake clock, then look at FIFO contents, channel counters and captured log
// lines. The FIFO table, ready flag, pauses and clock pointer are process-wide, so the fixture
// sets the pauses before each test and closes or restores the rest afterwards.
long g_fake_sec = 0;
int fake_now(OSAL_TimeVal* now) {
  now->sec = g_fake_sec;
  now->usec = 250;
  return 1;
}

// A clock whose microseconds the test sets.
int64_t g_fake_us = 0;
// Splits one microsecond count into the two clock fields: 1000999999 becomes 1000 s and 999999 us.
int fake_clock(OSAL_TimeVal* now) {
  now->sec = static_cast<long>(g_fake_us / 1000000);
  now->usec = static_cast<long>(g_fake_us % 1000000);
  return 1;
}

class MuxUnitTest : public htest::HandsetTest {
 protected:
  void SetUp() override {
    root.make_dir("/data/local/dexo");
    g_quep_retry_ms = 1;
    g_quep_idle_wait_ms = 10;
  }
  void TearDown() override {
    // Shutdown closes the FIFOs while the temporary root still exists; the flag and the clock are
    // globals that would otherwise leak into the next test.
    QUEP_shutdown();
    g_quep_peer_ready = false;
    g_quep_time_now = OSAL_timeNow;
  }
  std::string fifo(const std::string& name) const {
    return root.path("/data/local/dexo/quep-" + name);
  }
};

TEST_F(MuxUnitTest, StatisticsAtMostOnceEveryFourSeconds) {
  ASSERT_EQ(_QUEP_muxCreateFifos(), 1);
  g_quep_time_now = fake_now;
  g_quep_write_fifos[0].packets = 3;
  // Three whole records of 3664 bytes: a "-w" FIFO carries full records, while an "-r" FIFO
  // carries payload only.
  g_quep_write_fifos[0].bytes = 10992;
  g_quep_read_fifos[1].packets = 1;
  g_quep_read_fifos[1].bytes = 100;
  struct Step {
    long sec;
    bool dumps;
  };
  // The gap counts from the last dump, not the last attempt. After the dump at 1000, 1001 and 1003
  // are below 1004 and stay silent; 1004 dumps, and its repeat is below 1008.
  const Step steps[] = {{1000, true}, {1001, false}, {1003, false},
                        {1004, true}, {1004, false}, {1100, true}};
  for (const Step& step : steps) {
    g_fake_sec = step.sec;
    // A fresh capture for each step, so a silent step is seen as an empty log.
    htest::LogCapture log;
    _QUEP_muxDumpStatistics();
    const auto records = log.records();
    if (!step.dumps) {
      EXPECT_TRUE(records.empty()) << step.sec;
      continue;
    }
    char header[128];
    snprintf(header, sizeof header, "%36s \t pkt, \t sz, \t, time sec:%ld usec:250", "qname",
             step.sec);
    auto row = [&](const std::string& name, int packets, int bytes) {
      char text[256];
      snprintf(text, sizeof text, "%36s \t %d \t %d", fifo(name).c_str(), packets, bytes);
      return std::string(text);
    };
    // Only channels 0 and 1 are listed, the "-w" pair before the "-r" pair. The captured text
    // lacks the final newline, so the closing blank line arrives as an empty string.
    const std::vector<std::string> expected = {"\n[statistics dump]",
                                               header,
                                               row("videoCmdEvt-w", 3, 10992),
                                               row("videoStream-w", 0, 0),
                                               row("videoCmdEvt-r", 0, 0),
                                               row("videoStream-r", 1, 100),
                                               ""};
    ASSERT_EQ(records.size(), expected.size()) << step.sec;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(records[i].text, expected[i]);
      EXPECT_EQ(records[i].prio, 6);
      EXPECT_EQ(records[i].tag, "ORW");
    }
  }
}

TEST_F(MuxUnitTest, ChannelRecordsPassTheirPayloadOnly) {
  ASSERT_EQ(_QUEP_muxCreateFifos(), 1);
  struct Case {
    uint32_t target;
    uint32_t length;
    size_t expected;
  };
  // Lengths above the payload size are cut to 3652. The cut comes before the conversion to int,
  // where 0xFFFFFFFF would turn into -1.
  const Case cases[] = {
      {2, 100, 100}, {3, 0, 0}, {7, 3652, 3652}, {5, 5000, 3652}, {4, 0xFFFFFFFF, 3652}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int reader = open_fifo(g_quep_read_fifos[c.target].path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string r = record(c.target, c.length, 0, static_cast<uint8_t>(c.target));
    _QUEP_muxHandleRecord(reinterpret_cast<const uint8_t*>(r.data()));
    if (c.expected > 0) {
      EXPECT_EQ(read_fd(reader, c.expected, 1s), r.substr(0, c.expected));
    }
    char extra;
    // The multiplexer still holds its end open, so an empty FIFO gives -1 here; 0 would mean that
    // no writer is left.
    EXPECT_EQ(read(reader, &extra, 1), -1);  // nothing more
    close(reader);
  }
}

TEST_F(MuxUnitTest, FifosAreWorldReadableAndWritableAndRemovedAgain) {
  ASSERT_EQ(_QUEP_muxCreateFifos(), 1);
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    for (const char* side : {"-r", "-w"}) {
      const std::string path = fifo(std::string(g_quep_channel_names[target]) + side);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      // The mask takes in the special bits too, and an exact 0666 shows that the process umask
      // took nothing away.
      EXPECT_EQ(st.st_mode & 07777, 0666u) << path;
    }
  }
  EXPECT_EQ(std::string(g_quep_write_fifos[5].path), fifo("sip-w"));
  QUEP_shutdown();
  QUEP_shutdown();  // a second shutdown finds nothing open
  for (int target = 0; target < QUEP_CHANNELS; ++target) {
    EXPECT_FALSE(
        root.exists("/data/local/dexo/quep-" + std::string(g_quep_channel_names[target]) + "-r"));
    EXPECT_EQ(g_quep_read_fifos[target].file.fd, OSAL_FILE_NOT_OPEN);
  }
}

TEST_F(MuxUnitTest, FifoThatCannotBeCreatedShutsDown) {
  root.make_dir("/data/local/dexo/quep-isiRpc-r/blocked");  // a directory where a FIFO goes
  htest::LogCapture log;
  // Set-up fails before the write task is started, so no task outlives this test.
  EXPECT_EQ(_QUEP_muxInitWrite(), 0);
  EXPECT_TRUE(
      log.has(6, "ORW", "_QUEP_muxInitFifo:170 Open " + fifo("isiRpc-r") + " device FAIL."));
  EXPECT_TRUE(log.has(6, "ORW", "!!!FIFO create failed!!!"));
  // A failed set-up must not leave FIFOs of other channels behind.
  EXPECT_FALSE(root.exists("/data/local/dexo/quep-videoCmdEvt-r"));
}

// A reader that never reads: once its FIFO is full, the records of that channel are dropped and
// counted (logged at most once a second) instead of blocking the modem reader; other channels
// still take theirs, and the channel takes records again once its reader drains the FIFO.
TEST_F(MuxUnitTest, FullFifoDropsRecordsOfItsChannelOnly) {
  ASSERT_EQ(_QUEP_muxCreateFifos(), 1);
  g_quep_time_now = fake_clock;
  FifoChannel& voice = g_quep_read_fifos[2];
  // The channel table outlives each test, so the counts are cleared before exact values are
  // compared.
  voice.packets = voice.bytes = voice.dropped = 0;
  voice.drop_logged_us = -1;
  // The modem reader must never wait on this FIFO.
  ASSERT_NE(fcntl(voice.file.fd, F_GETFL) & O_NONBLOCK, 0);
  const int stalled = open_fifo(voice.path, O_RDONLY | O_NONBLOCK);
  const int sip = open_fifo(fifo("sip-r"), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(sip, 0);
  const std::string voice_record = record(2, 3652, 0, 5);
  const auto* voice_bytes = reinterpret_cast<const uint8_t*>(voice_record.data());
  const std::string drop_line = "_QUEP_muxWriteDataToFifo: voiceStream fifo full, ";

  htest::LogCapture log;
  g_fake_us = int64_t{1000} * 1000000;
  // FIFO capacity depends on the system, so records go in until the first one is dropped; the
  // limit of 1000 ends the loop if none ever is.
  for (int i = 0; i < 1000 && voice.dropped == 0; ++i) _QUEP_muxHandleRecord(voice_bytes);
  ASSERT_EQ(voice.dropped, 1u);
  const uint32_t taken = voice.packets;
  EXPECT_GT(taken, 0u);
  // A dropped record adds to neither packets nor bytes, so bytes stay an exact multiple of the
  // payload.
  EXPECT_EQ(voice.bytes, taken * 3652);
  EXPECT_TRUE(log.has(6, "ORW", drop_line + "1 records dropped so far."));

  // Within the second: counted, not logged again.
  g_fake_us += 999999;
  _QUEP_muxHandleRecord(voice_bytes);
  _QUEP_muxHandleRecord(voice_bytes);
  EXPECT_EQ(voice.dropped, 3u);
  EXPECT_EQ(voice.packets, taken);
  // Exactly 1000000 us after the first logged drop, so the next one is logged again. Its number is
  // the running total: 1 at first, 2 silent ones, and this one make 4.
  g_fake_us += 1;
  _QUEP_muxHandleRecord(voice_bytes);
  EXPECT_TRUE(log.has(6, "ORW", drop_line + "4 records dropped so far."));
  const auto records = log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const htest::LogRecord& r) { return r.text.starts_with(drop_line); }),
            2);
  // A full FIFO has its own message and is not reported as a failed write.
  EXPECT_FALSE(log.has_containing("ORW", "FAIL"));

  const std::string sip_record = record(5, 100, 0, 6);
  _QUEP_muxHandleRecord(reinterpret_cast<const uint8_t*>(sip_record.data()));
  EXPECT_EQ(read_fd(sip, 100, 1s), sip_record.substr(0, 100));

  // What the FIFO took is whole; once drained it takes records again.
  for (uint32_t i = 0; i < taken; ++i) {
    ASSERT_EQ(read_fd(stalled, 3652, 1s), voice_record.substr(0, 3652)) << i;
  }
  // The drained FIFO takes this record: packets grow by one and the drop count stays at 4.
  _QUEP_muxHandleRecord(voice_bytes);
  EXPECT_EQ(voice.packets, taken + 1);
  EXPECT_EQ(voice.dropped, 4u);
  close(stalled);
  close(sip);
}

TEST_F(MuxUnitTest, WriteTaskNeverWaitsWithNothingToWaitOn) {
  // Not ready: idles. Ready without FIFOs: nothing to wait on, idles. Ready with quiet FIFOs:
  // the wait ends at its time limit. None of these passes counts.
  EXPECT_EQ(_QUEP_muxWritePass(), 0);
  g_quep_peer_ready = true;
  // Every descriptor is closed, so the pass returns before the wait; waiting on an empty set would
  // only end at the time limit.
  EXPECT_EQ(_QUEP_muxWritePass(), 0);
  ASSERT_EQ(_QUEP_muxCreateFifos(), 1);
  // The 10 ms limit becomes 0 s and 10000 us, and a time-out returns 0 before any FIFO is read.
  EXPECT_EQ(_QUEP_muxWritePass(), 0);
}

TEST_F(MuxUnitTest, MainEndsWith255WhenTheHandlersCannotBeInstalled) {
  ASSERT_EQ(OSAL_signalInit(), 1);  // taken already: a second set-up fails
  EXPECT_EQ(quep_main(), 255);
  // quep_main returned before reaching its own release, so the set-up taken above is released
  // here.
  OSAL_signalFree();
}

}  // namespace
