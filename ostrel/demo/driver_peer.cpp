// Runs one ostrel command against the tests' fake Wi-Fi driver, for the demonstration: the
// tool's whole flow (command look-up, encoding, the libnl exchange, the printed result) in
// this process, with the driver answering the driver-information request and then the RF
// request with status 0 and the reply data given. Prints each request and answer, writes
// each raw request to OUT_DIR/request-N.bin, then the tool's output and status.
//
//   ostrel_demo_driver OUT_DIR REPLY_HEX WORD...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command_table.h"
#include "fake_driver.h"
#include "tool_runner.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: ostrel_demo_driver OUT_DIR REPLY_HEX WORD...\n");
    return 2;
  }
  const std::string out_dir = argv[1];
  const ostrel_test::Bytes reply = ostrel_test::hex_bytes(argv[2]);
  const std::vector<std::string> words(argv + 3, argv + argc);
  const RfcalCommand* command = find_command(words.front().c_str());

  ostrel_test::FakeDriver driver;
  driver.answer_drv_info();
  if (command != nullptr) driver.answer_rf(command->id, 0, reply);
  const ostrel_test::ToolRun run = ostrel_test::run_tool(words);

  int n = 0;
  for (const ostrel_test::SentRequest& r : driver.requests()) {
    ++n;
    std::ofstream(out_dir + "/request-" + std::to_string(n) + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(r.raw.data()),
               static_cast<std::streamsize>(r.raw.size()));
    printf("driver <- request %d: generic netlink command %u, family %u", n, r.cmd, r.type);
    for (const auto& [type, bytes] : r.attrs) {
      printf(", attribute %d: %s", type, ostrel_test::hex_text(bytes).c_str());
    }
    printf("\n");
    if (n == 1) {
      printf("driver -> the 6 bytes of driver information: 11 22 33 44 55 66\n");
    } else {
      printf("driver -> RF reply, attribute 3: %s\n",
             ostrel_test::hex_text(ostrel_test::rf_reply(command->id, 0, reply)).c_str());
    }
  }
  printf("ostrel printed:\n%sexit status %d\n", run.out.c_str(), run.status);
  return run.status;
}
