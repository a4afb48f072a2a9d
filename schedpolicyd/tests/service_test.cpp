// The service as a binder object: registration, the base transactions, the interface token,
// several clients at once and a restart over a left-over socket.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "service_runner.h"

namespace schedpolicyd_test {
namespace {

// Spelled out here instead of taken from the service, so a changed descriptor makes the tests
// fail.
const std::string kDescriptor = "android.os.ISchedulingPolicyService";

// The descriptor as an interface reply carries it: length, UTF-16 units, a 0 unit, padding.
std::string descriptor_reply_hex() {
  // Writes the bytes lowest first, as they lie in the parcel: the name's length 35 becomes
  // "23000000".
  auto word = [](uint32_t v) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                  v >> 24);
    return std::string(hex);
  };
  std::string hex = word(static_cast<uint32_t>(kDescriptor.size()));
  for (char c : kDescriptor) {
    char unit[5];
    // An ASCII character is the low byte of its UTF-16 unit, so 'a' becomes "6100".
    std::snprintf(unit, sizeof unit, "%02x00", static_cast<unsigned char>(c));
    hex += unit;
  }
  // Padding fills the last 4-byte word, which is 8 hex digits. The 35 characters and the 0 unit
  // take 72 bytes, so this name needs none; one of 34 characters would need two bytes.
  hex += "0000";
  while (hex.size() % 8 != 0) hex += "00";
  return hex;
}

// Starts the service without asking for root, since these tests change no thread's scheduling.
class Service : public ServiceTest {
 protected:
  void SetUp() override { start_service(); }
};

// The exact record ties the registration to the running process and shows the isolated-caller flag
// that main passes as true.
TEST_F(Service, PublishedForIsolatedCallersWithAnOpenSocket) {
  EXPECT_EQ(root.records("service_manager"),
            std::vector<std::string>{"addService scheduling_policy allowIsolated=1 pid=" +
                                     std::to_string(service_pid())});
  EXPECT_TRUE(root.exists("/dev/binder/scheduling_policy"));
}

struct BaseCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> expected;  // output lines, "%D" is the descriptor's reply
};

class BaseTransactions : public Service, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(BaseTransactions, AnswerAsTheBinderBase) {
  // A copy, because the parameter is const and the placeholder is replaced in place.
  std::vector<std::string> expected = GetParam().expected;
  for (std::string& line : expected) {
    if (const size_t at = line.find("%D"); at != std::string::npos) {
      line.replace(at, 2, descriptor_reply_hex());
    }
  }
  EXPECT_EQ(client(GetParam().args), expected);
}

// Status -74 is the binder base's answer to a code it does not know, even with the right token.
// Status -1 is the service's own refusal of code 1 when the token is wrong or absent, before it
// reads the integers. The four clients expect identical lines, so the order in which they finish
// does not matter.
INSTANTIATE_TEST_SUITE_P(
    Codes, BaseTransactions,
    ::testing::Values(BaseCase{"Ping", {"call", "0x5F504E47"}, {"status=0 reply="}},
                      BaseCase{"Interface", {"call", "0x5F4E5446"}, {"status=0 reply=%D"}},
                      BaseCase{"DumpWritesNothing",
                               {"call", "0x5F444D50", "--dump-pipe"},
                               {"status=0 reply=", "written=0"}},
                      // The argument count is the sender's; the list ends with the data.
                      BaseCase{"DumpWithAHugeCountAndStrayBytes",
                               {"call", "0x5F444D50", "--ints=-1,2147483647", "--bytes", "0a0b0c"},
                               {"status=0 reply="}},
                      BaseCase{"UnknownCode",
                               {"call", "2", "--token", kDescriptor, "--ints", "1,1,1"},
                               {"status=-74 reply="}},
                      BaseCase{"WrongToken",
                               {"call", "1", "--token", "android.os.IOther", "--ints", "1,1,2"},
                               {"status=-1 reply="}},
                      BaseCase{"NoToken", {"call", "1"}, {"status=-1 reply="}},
                      BaseCase{"FourClientsAtOnce",
                               {"call", "0x5F504E47", "--clients", "4"},
                               {"status=0 reply=", "status=0 reply=", "status=0 reply=",
                                "status=0 reply="}}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGKILL gives the service no chance to clean up, so its socket file stays behind. The restarted
// service must take over that path, and the ping proves that the new socket answers.
TEST_F(Service, RestartReplacesTheSocketOfAKilledService) {
  service_->send_signal(SIGKILL);
  // The old process has to be gone before the restart, or it could still be the one answering.
  service_->wait(std::chrono::seconds(10));
  ASSERT_TRUE(root.exists("/dev/binder/scheduling_policy"));
  start_service();
  EXPECT_EQ(client({"call", "0x5F504E47"}), std::vector<std::string>{"status=0 reply="});
  // The records outlive the killed process, so there is one registration for each start.
  EXPECT_EQ(root.records("service_manager").size(), 2u);
}

}  // namespace
}  // namespace schedpolicyd_test
