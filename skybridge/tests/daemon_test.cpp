// The real program in a temporary handset root, with the simulated chip on the pty and clients
// on both local sockets.
#include "chip_sim.h"
#include "fixture.h"
#include "htest/lingering_socket.h"
#include "htest/process.h"
#include "htest/refilled_socket.h"
#include "platform/sockets.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto kBootTime = 20s;

// A client connection to one of the daemon's local servers.
class Client {
 public:
  explicit Client(const char* name) {
    htest::eventually([&] {
      fd_ = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
      return fd_ >= 0;
    });
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_text(const std::string& text) const {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Sends the text with the descriptor beside it (SCM_RIGHTS).
  void send_passing(const std::string& text, int passed) const {
    send_passing(text, std::vector<int>{passed});
  }
  void send_passing(const std::string& text, const std::vector<int>& passed) const {
    ASSERT_TRUE(htest::send_with_fds(fd_, text.data(), text.size(), passed.data(), passed.size()));
  }

  // The next notice (its text without the zero byte), "" when the connection ended first, or
  // "<timeout>".
  std::string notice(std::chrono::milliseconds timeout = kBootTime) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = pending_.find('\0');
      if (end != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
      char buf[256];
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the daemon has closed the connection (after any notices).
  bool closed(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      const std::string text = notice(timeout);
      if (text.empty()) return true;
      if (text == "<timeout>") return false;
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

class DaemonTest : public skytest::SkybridgeTest {
 protected:
  // descriptors: the daemon's descriptor limit, when it is to be lowered.
  void start(chipsim::ChipOptions options = {}, int descriptors = 0) {
    firmware = skytest::pattern(358400, 11);
    root.write_file("/vendor/etc/gnssmodem.bin", firmware);
    chip = std::make_unique<chipsim::ChipSim>(root, "/dev/ttyS3", options);
    if (descriptors > 0) {
      daemon = std::make_unique<htest::ChildProcess>(
          "prlimit", std::vector<std::string>{"--nofile=" + std::to_string(descriptors),
                                              SKYBRIDGE_PROGRAM});
    } else {
      daemon =
          std::make_unique<htest::ChildProcess>(SKYBRIDGE_PROGRAM, std::vector<std::string>{});
    }
  }

  // Starts, waits for the first boot, then makes the chip leave the handshake unanswered, so
  // that the next download fails after its attempts.
  bool start_then_silence_chip() {
    start();
    if (!chip->wait_boots(1, kBootTime)) return false;
    chipsim::ChipOptions silent;
    silent.answer_handshake = false;
    chip->set_options(silent);
    return true;
  }

  void TearDown() override {
    if (daemon) {
      daemon->send_signal(SIGTERM);
      daemon->wait(5s);
    }
  }

  bool log_has(const std::string& text, std::chrono::milliseconds timeout = kBootTime) const {
    return htest::eventually([&] { return count(text) > 0; }, timeout);
  }

  size_t count_containing(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& r : log())
      n += r.tag == "SKYBRIDGE" && r.text.find(fragment) != std::string::npos;
    return n;
  }

  // Sends the text with a lingering socket beside it; the test's copy goes at once.
  void pass(const Client& client, const std::string& text) {
    lingering.push_back(htest::make_lingering_socket(60s));
    client.send_passing(text, lingering.back().socket.get());
    lingering.back().socket.reset();
  }

  std::string firmware;
  std::unique_ptr<chipsim::ChipSim> chip;
  std::unique_ptr<htest::ChildProcess> daemon;
  std::vector<htest::LingeringSocket> lingering;
};

TEST_F(DaemonTest, BootsAtStartAndOnEveryRequest) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  EXPECT_TRUE(chip->image() == firmware);
  EXPECT_TRUE(
      log_has("download path= \"" + root.path("/vendor/etc/gnssmodem.bin") + "\" (size=358400)"));

  Client first_log("gnss_ptrek");
  ASSERT_TRUE(htest::eventually(
      [&] { return htest::has_text_containing(log(), "SKYBRIDGE", "gnss_ptrek got "); }));
  Client log_client("gnss_ptrek");
  EXPECT_TRUE(first_log.closed());  // a second log client replaces the first

  for (const char* command : {"startgnss", "rebootgnss", "startgnss\n"}) {
    SCOPED_TRACE(command);
    const int boots = chip->boots();
    Client client("gnss_server");
    client.send_text(command);
    const std::string expected =
        std::string(command).starts_with("reboot") ? "rebootgnss-ok" : "startgnss-ok";
    EXPECT_EQ(client.notice(), expected);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(log_client.notice(), expected);
    EXPECT_EQ(chip->boots(), boots + 1);
  }
  EXPECT_EQ(chip->bad_crc_frames(), 0);
  EXPECT_TRUE(htest::has_text_containing(log(), "SKYBRIDGE", "gnss_server got "));
  EXPECT_TRUE(htest::has_text_containing(log(), "SKYBRIDGE", " 9 bytes startgnss"));
}

TEST_F(DaemonTest, EleventhClientTakesTheSlotOfTheOneThereLongest) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 11; ++i) {
    clients.push_back(std::make_unique<Client>("gnss_server"));
    // One at a time, so that the table fills in connection order.
    ASSERT_TRUE(htest::eventually(
        [&] { return count_containing("gnss_server got ") == static_cast<size_t>(i + 1); }));
  }
  EXPECT_TRUE(clients[0]->closed());  // the one there longest, silent as all others
  EXPECT_TRUE(log_has("ERRORR::store_client_fd: client_fds is FULL", 0ms));
  clients[10]->send_text("startgnss");
  EXPECT_EQ(clients[10]->notice(), "startgnss-ok");
  for (int i : {1, 9, 10}) {
    SCOPED_TRACE(i);
    if (i != 10) {
      EXPECT_EQ(clients[i]->notice(), "startgnss-ok");  // every command client is told
    }
    EXPECT_TRUE(clients[i]->closed());
  }
}

// While the command thread carries out a reboot that fails, the table fills and newcomers keep
// coming: the client being served and the one whose command has arrived stay, silent ones make
// room, and the waiting command is read once the reboot is over.
TEST_F(DaemonTest, AClientWhoseCommandHasArrivedIsNotPushedOut) {
  ASSERT_TRUE(start_then_silence_chip());
  std::vector<std::unique_ptr<Client>> clients;
  const auto connect = [&] {
    const size_t accepted = count_containing("gnss_server got ");
    clients.push_back(std::make_unique<Client>("gnss_server"));
    ASSERT_TRUE(htest::eventually([&] { return count_containing("gnss_server got ") > accepted; }));
  };
  connect();
  Client& busy = *clients.back();
  busy.send_text("rebootgnss");
  ASSERT_TRUE(htest::eventually([&] { return count_containing(" bytes rebootgnss") > 0; }));
  for (int i = 0; i < 8; ++i) connect();
  connect();
  Client& query = *clients.back();
  query.send_text("startgnss gnss_status");
  for (int i = 0; i < 5; ++i) connect();
  EXPECT_FALSE(busy.closed(100ms));
  EXPECT_TRUE(clients[1]->closed());  // silent, and there longest
  ASSERT_TRUE(log_has("failed to boot up tq9, max retry reached"));
  EXPECT_TRUE(query.closed());  // the query, read at last, gives up after the failed reboot
  EXPECT_TRUE(log_has("gnss_status: chip not running (status 3)", 5s));
}

TEST_F(DaemonTest, StartPathIsKeptForLaterRequests) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  const std::string other = skytest::pattern(358400, 12);
  root.write_file("/data/gnss/other.bin", other);
  const std::string path = root.path("/data/gnss/other.bin");
  for (const std::string& command :
       {"startgnss path=" + path, std::string("startgnss"), std::string("rebootgnss")}) {
    SCOPED_TRACE(command);
    Client client("gnss_server");
    client.send_text(command);
    EXPECT_NE(client.notice(), "<timeout>");
    EXPECT_TRUE(chip->image() == other);
  }
  EXPECT_TRUE(log_has("download path= \"" + path + "\" (size=358400)", 0ms));
}

TEST_F(DaemonTest, PathThatIsNotARegularFileIsRefused) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  const std::string dir = root.path("/data");
  Client client("gnss_server");
  client.send_text("startgnss path=" + dir);
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(log_has("path " + dir + " is not a regular file", 0ms));
  EXPECT_EQ(chip->boots(), 1);
  EXPECT_EQ(count("download_gnss_entry"), 1u);
}

TEST_F(DaemonTest, StopPowersOffAndALineEndIsIgnored) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  Client log_client("gnss_ptrek");
  {
    Client ignored("gnss_server");
    ignored.send_text("stopgnss\n");
    EXPECT_EQ(ignored.notice(1s), "<timeout>");
  }
  EXPECT_TRUE(chip->powered());
  const size_t requests = chip->power_requests().size();
  Client client("gnss_server");
  client.send_text("stopgnss");
  EXPECT_EQ(client.notice(), "stopgnss-ok");
  EXPECT_EQ(log_client.notice(), "stopgnss-ok");
  ASSERT_TRUE(chip->wait_power_requests(requests + 2, 5s));
  const std::vector<uint32_t> power = chip->power_requests();
  EXPECT_EQ(std::vector<uint32_t>(power.end() - 2, power.end()),
            (std::vector<uint32_t>{0x7A05, 0x7A02}));
  EXPECT_FALSE(chip->powered());
  EXPECT_EQ(chip->boots(), 1);
}

TEST_F(DaemonTest, DumpSendsTheLoaderOfTheGivenPath) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  const std::string loader = skytest::pattern(5120, 13);
  root.write_file("/data/fdl.bin", loader);
  Client client("gnss_server");
  client.send_text("dumpgnss path=" + root.path("/data/fdl.bin"));
  EXPECT_EQ(client.notice(), "dumpgnss-ok");
  EXPECT_TRUE(chip->image() == loader);
  EXPECT_EQ(chip->connect_speeds().back(), 115200);
}

TEST_F(DaemonTest, StatusQueryAnswersOnceTheChipRuns) {
  start();
  Client client("gnss_server");
  client.send_text("startgnss gnss_status");
  EXPECT_EQ(client.notice(), "startgnss-ok");
  EXPECT_EQ(chip->boots(), 1);  // the query runs no download
  EXPECT_EQ(count("download_gnss_entry"), 1u);
}

TEST_F(DaemonTest, StatusQueryGivesUpWhenTheBootFailed) {
  chipsim::ChipOptions silent;
  silent.answer_handshake = false;
  start(silent);
  ASSERT_TRUE(log_has("failed to boot up tq9, max retry reached"));
  Client client("gnss_server");
  client.send_text("startgnss gnss_status");
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(log_has("gnss_status: chip not running (status 3)", 0ms));
  // The command thread is free again.
  chip->set_options({});
  Client again("gnss_server");
  again.send_text("startgnss");
  EXPECT_EQ(again.notice(), "startgnss-ok");
}

// Clients pass descriptors that no command carries: they are let go, and no thread of the daemon
// waits for their close.
TEST_F(DaemonTest, PassedDescriptorsHoldUpNoThread) {
  start();
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  const auto others_served = [](std::chrono::milliseconds within = 5s) {
    Client other("gnss_server");
    other.send_text("startgnss gnss_status");
    return other.notice(within) == "startgnss-ok";
  };
  {
    SCOPED_TRACE("beside a command");
    Client client("gnss_server");
    pass(client, "startgnss gnss_status");
    EXPECT_EQ(client.notice(5s), "startgnss-ok");
    EXPECT_TRUE(htest::peer_closed(lingering.back(), 5s));
    EXPECT_TRUE(others_served());
  }
  {
    SCOPED_TRACE("beside a text that is no command");
    Client client("gnss_server");
    pass(client, "hello");
    EXPECT_TRUE(htest::peer_closed(lingering.back(), 5s));
    EXPECT_TRUE(others_served());
  }
  {
    SCOPED_TRACE("queued by a log client that the next one replaces");
    const size_t accepted = count_containing("gnss_ptrek got ");
    Client first("gnss_ptrek");
    ASSERT_TRUE(htest::eventually([&] { return count_containing("gnss_ptrek got ") > accepted; }));
    pass(first, "x");
    Client second("gnss_ptrek");
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(htest::peer_closed(lingering.back(), 5s));
    EXPECT_TRUE(others_served());
  }
  {
    SCOPED_TRACE("sockets whose senders keep refilling them, beside commands");
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
      htest::RefilledSocket refilled(type);
      ASSERT_TRUE(htest::eventually([&] { return refilled.sent() >= 4; }));
      Client client("gnss_server");
      client.send_passing("startgnss gnss_status", refilled.take().get());
      EXPECT_EQ(client.notice(5s), "startgnss-ok");
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(others_served(2s)) << i;
      EXPECT_TRUE(htest::eventually([&] { return refilled.refused(); }, 5s));
    }
  }
}

// At a descriptor limit of 64 a message carrying 253 descriptors never fits the daemon's
// table: its client is dropped without a notice, none of the descriptors is closed on the
// command thread (the last, a lingering socket, would hold it), and the others are served.
TEST_F(DaemonTest, DescriptorsBeyondTheRoomInTheTableDropTheirClient) {
  start({}, 64);
  ASSERT_TRUE(chip->wait_boots(1, kBootTime));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  base::unique_fd read_end(p[0]), write_end(p[1]);
  lingering.push_back(htest::make_lingering_socket(60s));
  std::vector<int> passed(252, write_end.get());
  passed.push_back(lingering.back().socket.get());
  Client client("gnss_server");
  client.send_passing("startgnss gnss_status", passed);
  lingering.back().socket.reset();
  write_end.reset();
  EXPECT_EQ(client.notice(5s), "");
  EXPECT_TRUE(log_has("client_fds[0]: no room for the descriptors it passes, dropped", 5s));
  for (int i = 0; i < 3; ++i) {
    Client other("gnss_server");
    other.send_text("startgnss gnss_status");
    EXPECT_EQ(other.notice(2s), "startgnss-ok") << i;
  }
}

// The command thread carries out a reboot that fails while the command beside the socket waits,
// so the copy it receives is the last one.
TEST_F(DaemonTest, CommandThatWaitsBesideAPassedSocketHoldsUpNoThread) {
  ASSERT_TRUE(start_then_silence_chip());
  Client busy("gnss_server");
  busy.send_text("rebootgnss");
  ASSERT_TRUE(htest::eventually([&] { return count_containing(" bytes rebootgnss") > 0; }));
  Client client("gnss_server");
  pass(client, "startgnss gnss_status");
  ASSERT_TRUE(log_has("failed to boot up tq9, max retry reached"));
  EXPECT_TRUE(client.closed());  // the query gives up at once after the failed reboot
  EXPECT_TRUE(htest::peer_closed(lingering.back(), 5s));
  EXPECT_TRUE(log_has("gnss_status: chip not running (status 3)", 5s));
}

TEST_F(DaemonTest, ExitSignalsEndWithStatusZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    htest::HandsetRoot handset;
    htest::ChildProcess program(SKYBRIDGE_PROGRAM, {});
    ASSERT_TRUE(htest::eventually([&] {
      return htest::has_text_containing(htest::read_log_file(handset.log_path()), "SKYBRIDGE",
                                        "open_uart_device fail");
    }));
    program.send_signal(sig);
    const htest::ProcessResult result = program.wait(5s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(htest::has_record(htest::read_log_file(handset.log_path()), 3, "SKYBRIDGE",
                                  "sig:" + std::to_string(sig)));
  }
}

}  // namespace
