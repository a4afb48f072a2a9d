// The modem-boot application as a process, driven by a non-secure client, against the scripted
// secure kernel and the image-version service.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "base/endian.h"
#include "secure_world.h"

namespace {

using trusted_test::hex;
using trusted_test::le32hex;

// Runs the modem-boot application against a kernel whose results come from a JSON model, and
// compares the reply, the journals of the kernel and the image-version service, and the log.
// Command 0 carries a table of images to lock, verify and start; command 2 undoes that. A reply is
// the command with its low bit set, and a result word follows only when the result is not 0.
// Several tests rewrite the model between requests while the application keeps running.
const std::string kPort = "com.android.trusty.halvard";
const std::string kTag = "trusty_halvard";

struct Image {
  uint64_t addr;
  uint32_t len, maplen;
};
// The third address needs more than 32 bits, so a truncated address would show in the dump; the
// last entry is empty but still travels and is dumped.
const Image kImages[4] = {{0x8b000000, 0x1000, 0x2000},
                          {0x8c800000, 0x3f0000, 0x400000},
                          {0x1234567890ull, 0x10, 0x20},
                          {0, 0, 0}};

// The 68-byte table of the images above, flag 1 and is_packed 0.
std::string table() {
  // Each image takes 8 + 4 + 4 = 16 bytes, so four of them and the two 16-bit words make 68. The
  // bytes are raw; callers convert them to hex.
  std::string t;
  for (const Image& image : kImages) {
    t +=
        base::le64_bytes(image.addr) + base::le32_bytes(image.len) + base::le32_bytes(image.maplen);
  }
  return t + base::le16_bytes(1) + base::le16_bytes(0);
}

const std::string kVerify = le32hex(0) + hex(table());
const std::string kUnlock = le32hex(2);
const std::string kAnswered = le32hex(1);

// The form of a failed command: answered(0, -5) is the word 1 followed by fb ff ff ff.
std::string answered(uint32_t cmd, int32_t result) {
  return le32hex(cmd | 1) + le32hex(static_cast<uint32_t>(result));
}

class Halvard : public trusted_test::SecureWorldTest {
 protected:
  // With imgversion false the service is left out, so the application finds no port to connect to.
  void start(const std::string& model, bool imgversion = true) {
    start_kernel(model);
    if (imgversion) start_imgversion();
    start_app(HALVARD_PROGRAM, kPort);
  }

  std::string ask(const std::string& message) {
    // Only the first reply counts; a test that expects the channel to close calls client itself
    // and looks for "closed".
    const std::vector<std::string> replies = client(kPort, {message});
    return replies.empty() ? "" : replies.front();
  }

  // The kernel calls so far, as "dev/req".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const std::string& line : journal("kernel")) {
      // Both keys are 6 characters long, so adding 6 lands on the value, which runs to the next
      // comma: "dev":6,"req":1, becomes 6/1.
      const size_t dev = line.find("\"dev\":") + 6, req = line.find("\"req\":") + 6;
      out.push_back(line.substr(dev, line.find(',', dev) - dev) + "/" +
                    line.substr(req, line.find(',', req) - req));
    }
    return out;
  }
};

using Calls = std::vector<std::string>;

TEST_F(Halvard, VerifyAllLocksVerifiesRecordsAndStarts) {
  start(R"({"verify_result": 0, "secboot_version": 10, "prepare_result": 0})");
  EXPECT_EQ(ask(kVerify), kAnswered);
  // The order is part of the contract: the memory is locked by 6/1 before 5/1 verifies the images,
  // so they cannot change after the check.
  EXPECT_EQ(calls(), (Calls{"6/1", "5/1", "5/3", "5/2", "6/2"}));
  // Entry 1 is the 5/1 call; its argument must be the client's table, byte for byte.
  EXPECT_NE(journal("kernel")[1].find("\"arg\":\"" + hex(table()) + "\""), std::string::npos);
  // One set request of six words: command 4, three zero words, then 0 and the version 10.
  EXPECT_EQ(journal("imgversion"),
            Calls{le32hex(4) + le32hex(0) + le32hex(0) + le32hex(0) + le32hex(0) + le32hex(10)});
  EXPECT_EQ(kernel_state("ddr_locked"), "true");
  EXPECT_EQ(kernel_state("modem_running"), "true");

  const std::vector<std::string> lines = log_lines(kTag);
  std::vector<std::string> dumped;
  for (const std::string& line : lines) {
    if (line.rfind("dump_table()", 0) == 0) dumped.push_back(line);
  }
  EXPECT_EQ(dumped, (Calls{"dump_table() len = 1000 maplen = 2000 addr = 8b000000 ",
                           "dump_table() len = 3f0000 maplen = 400000 addr = 8c800000 ",
                           "dump_table() len = 10 maplen = 20 addr = 1234567890 ",
                           "dump_table() len = 0 maplen = 0 addr = 0 ", "dump_table() flag = 1 ",
                           "dump_table() is_packed = 0 "}));
  EXPECT_EQ(priority_of(kTag, "secboot_version"), 4);
  // The version 10 dumped as four little-endian bytes.
  EXPECT_EQ(priority_of(kTag, "0000 0a 00 00 00"), 4);
  EXPECT_EQ(priority_of(kTag, "set version : 10, ret = 0"), 4);
  EXPECT_EQ(priority_of(kTag, "TA:SEC_PREPARE_FIREWALL_DATA() ret = 0"), 4);
}

TEST_F(Halvard, NoVersionIsRecordedButTheModemStarts) {
  // Two ways to have no version: the kernel reports 65535, or the read itself fails. Both are
  // dumped as ff ff 00 00, and neither opens the service.
  for (const char* model : {R"({"secboot_version": 65535})", R"({"version_result": -5})"}) {
    start(model);
    EXPECT_EQ(ask(kVerify), kAnswered) << model;
    EXPECT_EQ(calls(), (Calls{"6/1", "5/1", "5/3", "5/2", "6/2"})) << model;
    EXPECT_EQ(kernel_state("modem_running"), "true");
    EXPECT_TRUE(journal("imgversion").empty());
    EXPECT_TRUE(logged(kTag, "0000 ff ff 00 00"));
    EXPECT_FALSE(logged(kTag, "call qelvimgversion_open"));
    // Called by hand so that the second model gets fresh processes; the files are removed because
    // old journal or log lines could satisfy or spoil the next round's checks.
    TearDown();
    std::filesystem::remove_all(root.dir() / "secure");
    std::filesystem::remove(root.log_path());
  }
}

TEST_F(Halvard, MissingImageVersionServiceIsLoggedOnly) {
  start(R"({"secboot_version": 10})", false);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(kVerify), kAnswered);
  // The lower bound shows that the application really waited for the service before it gave up
  // with -13.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  EXPECT_EQ(priority_of(kTag, "qelvimgversion_open error: -13"), 6);
  EXPECT_EQ(kernel_state("modem_running"), "true");
}

TEST_F(Halvard, FailuresEndTheCommandWithTheirResult) {
  struct Case {
    const char* model;
    int32_t result;
    Calls calls;
  };
  // Each list of calls shows where the command stopped. The result 3 shows that a positive value
  // counts as a failure too, and -9 comes only after all five calls.
  const Case cases[] = {
      {R"({"verify_result": -5})", -5, {"6/1", "5/1"}},
      {R"({"verify_result": 3})", 3, {"6/1", "5/1"}},
      {R"({"lock_result": -1})", -1, {"6/1"}},
      {R"({"prepare_result": -9})", -9, {"6/1", "5/1", "5/3", "5/2", "6/2"}},
  };
  start("{}");
  for (const Case& c : cases) {
    // Clears the previous case's calls, so calls() shows this request alone.
    std::filesystem::remove(secure("kernel.journal"));
    set_kernel(c.model);
    EXPECT_EQ(ask(kVerify), answered(0, c.result)) << c.model;
    EXPECT_EQ(calls(), c.calls) << c.model;
  }
  EXPECT_EQ(priority_of(kTag, "hvd verify failed!! "), 6);
  EXPECT_EQ(priority_of(kTag, "unable (-5) to handle request "), 6);
  // The last case locked the memory and started the modem.
  EXPECT_EQ(kernel_state("ddr_locked"), "true");
  EXPECT_EQ(kernel_state("modem_running"), "true");
}

TEST_F(Halvard, VerifyFailureLeavesTheMemoryLocked) {
  start(R"({"verify_result": -5})");
  EXPECT_EQ(ask(kVerify), answered(0, -5));
  // A refused image does not open the memory again; that takes the unlock command.
  EXPECT_EQ(kernel_state("ddr_locked"), "true");
  EXPECT_EQ(kernel_state("modem_running"), "false");
}

TEST_F(Halvard, ShortTableIsRefusedUntouched) {
  start("{}");
  // Ten of 68 bytes: refused with -7 before the kernel is called or a table line is logged.
  EXPECT_EQ(ask(le32hex(0) + hex(table().substr(0, 10))), answered(0, -7));
  EXPECT_TRUE(calls().empty());
  for (const std::string& line : log_lines(kTag)) EXPECT_EQ(line.find("dump_table"), line.npos);
  // Bytes past the table are ignored.
  EXPECT_EQ(ask(kVerify + "ffffffff"), kAnswered);
}

TEST_F(Halvard, UnlockStopsTheModemAndOpensTheMemory) {
  // Starts locked and running, so both state checks below see a real change.
  start(R"({"ddr_locked": true, "modem_running": true})");
  EXPECT_EQ(ask(kUnlock), le32hex(3));
  // Device 5 comes before device 6 here, the reverse of how the verify command begins.
  EXPECT_EQ(calls(), (Calls{"5/0", "6/0"}));
  EXPECT_EQ(kernel_state("ddr_locked"), "false");
  EXPECT_EQ(kernel_state("modem_running"), "false");
  set_kernel(R"({"unlock_result": -4})");
  EXPECT_EQ(ask(kUnlock), answered(2, -4));
  EXPECT_EQ(priority_of(kTag, "TA:SEC_FIREWALL_UNLOCK_CP_DDR() ret = -4"), 4);
}

TEST_F(Halvard, UnknownAndShortMessages) {
  start("{}");
  // 5 already has its low bit set, so the reply repeats the same word.
  EXPECT_EQ(ask(le32hex(5)), answered(5, -7));
  // Three bytes cannot hold a command word, so there is nothing to answer and the channel is
  // closed.
  EXPECT_EQ(client(kPort, {"000000"}), Calls{"closed"});
  EXPECT_TRUE(logged_starting(kTag, "invalid message of size (3) for chan ("));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Halvard, ClientWithoutBuffersIsClosed) {
  start("{}");
  EXPECT_EQ(client(kPort, {kUnlock}, {"--bufs", "0"}), Calls{"closed"});
  EXPECT_EQ(priority_of(kTag, "unable (-9) to send response "), 6);
  // The command was carried out before its reply failed; a closed channel does not mean that
  // nothing happened.
  EXPECT_EQ(calls(), (Calls{"5/0", "6/0"}));
}

TEST_F(Halvard, ErrorEventOnAChannelAborts) {
  start_kernel();
  htest::ChildProcess& app = start_app(HALVARD_PROGRAM, kPort);
  htest::ChildProcess& held = start_client(kPort, {le32hex(5)});
  // Waiting for the answer makes sure that the channel is accepted and idle before the event is
  // injected.
  ASSERT_TRUE(held.wait_for_out(answered(5, -7), std::chrono::seconds(10)));
  EXPECT_EQ(control(kPort, "event chan last 2"), "ok");
  const htest::ProcessResult result = app.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.term_signal, SIGABRT);
  EXPECT_TRUE(logged_starting(kTag, "error event (0x2) for chan ("));
}

TEST_F(Halvard, FailedWaitEndsTheApplication) {
  start_kernel();
  htest::ChildProcess& app = start_app(HALVARD_PROGRAM, kPort);
  EXPECT_EQ(control(kPort, "fail wait_any -5"), "ok");
  const htest::ProcessResult result = app.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(priority_of(kTag, "wait_any failed (-5)"), 6);
}

TEST_F(Halvard, SecondInstanceCannotCreateThePort) {
  start("{}");
  const htest::ProcessResult second = htest::run_program(HALVARD_PROGRAM, {HALVARD_PROGRAM});
  // An exit status keeps only the low 8 bits, so -14 is seen as 242.
  EXPECT_EQ(second.exit_code, -14 & 0xFF);
  EXPECT_TRUE(logged(kTag, "Failed (-14) to create port " + kPort));
  EXPECT_TRUE(logged(kTag, "failed (-14) to initialize halvard"));
}

}  // namespace
