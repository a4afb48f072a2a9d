// The boot-time download and its retry, and the status query's limits, with a scaled clock.
#include "chip_sim.h"
#include "clients.h"
#include "commands.h"
#include "daemon.h"
#include "fixture.h"
#include "htest/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class BootLoopTest : public skytest::SkybridgeTest {};

TEST_F(BootLoopTest, ProgramRetriesEveryThousandSeconds) {
  EXPECT_EQ(skybridge::Timing{}.boot_retry_ms, 1000L * 1000);
}

// A missing UART leaves the status unchanged, so boot_loop keeps trying; once the simulated chip
// exists, one download succeeds and the retries end.
TEST_F(BootLoopTest, RetriesUntilADownloadRunsThrough) {
  skybridge::g_timing.boot_retry_ms = 40;
  const std::string firmware = skytest::pattern(358400, 21);
  root.write_file("/vendor/etc/gnssmodem.bin", firmware);
  std::atomic<bool> stop{false};
  // The thread uses stop by address, so it must be joined before stop goes out of scope.
  std::thread loop([&] { skybridge::boot_loop(&stop); });

  // No UART yet: the status stays 1 and the choice and download run again.
  EXPECT_TRUE(htest::eventually([&] { return count("open_uart_device fail") >= 3; }));
  EXPECT_EQ(skybridge::download_status, skybridge::kStatusNotBooted);
  EXPECT_GE(count("real config partition:,tq9_img_mode:"), 3u);

  std::unique_ptr<chipsim::ChipSim> chip;
  {
    std::lock_guard lock(skybridge::g_download_lock);  // the chip appears between two rounds
    chip = std::make_unique<chipsim::ChipSim>(root);
  }
  EXPECT_TRUE(chip->wait_boots(1, 10s));
  EXPECT_TRUE(
      htest::eventually([] { return skybridge::download_status == skybridge::kStatusRunning; }));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 358400-byte images.
  EXPECT_TRUE(chip->image() == firmware);
  const size_t downloads = count("download_gnss_entry");
  std::this_thread::sleep_for(200ms);  // five retry intervals
  EXPECT_EQ(count("download_gnss_entry"), downloads);
  stop = true;
  loop.join();
}

// Here the UART opens but the handshake goes unanswered. That sets the failed status, which ends
// boot_loop, unlike a UART that cannot be opened.
TEST_F(BootLoopTest, FailedAttemptsEndTheRetries) {
  skybridge::g_timing.boot_retry_ms = 40;
  chipsim::ChipOptions silent;
  silent.answer_handshake = false;
  chipsim::ChipSim chip(root, "/dev/ttyS3", silent);
  std::atomic<bool> stop{false};
  std::thread loop([&] { skybridge::boot_loop(&stop); });
  EXPECT_TRUE(
      htest::eventually([] { return skybridge::download_status == skybridge::kStatusFailed; }));
  // At 40 ms a round, another download would have been logged by now.
  std::this_thread::sleep_for(200ms);
  stop = true;
  loop.join();
  EXPECT_EQ(count("download_gnss_entry"), 1u);
  // The four timeouts belong to the single download counted above: these attempts repeat inside
  // it, not through boot_loop.
  EXPECT_EQ(count("try to connect device timeout"), 4u);
}

TEST_F(BootLoopTest, StatusQueryWaitsOnlyWithinItsLimit) {
  struct Row {
    int status;
    bool answered;
  };
  skybridge::g_timing.status_query_limit_ms = 50;
  for (const Row row : {Row{skybridge::kStatusRunning, true}, Row{skybridge::kStatusFailed, false},
                        Row{skybridge::kStatusNotBooted, false}}) {
    SCOPED_TRACE(row.status);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The table owns sv[0] from here on; the test closes only sv[1].
    skybridge::store_client_fd(&skybridge::g_manager, sv[0], skybridge::kClientCommand);
    skybridge::download_status = row.status;
    skybridge::run_command(&skybridge::g_manager, 0, sv[0], "startgnss gnss_status");
    // The daemon's end is closed in any case, on another thread.
    pollfd hang_up{sv[1], POLLRDHUP, 0};
    // Waiting for the hang-up without reading leaves the notice in the buffer. It also makes the
    // non-blocking recv conclusive: 0 then means end of stream, where an open, empty socket would
    // give -1.
    EXPECT_EQ(poll(&hang_up, 1, 5000), 1);
    char buf[32] = {};
    const ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
    if (row.answered) {
      // The 13 bytes are the 12 characters plus the terminating zero, which is sent too. The max
      // turns a failed recv's -1 into an empty string instead of a huge length.
      EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
                std::string("startgnss-ok", 13));
    } else {
      EXPECT_EQ(n, 0);  // closed without a notice
      EXPECT_TRUE(
          logged(3, "gnss_status: chip not running (status " + std::to_string(row.status) + ")"));
    }
    // The slot must be free again, as the next row also expects its client in slot 0.
    EXPECT_EQ(skybridge::g_manager.client_fds[0].sockfd, -1);
    close(sv[1]);
  }
}

}  // namespace
