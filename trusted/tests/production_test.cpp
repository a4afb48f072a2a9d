// The provisioning application as a process, driven by a non-secure client, against the
// scripted secure kernel, the hardware-key service and the image-version service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "base/endian.h"
#include "base/passed_fds.h"
#include "htest/bounds.h"
#include "htest/emulation.h"
#include "htest/files.h"
#include "htest/lingering_socket.h"
#include "secure_world.h"
#include "trusty/ioctl.h"

namespace {

using trusted_test::hex;
using trusted_test::le32hex;

// Runs the provisioning application as a process of its own and checks its replies, its log and
// the calls it makes to the scripted kernel and services. A request is a command word, a zero word
// and a payload; a reply is the command with its low bit set, a result word and a payload. The
// journals tell whether a fuse write or a key request was really reached, which the reply alone
// cannot show. Most tests use the fixture's client for a single exchange, while the descriptor
// test near the end speaks the frames itself to hold a thousand connections open.
const std::string kPort = "com.android.trusty.production";
const std::string kTag = "trusty_production";
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kRotpk = "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70717273747576777879";

std::string request(uint32_t cmd, const std::string& payload_hex = "") {
  return le32hex(cmd) + le32hex(0) + payload_hex;
}

// Takes the command word as it appears in the reply, so callers pass 0x19 for a request 0x18.
std::string reply(uint32_t cmd, uint32_t result, const std::string& payload_hex = "") {
  return le32hex(cmd) + le32hex(result) + payload_hex;
}

class Production : public trusted_test::SecureWorldTest {
 protected:
  // The kernel with the model, the hardware-key service with kKey, and the application.
  void start(const std::string& model) {
    // The kernel and the key service come first, so they are there when the application's first
    // request needs them.
    start_kernel(model);
    start_hwkey({kKey});
    start_app(PRODUCTION_PROGRAM, kPort);
  }

  std::string ask(const std::string& message) {
    const std::vector<std::string> replies = client(kPort, {message});
    // An empty string stands for no reply and cannot match an expected one.
    return replies.empty() ? "" : replies.front();
  }

  // Kernel calls of one device and request in the journal.
  size_t calls(int dev, int req) const {
    size_t n = 0;
    // The trailing comma keeps request 1 from matching 10 or 12.
    const std::string key =
        "\"dev\":" + std::to_string(dev) + ",\"req\":" + std::to_string(req) + ",";
    for (const std::string& line : journal("kernel")) n += line.find(key) != std::string::npos;
    return n;
  }
};

TEST_F(Production, SystemInitWithoutKceHandsOutTheRpmbKey) {
  // State 1 is neither of the two states that refuse writes, and the RPMB word 0 means that no key
  // is programmed yet.
  start(R"({"lcs": 1, "rpmb_word": 0})");
  EXPECT_EQ(ask(request(0x18)), reply(0x19, 0, kKey));
  // Without a payload there is no KCE to burn, so the fuse write is skipped and the command goes
  // on to the RPMB check.
  EXPECT_EQ(calls(4, 1), 0u);
  EXPECT_EQ(calls(9, 1), 1u);
  EXPECT_EQ(journal("hwkey"), std::vector<std::string>{"com.android.trusty.storage_auth.rpmb"});
  EXPECT_TRUE(logged(kTag, "msg->cmd PRODUCTION_SYSTEM_INIT"));
  EXPECT_TRUE(logged(kTag, "Sending 32-byte response"));
}

TEST_F(Production, SystemInitBurnsTheKceButRefusesAProgrammedRpmbKey) {
  start(R"({"lcs": 1, "rpmb_word": 1})");
  const std::string kce = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  // Two hex digits a byte: 32 characters for the 16 bytes of a KCE.
  ASSERT_EQ(kce.size(), 2 * trusty::KCE_LEN);
  // The KCE is burnt before the RPMB word is looked at, so error 6 does not mean that nothing
  // changed: the kernel keeps the new KCE, as checked below.
  EXPECT_EQ(ask(request(0x18, kce)), reply(0x19, 6));
  const std::vector<std::string> kernel = journal("kernel");
  ASSERT_EQ(calls(4, 1), 1u);
  EXPECT_NE(htest::read_file(secure("kernel.journal")).find("\"arg\":\"" + kce + "\""),
            std::string::npos);
  EXPECT_EQ(kernel_state("kce"), "\"" + kce + "\"");
  EXPECT_TRUE(logged(kTag, "SystemInit start write efuse kce, data_len is 16"));
  EXPECT_TRUE(logged(kTag, "SystemInit RPMB key has been provisioned"));
  // Once the RPMB key counts as programmed, the hardware key is not even requested.
  EXPECT_TRUE(journal("hwkey").empty());
  // The key bytes appear nowhere in the log, neither as hex nor raw.
  const std::string log = htest::read_file(root.log_path());
  EXPECT_EQ(log.find("c0c1c2"), std::string::npos);
  EXPECT_EQ(log.find("\xc0\xc1\xc2"), std::string::npos);
}

TEST_F(Production, AShortKceIsRefusedWithoutAnEfuseWrite) {
  start(R"({"lcs": 1})");
  // Three bytes instead of 16: error 5 ends the command before the fuse write and before the RPMB
  // read.
  EXPECT_EQ(ask(request(0x18, "010203")), reply(0x19, 5));
  EXPECT_EQ(calls(4, 1), 0u);
  EXPECT_EQ(calls(9, 1), 0u);
}

TEST_F(Production, WriteCommandsFollowTheLifeCycle) {
  struct Case {
    uint32_t lcs;
    uint32_t result;
    const char* line;
  };
  const Case cases[] = {
      {0, 3, "pLcs is CHIP_MANUFACTURE_LCS, return PROD_ERROR_NOT_WR_HUK"},
      {5, 4, "pLcs is SECURE_LCS, return PROD_ERROR_LCS_SECURE"},
  };
  start("{}");
  for (const Case& c : cases) {
    set_kernel(R"({"lcs": )" + std::to_string(c.lcs) + "}");
    // 32 hex digits are 16 bytes of 0xaa, a KCE of valid length, so it is the life cycle that
    // refuses the command and not the size.
    EXPECT_EQ(ask(request(0x18, std::string(32, 'a'))), reply(0x19, c.result)) << c.lcs;
    EXPECT_EQ(ask(request(0x1C)), reply(0x1D, c.result)) << c.lcs;
    EXPECT_TRUE(logged(kTag, std::string("SystemInit ") + c.line));
    EXPECT_TRUE(logged(kTag, std::string("SetROTPK ") + c.line));
  }
  // The counts cover both states, since the journal is not cleared between the cases.
  EXPECT_EQ(calls(4, 1), 0u);
  EXPECT_EQ(calls(4, 2), 0u);
  EXPECT_EQ(kernel_state("rotpk_burnt"), "false");
}

TEST_F(Production, SetRotpkBurnsInAnOpenState) {
  start(R"({"lcs": 1})");
  EXPECT_EQ(ask(request(0x1C, "ffff")), reply(0x1D, 0));
  // The client's ffff does not reach the kernel, whose argument is 0000: the payload does not
  // choose what is burnt.
  EXPECT_EQ(journal("kernel").back(), R"({"dev":4,"req":2,"arg":"0000","result":0})");
  EXPECT_EQ(kernel_state("rotpk_burnt"), "true");
  set_kernel(R"({"lcs": 1, "rotpk_burn_result": -5})");
  EXPECT_EQ(ask(request(0x1C)), reply(0x1D, 10));
  // The kernel's -5 appears only in the log, as fffffffb; the client gets the handler's own error
  // 10.
  EXPECT_TRUE(logged(kTag, "SetROTPK write efuse rotpk Error, result is fffffffb"));
}

TEST_F(Production, GetRotpkWorksInEveryState) {
  start("{}");
  // Reading is allowed in states 0 and 5 too, where SetROTPK is refused.
  for (uint32_t lcs : {0u, 1u, 5u}) {
    set_kernel(R"({"rotpk": ")" + kRotpk + R"(", "lcs": )" + std::to_string(lcs) + "}");
    EXPECT_EQ(ask(request(0x1E)), reply(0x1F, 0, kRotpk)) << lcs;
  }
  set_kernel(R"({"rotpk_read_result": -3})");
  EXPECT_EQ(ask(request(0x1E)), reply(0x1F, 11));
}

TEST_F(Production, CheckSecureReportsTheStateOrTheReadError) {
  struct Case {
    const char* model;
    std::string reply;
  };
  // The state travels in the payload byte, so a chip that is not secure gives result 0 with
  // payload 00. A failed read gives a result and no payload: -2 is sent as 254.
  const Case cases[] = {
      {R"({"lcs": 5})", reply(0x21, 0, "01")},
      {R"({"lcs": 1})", reply(0x21, 0, "00")},
      {R"({"lcs_result": -2})", reply(0x21, 254)},
      // An error whose low byte is 0 still reads as an error.
      {R"({"lcs_result": 256})", reply(0x21, 255)},
  };
  start("{}");
  for (const Case& c : cases) {
    set_kernel(c.model);
    EXPECT_EQ(ask(request(0x20)), c.reply) << c.model;
  }
  EXPECT_TRUE(logged(kTag, "CheckSecureEnable pLcs == SECURE_LCS return 1 "));
}

TEST_F(Production, RpmbBlockInitMapsTheServiceStatus) {
  struct Case {
    const char* settings;
    uint32_t result;
  };
  // The client sees the low byte of the library's result: status 2 gives -100 and so 156, statuses
  // 3 and 4 and a 12-byte reply give -7 and so 249, and status 7 gives -1 and so 255. A 20-byte
  // reply gives 236, the low byte of -20.
  const Case cases[] = {
      {R"({"status": 0})", 0},       {R"({"status": 2})", 156}, {R"({"status": 3})", 249},
      {R"({"status": 4})", 249},     {R"({"status": 7})", 255}, {R"({"reply_len": 12})", 249},
      {R"({"reply_len": 20})", 236},
  };
  start("{}");
  start_imgversion();
  for (const Case& c : cases) {
    set_imgversion(c.settings);
    EXPECT_EQ(ask(request(0x24)), reply(0x25, c.result)) << c.settings;
  }
  const std::vector<std::string> seen = journal("imgversion");
  // One request a case, so a failed answer does not lead to a second attempt.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const std::string& r : seen) EXPECT_EQ(r, le32hex(6) + le32hex(0) + le32hex(0) + le32hex(0));
  EXPECT_TRUE(logged("libqelvimgversion", "cmd 0x6: is unhandles command"));
  EXPECT_TRUE(logged("libqelvimgversion", "invalid msg length (12 < 16)"));
  EXPECT_TRUE(
      logged("libqelvimgversion", "qelvimgversion_get_res: partial message read (16 vs. 20)"));
  EXPECT_TRUE(logged(kTag, "qelv_init_imgversion() return: -100 "));
}

TEST_F(Production, UnknownAndClosingCommands) {
  start("{}");
  // 0x22 lies between two known commands but has no row in the table; ERR_NOT_IMPLEMENTED is -27,
  // sent as 229.
  EXPECT_EQ(ask(request(0x22)), reply(0x23, 229));
  EXPECT_EQ(ask(request(0x1A)), reply(0x1B, 0));
  EXPECT_TRUE(logged(kTag, "error handling message (-27), send rsp cmd is 22"));
}

TEST_F(Production, ShortMessageClosesTheChannelWithoutReply) {
  start("{}");
  // Seven bytes are one short of the header, so there is no complete request to answer.
  EXPECT_EQ(client(kPort, {"01020304050607"}), std::vector<std::string>{"closed"});
  EXPECT_TRUE(logged(kTag, "invalid message of size (7)"));
  // The port holds handle 1, so the first client's channel is 2.
  EXPECT_TRUE(logged(kTag, "failed (-7) to handle event on channel 2"));
  // The application goes on serving.
  EXPECT_EQ(ask(request(0x22)), reply(0x23, 229));
}

TEST_F(Production, ClientWithoutBuffersIsClosed) {
  start("{}");
  // The client offers no room for a reply, so the send fails and the application closes the
  // channel.
  EXPECT_EQ(client(kPort, {request(0x1A)}, {"--bufs", "0"}), std::vector<std::string>{"closed"});
  EXPECT_TRUE(logged_starting(kTag, "failed (-9) to send_msg for chan ("));
  EXPECT_TRUE(logged(kTag, "failed (-9) to handle event on channel 2"));
}

TEST_F(Production, MissingOrShortHardwareKeyRefusesSystemInit) {
  start_kernel(R"({"lcs": 1})");
  start_app(PRODUCTION_PROGRAM, kPort);
  EXPECT_EQ(ask(request(0x18)), reply(0x19, 6));
  EXPECT_TRUE(logged(kTag, "get_rpmb_auth_key: hwkey init failed: -2"));
  // The service appears while the application is running, and the next request reaches it: the
  // earlier failure was not remembered. Its 16-byte key is then refused as too short, with the
  // same error 6.
  start_hwkey({"000102030405060708090a0b0c0d0e0f"});
  EXPECT_EQ(ask(request(0x18)), reply(0x19, 6));
  EXPECT_TRUE(logged(kTag, "get_rpmb_auth_key: key of 16 bytes is too short"));
}

TEST_F(Production, SecondInstanceCannotCreateThePort) {
  start("{}");
  const htest::ProcessResult second = htest::run_program(PRODUCTION_PROGRAM, {PRODUCTION_PROGRAM});
  // The exit status keeps the low 8 bits of -14, which is 242.
  EXPECT_EQ(second.exit_code, -14 & 0xFF);
  EXPECT_TRUE(logged(kTag, "Failed (-14) to create port " + kPort));
  EXPECT_TRUE(logged(kTag, "Production TA failed (-14) to initialize production."));
  // The failed second start must leave the first instance's port working.
  EXPECT_EQ(ask(request(0x22)), reply(0x23, 229));
}

TEST_F(Production, ErrorEventOnThePortAborts) {
  start_kernel();
  htest::ChildProcess& app = start_app(PRODUCTION_PROGRAM, kPort);
  // Injects event bits 2 on the port itself; on a channel an error closes just that connection,
  // but on the port it ends the process.
  EXPECT_EQ(control(kPort, "event port 2"), "ok");
  const htest::ProcessResult result = app.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.term_signal, SIGABRT);
  EXPECT_TRUE(logged(kTag, "handle_port_errors failed rc is -31 "));
}

TEST_F(Production, FailedWaitEndsTheApplication) {
  start_kernel();
  htest::ChildProcess& app = start_app(PRODUCTION_PROGRAM, kPort);
  EXPECT_EQ(control(kPort, "fail wait_any -5"), "ok");
  const htest::ProcessResult result = app.wait(std::chrono::seconds(10));
  // A failed wait ends the loop with status 0, so only the log tells it from a normal exit.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(logged(kTag, "Production TA wait_any failed (-5)"));
}

TEST_F(Production, CookieFailureAtStartUp) {
  // The fault comes through the environment because it must strike during start-up, before the
  // port could take a control command.
  const htest::ProcessResult result = htest::run_program(
      PRODUCTION_PROGRAM, {PRODUCTION_PROGRAM}, {"HANDSET_SECURE_FAULTS=fail set_cookie -7"});
  EXPECT_EQ(result.exit_code, -7 & 0xFF);
  EXPECT_TRUE(logged(kTag, "failed (-7) to set_cookie on port 1"));
  // The port was created before the cookie failed, so its entry must be removed again.
  EXPECT_FALSE(std::filesystem::exists(secure("port/" + kPort)));
}

// The frames spoken by the test itself: a client of the non-secure world that greets with room
// for four replies, its ACCEPT, and its requests and replies as DATA.
base::unique_fd greeted_client(const std::string& path) {
  base::unique_fd fd = htest::seqpacket_socket();
  // The first word is the frame type: 1 for this greeting, 2 for the ACCEPT and 3 for DATA. The
  // last two words are the number and the size of the reply buffers.
  const std::string hello = base::le32_bytes(1) + base::le32_bytes(1) + std::string(16, '\0') +
                            base::le32_bytes(4) + base::le32_bytes(4096);
  if (!htest::connect_to(fd.get(), path) ||
      send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
    // A failed connect or send yields an invalid descriptor, which callers must check with
    // valid().
    fd.reset();
  }
  return fd;
}

// The next frame within ms, as hex; "" when none comes or the connection closes.
std::string next_frame(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char frame[4096];
  // A timeout gives 0 and an error -1; both count as no frame.
  if (poll(&p, 1, ms) != 1) return "";
  // MSG_DONTWAIT keeps the wait within ms, because only poll may block.
  const ssize_t n = recv(fd, frame, sizeof frame, MSG_DONTWAIT);
  return n > 0 ? hex(std::string(frame, static_cast<size_t>(n))) : "";
}

std::string data_frame(uint32_t cmd) {
  // Twelve bytes: the frame type, then the 8-byte request without payload.
  return base::le32_bytes(3) + base::le32_bytes(cmd) + base::le32_bytes(0);
}

// At a descriptor limit of 1,024 with a thousand clients connected, one passes 253 descriptors
// beside a request, the last of them a lingering socket: the table keeps room for them all, so
// the application lets them go where no close waits (the socket is reset) and answers, and
// another client's request is answered at once, as is a new client's.
TEST_F(Production, APassedSocketNearTheDescriptorLimitStallsNoOne) {
  const std::string why = htest::emulator_lacks("a message's descriptors beyond its room");
  if (!why.empty()) GTEST_SKIP() << why;
  start_kernel("{}");
  start_hwkey({kKey});
  // The last argument is the descriptor limit that the application runs under.
  htest::ChildProcess& app = start_app(PRODUCTION_PROGRAM, kPort, {}, 1024);
  ASSERT_TRUE(app.running()) << app.err();
  const std::string path = secure("port/" + kPort);
  const std::string accept_type = le32hex(2);
  std::vector<base::unique_fd> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(greeted_client(path));
    ASSERT_TRUE(clients.back().valid()) << i;
    // Waiting for each ACCEPT before the next connect makes sure that the application really holds
    // all thousand channels.
    ASSERT_EQ(next_frame(clients.back().get(), 5000).substr(0, 8), accept_type) << i;
  }
  const int sender = clients[998].get(), other = clients[999].get();

  const base::unique_fd null_file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The 30 seconds exceed the longest wait below, so a close that lingered in the application
  // would make the checks fail.
  htest::LingeringSocket lingering = htest::make_lingering_socket(std::chrono::seconds(30));
  std::vector<base::unique_fd> copies;
  std::vector<int> passed;
  // One place is left for the lingering socket, which fills the message to its maximum.
  for (size_t i = 0; i < base::kMaxPassedPerMessage - 1; ++i) {
    copies.emplace_back(fcntl(null_file.get(), F_DUPFD_CLOEXEC, 0));
    passed.push_back(copies.back().get());
  }
  passed.push_back(lingering.socket.get());
  const std::string unknown = data_frame(0x22);
  ASSERT_TRUE(
      htest::send_with_fds(sender, unknown.data(), unknown.size(), passed.data(), passed.size()));
  // Drops the test's own references, so that the application holds the last one to the lingering
  // socket and its close is the one that counts.
  copies.clear();
  lingering.socket.reset();
  // Sent after the loaded request, so this answer would be late if the application stalled on the
  // descriptors.
  ASSERT_EQ(send(other, unknown.data(), unknown.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(unknown.size()));

  const std::string answer = le32hex(3) + reply(0x23, 229);
  // The uninvolved client is checked first and with the shorter bound, as it must not notice the
  // other one.
  EXPECT_EQ(next_frame(other, 2000), answer);
  EXPECT_EQ(next_frame(sender, 5000), answer);
  // The peer sees the end within 5 seconds, far below the 30 of the linger time.
  EXPECT_TRUE(htest::peer_closed(lingering, std::chrono::seconds(5)));
  // A new connection needs a descriptor of its own, so its ACCEPT shows that the passed ones no
  // longer use up the table.
  const base::unique_fd late = greeted_client(path);
  ASSERT_TRUE(late.valid());
  EXPECT_EQ(next_frame(late.get(), 2000).substr(0, 8), accept_type);
  ASSERT_EQ(send(late.get(), unknown.data(), unknown.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(unknown.size()));
  EXPECT_EQ(next_frame(late.get(), 2000), answer);
}

}  // namespace
