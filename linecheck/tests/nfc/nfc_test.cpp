// The NFC test: the controller's "/dev/sec-nfc" played by a request-device peer, the NFC module
// by the fake module and its socket peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/endian.h"
#include "core/families.h"
#include "core/registry.h"
#include "core/ui.h"
#include "fake_module.h"
#include "gps_fm_nfc_support.h"
#include "page_test.h"
#include "thread_starts.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using linecheck_test::HalCallPeer;
using linecheck_test::RequestDevicePeer;

// The s suffix keeps the zero bytes: built from a plain literal, the string would end at the first
// \x00. The third byte, 3, counts the bytes after the three-byte header, so the answer is 6 bytes
// long. The controller and the module both give it.
const std::string kResetRsp = "\x40\x00\x03\x00\x10\x01"s;
// CORE_INIT_RSP with firmware 1.2.258 at bytes 19 to 21.
const std::string kInitRsp = "\x40\x01\x14\x00"s + std::string(15, '\x01') + "\x12\x01\x02\x00"s;
// 5 + 13 = 18 bytes, the length the driver check asks for when it reads this answer.
const std::string kBootloaderInfo = "\x81\x00\x0e\x00\x81"s + std::string(13, '\x00');

// Gives two lower-case digits a byte with no separators, the form in which the module's peer
// writes packets: \x20\x01\x00 becomes "200100".
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Read as unsigned char because a plain char may be signed: 0x81 would then be negative and b >>
  // 4 would index before the table.
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// RF_INTF_ACTIVATED_NTF of a tag with this RF interface and protocol.
std::string activation(int interface, int protocol) {
  // activation(1, 2) gives "cb data 61050c01010200ff0100": after 61 05 come two fixed bytes, then
  // the interface (01) and the protocol (02). The tail needs its s suffix, as it starts with a
  // zero byte.
  return "cb data 6105" + hex("\x0c\x01"s + char(interface) + char(protocol) + "\x00\xff\x01\x00"s);
}

// Both halves of the NFC test run against scripts. The driver check sends requests and commands to
// `controller`, which looks its answers up in `answers`. Only after that passes does the module
// check run against `hal`, where a call gets its status at once and its follow-up delivers the
// callback that moves the program on.
class NfcTest : public linecheck_test::RadioPageTest {
 protected:
  void SetUp() override {
    RadioPageTest::SetUp();
    linecheck_test::install_fake(root, "nfc_nci.default.so");
    // The module brings the controller up as a controller with firmware answers.
    hal.set_follow_up("open", {"cb event 0 0"});
    // The keys are whole packets in hex, so they must match the program's bytes exactly. This is
    // the same reset command that `answers` holds as raw bytes.
    hal.set_follow_up("write 20000101", {"cb data " + hex(kResetRsp)});
    hal.set_follow_up("write 200100", {"cb data " + hex(kInitRsp)});
    // The program hands the init response on to core_initialized, so the key is built from the
    // same constant; changing kInitRsp keeps both in step.
    hal.set_follow_up("core_initialized " + hex(kInitRsp), {"cb event 2 0"});
    hal.set_follow_up("write 21000702040302050303", {"cb data 41000100"});
    // The length byte 1b is 27: one count byte, 0d, and 13 pairs of two bytes. If the program's
    // list of polled technologies changes, this key has to change with it.
    hal.set_follow_up("write 21031b0d0001010102010301050180018101820183018501060174017001",
                      {"cb data 41030100"});
  }
  // The module's answers cross a socket and a callback thread: the program's 1 s wait for the
  // discovery answer must stay long enough for that on a busy host.
  linecheck_test::TimeScale scale{5};
  // Runs the test; once polling, the module reports the packet.
  int run(const std::string& packet, size_t run_no = 1) {
    // On its own thread, since the call blocks until a verdict and the tag must be reported while
    // it runs.
    auto code = std::async(std::launch::async, linecheck::test_nfc_start);
    // The log keeps the lines of earlier runs, so a later run must wait for its own occurrence of
    // the line, the run_no-th. A fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(wait_for(
        "check_nfc_hal: nfc is polling, please put a type 1/2/4 tag to the antenna...", run_no));
    hal.send(packet);
    return code.get();
  }

  // Maps a command, byte for byte, to the controller's answer. The three entries are the three
  // writes of the driver check, in the order it sends them.
  std::map<std::string, std::string> answers = {{"\x00\x01\x00\x00"s, kBootloaderInfo},
                                                {"\x20\x00\x01\x01"s, kResetRsp},
                                                {"\x20\x01\x00"s, kInitRsp}};
  RequestDevicePeer controller{
      root, "/dev/sec-nfc",
      [](uint32_t, const std::string& arg) { return RequestDevicePeer::Answer{0, arg}; },
      [this](const std::string& bytes) -> std::optional<std::string> {
        std::string answer;
        {
          // The lock covers only the lookup. A late answer is copied out first, so that the sleep
          // below does not hold up a test calling set_answer or set_late.
          std::lock_guard lock(script_lock);
          const auto a = answers.find(bytes);
          // A packet that is not in the table yields no answer text at all, rather than an empty
          // one.
          if (a == answers.end()) return std::nullopt;
          if (bytes != late) return a->second;
          answer = a->second;
        }
        std::this_thread::sleep_for(1s);  // the program waits 0.2 s
        return answer;
      }};
  std::string late;  // the command the controller answers only after its read limit
  // The controller answers on its own thread while a test changes `answers` and `late`.
  std::mutex script_lock;
  void set_answer(const std::string& command, const std::string& answer) {
    std::lock_guard lock(script_lock);
    answers[command] = answer;
  }
  void set_late(const std::string& command) {
    std::lock_guard lock(script_lock);
    late = command;
  }
  // The status 0 says only that a call was accepted. Whether the open or the initialisation worked
  // arrives later as a "cb event" follow-up, which is what the failure cases change.
  HalCallPeer hal{root,
                  "nfc",
                  {{"open", "0"}, {"write", "0"}, {"core_initialized", "0"}, {"close", "0"}}};
};

TEST_F(NfcTest, AnActivatedTagIsClassifiedByItsInterfaceAndProtocol) {
  EXPECT_EQ(run(activation(1, 2)), 1);
  EXPECT_EQ(result(linecheck::ITEM_NFC), 1);
  const int green = linecheck::CL_GREEN;
  EXPECT_TRUE(rows_show(7, {{green, "Type 2 Tag."}, {green, "测试成功!"}}));
  // The full list is compared, so order and repeats count: the first request is made twice, with 2
  // and then 1, before the other two.
  EXPECT_EQ(controller.requests(), (std::vector<std::pair<uint32_t, std::string>>{
                                       {0x40045301, base::le32_bytes(2)},
                                       {0x40045301, base::le32_bytes(1)},
                                       {0x40045302, base::le32_bytes(0)},
                                       {0x40045303, base::le32_bytes(0)}}));
  EXPECT_EQ(controller.packets().size(), 7u);  // four requests, three writes
  // From kInitRsp: 0x12 gives 1 and 2, and 0x01 0x02 gives 0x0102 = 258. The driver check and the
  // module check each log it from their own answer.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "check_nfc: F/W version: 1.2.258"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "check_nfc_hal: F/W version: 1.2.258"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "check_nfc_hal: HAL reported open completed event!"));
  const std::vector<std::string> messages = hal.messages();
  // Guards the end() - 2 below, which would be out of range on a shorter list.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "open");
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"close", "device_close"}));

  // The first number is the interface, the second the protocol. An unknown pair still passes the
  // test: any activation shows that the antenna works, and only the text differs.
  const std::pair<std::pair<int, int>, const char*> others[] = {
      {{2, 4}, "Type 4 Tag."}, {{1, 1}, "Type 1 Tag."}, {{3, 3}, "Unknow tag"}};
  size_t run_no = 1;
  for (const auto& [tag, text] : others) {
    // Raised before use, since the first run above already logged the polling line once: these
    // runs wait for occurrences 2, 3 and 4.
    EXPECT_EQ(run(activation(tag.first, tag.second), ++run_no), 1) << text;
    EXPECT_TRUE(rows_show(7, {{green, text}, {green, "测试成功!"}}));
  }
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "check_nfc_hal: detect known tags."));
}

TEST_F(NfcTest, OtherNotificationsAreLoggedAndThePollingTimesOut) {
  auto code = std::async(std::launch::async, linecheck::test_nfc_start);
  ASSERT_TRUE(
      wait_for("check_nfc_hal: nfc is polling, please put a type 1/2/4 tag to the antenna..."));
  hal.send("cb data 60070103");  // CORE_GENERIC_ERROR_NTF
  ASSERT_TRUE(wait_for("check_nfc_hal: no tag activation (60 07, 4 bytes), still polling"));
  // Two bytes carry the right header but no interface or protocol, so the program must check the
  // length before it classifies.
  hal.send("cb data 6105");  // too short for an activation
  // Nothing more is sent, so this waits until the program's own polling limit ends the run.
  EXPECT_EQ(code.get(), 2);
  EXPECT_EQ(result(linecheck::ITEM_NFC), 2);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "check_nfc_hal: no tag activation (61 05, 2 bytes), still polling"));
  const int red = linecheck::CL_RED;
  EXPECT_TRUE(rows_show(7, {{red, "timeout"}, {red, "测试失败!"}}));
}

TEST_F(NfcTest, AWrongControllerAnswerFailsTheDriverCheck) {
  // The wrong answers keep the right lengths, 18, 6 and 4 + 19 = 23 bytes, so the reads succeed
  // and the content checks are what fails. One byte near the start or end is enough: 82 for 81, 02
  // for 01, 01 for 00.
  const std::pair<std::pair<std::string, std::string>, const char*> cases[] = {
      {{"\x00\x01\x00\x00"s, "\x81\x00\x0e\x00\x82"s + std::string(13, '\x00')},
       "check_nfc: bootloader info validation error"},
      {{"\x20\x00\x01\x01"s, "\x40\x00\x03\x00\x10\x02"s},
       "check_nfc: reset command validation error"},
      {{"\x20\x01\x00"s, "\x40\x01\x14\x01"s + std::string(19, '\x00')},
       "check_nfc: Initialze command validation error"},
  };
  for (const auto& [answer, message] : cases) {
    // A copy, not a reference: set_answer overwrites the entry, and the good answer must be put
    // back before the next case.
    const std::string good = answers.at(answer.first);  // only the test thread changes it
    set_answer(answer.first, answer.second);
    EXPECT_EQ(linecheck::test_nfc_start(), 2) << message;
    set_answer(answer.first, good);
    EXPECT_EQ(result(linecheck::ITEM_NFC), 2);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", message));
    EXPECT_TRUE(rows_show(3, {{linecheck::CL_RED, "失败"}}));
  }
  // The module was never opened, as a failed driver check ends the test.
  EXPECT_TRUE(hal.messages().empty());
}

TEST_F(NfcTest, AControllerThatDoesNotAnswerInTimeFailsTheDriverCheck) {
  // The lengths 18, 6 and 23 are those of the good answers, and 110 is ETIMEDOUT on Linux.
  const std::pair<std::string, const char*> cases[] = {
      {"\x00\x01\x00\x00"s,
       "check_nfc: read error, -1 of 18 bytes read[110][Connection timed out]"},
      {"\x20\x00\x01\x01"s, "check_nfc: read error, -1 of 6 bytes read[110][Connection timed out]"},
      {"\x20\x01\x00"s, "check_nfc: read error, -1 of 23 bytes read[110][Connection timed out]"},
  };
  for (const auto& [command, message] : cases) {
    // Replaces the previous late command, so the commands before it are answered promptly again
    // and the run gets as far as this one.
    set_late(command);
    EXPECT_EQ(linecheck::test_nfc_start(), 2) << message;
    EXPECT_EQ(result(linecheck::ITEM_NFC), 2);
    EXPECT_TRUE(log.has_containing("FACTORY", message)) << message;
    EXPECT_TRUE(rows_show(3, {{linecheck::CL_RED, "失败"}}));
  }
  EXPECT_TRUE(hal.messages().empty());
}

// The controller answers, but the worker that would look for a tag cannot be started: the test
// fails at once, the module untouched.
TEST_F(NfcTest, AWorkerThatCannotStartFailsTheTest) {
  EXPECT_EQ(linecheck_test::run_page_without_threads(linecheck::test_nfc_start), 2);
  EXPECT_EQ(result(linecheck::ITEM_NFC), 2);
  // 11 is EAGAIN, the error of a thread that cannot be created for lack of resources.
  EXPECT_TRUE(log.has_containing(
      "FACTORY", "test_nfc_start: mmitest create check_nfc_hal thread failed.[11]["));
  // Row 3 is green because the driver check had already passed; only the module check is missing.
  EXPECT_TRUE(rows_show(3, {{linecheck::CL_GREEN, "成功"}}));
  EXPECT_TRUE(hal.messages().empty());
}

TEST_F(NfcTest, AModuleThatFailsItsOpenFails) {
  // No callback at all, a reset response whose fourth byte is 01 where kResetRsp has 00, and an
  // open event with status 1 instead of 0.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "check_nfc_hal: open device timeout!"},
      {{"cb data 400003011001"}, "check_nfc_hal: HAL reported error reset response!"},
      {{"cb event 0 1"}, "check_nfc_hal: open device failed"},
  };
  for (const auto& [follow_up, message] : cases) {
    // Messages pile up over the cases, so each case compares only what came after this point.
    const size_t before = hal.messages().size();
    hal.set_follow_up("open", follow_up);
    EXPECT_EQ(linecheck::test_nfc_start(), 2) << message;
    EXPECT_EQ(result(linecheck::ITEM_NFC), 2);
    EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", message));
    const std::vector<std::string> messages = hal.messages();
    // No write follows a failed open, yet the module is still closed and released.
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<ptrdiff_t>(before),
                                       messages.end()),
              (std::vector<std::string>{"open", "close", "device_close"}));
  }
}

}  // namespace
