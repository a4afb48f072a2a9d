// The bytes the tool sends, read back by an independent decoder in python3.
#include "fake_driver.h"
#include "htest/files.h"
#include "tool_runner.h"

#include "htest/handset_root.h"
#include "htest/process.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdio>
#include <fstream>

namespace ostrel_test {
namespace {

class DecoderTest : public htest::HandsetTest {
 protected:
  // Runs the command and decodes the request it sent last.
  std::string decode_last_request(const std::vector<std::string>& words) {
    // The driver has to exist before the tool runs, since its constructor installs the send and
    // receive hooks.
    FakeDriver driver;
    driver.answer_drv_info();
    // The id 0 matches few commands, and it does not need to: a request is recorded when it is
    // sent, before any reply is judged.
    driver.answer_rf(0, 0, {});
    run_tool(words);
    if (driver.requests().empty()) {
      ADD_FAILURE() << "no request was sent";
      return {};
    }
    const std::string path = root.path("/request.bin");
    const Bytes& raw = driver.requests().back().raw;
    htest::write_file(path, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const htest::ProcessResult result = htest::run_program("python3", {OSTREL_DECODER, path});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result.out;
  }

  static std::string ifindex_attr() {
    const unsigned index = if_nametoindex("wlan0");
    char text[32];
    // The four bytes are written lowest first, so interface index 3 gives "attr1=03 00 00 00".
    std::snprintf(text, sizeof(text), "attr1=%02x %02x %02x %02x\n", index & 0xFF,
                  (index >> 8) & 0xFF, (index >> 16) & 0xFF, index >> 24);
    return text;
  }
};

TEST_F(DecoderTest, RequestsDecodeIndependently) {
  struct Case {
    std::vector<std::string> words;
    const char* cmd_line;
    const char* request;
  };
  // In attr2 the two bytes after the id hold the payload length, low byte first. For set_pkt_len
  // that is 02 00, and dc 05 reads back as 0x05dc = 1500. The get_reg offset "1000" is taken as
  // hex, so it appears as 00 10 00 00, and its payload is 1 + 4 + 4 = 9 bytes.
  const Case cases[] = {
      {{"get_rate"}, "family=1022 flags=REQUEST|ACK cmd=1 version=0 reserved=0\n",
       "attr2=01 0c 00 00\n"},
      {{"set_pkt_len", "1500"}, "family=1022 flags=REQUEST|ACK cmd=1 version=0 reserved=0\n",
       "attr2=01 11 02 00 dc 05\n"},
      {{"get_reg", "phy0", "1000"}, "family=1022 flags=REQUEST|ACK cmd=1 version=0 reserved=0\n",
       "attr2=01 22 09 00 01 00 10 00 00 01 00 00 00\n"},
      {{"set_wmm", "vo", "2", "3", "1", "10"},
       "family=1022 flags=REQUEST|ACK cmd=1 version=0 reserved=0\n",
       "attr2=01 33 06 00 03 02 03 01 0a 00\n"},
      // A refused command leaves the driver-information request as the last one sent.
      {{"set_rate", "x"}, "family=1022 flags=REQUEST|ACK cmd=2 version=0 reserved=0\n",
       "attr2=ff ff ff ff\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_last_request(c.words), c.cmd_line + ifindex_attr() + c.request)
        << c.words[0];
  }
}

}  // namespace
}  // namespace ostrel_test
