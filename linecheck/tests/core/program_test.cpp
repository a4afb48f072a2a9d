// linecheck as a process in a temporary handset root: the fake modem on ptys, a key device, the
// fb0 stand-in, the program clock at 20 times.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "fake_modem.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "platform/sockets.h"
#include "root_layout.h"

namespace {

using linecheck_test::ModemChannel;
using linecheck_test::Program;
using linecheck_test::reply_lines;

constexpr int kVolumeDown = 114, kVolumeUp = 115, kPower = 116;

class LinecheckProgram : public htest::HandsetTest {
 protected:
  // A key for a menu loop: sent again when the loop does not take it within 3 s (a key that
  // arrives while a test function returns is emptied from the queue with the rest).
  void press(const Program& program, int code) {
    const std::string taken = "the pressed key = " + std::to_string(code);
    const size_t before = taken_count(program, taken);
    for (int attempt = 0; attempt < 5; ++attempt) {
      keys.key(code, 1);
      if (htest::eventually([&] { return taken_count(program, taken) > before; },
                            std::chrono::seconds(3))) {
        return;
      }
    }
    ADD_FAILURE() << "the menu never took key " << code;
  }
  // A key for a page, sent once the page waits for it (the wait's n-th "waite key" line).
  void answer(const Program& program, std::string_view wait_line, size_t n, int code) {
    ASSERT_TRUE(program.wait_for(wait_line, n)) << wait_line;
    keys.key(code, 1);
  }
  static size_t taken_count(const Program& program, const std::string& taken) {
    size_t n = 0;
    for (const auto& r : program.records()) {
      const size_t at = r.text.find(taken);
      n += at != std::string::npos && at + taken.size() == r.text.size();
    }
    return n;
  }

  htest::InputDevice keys{root, 0, "gpio-keys"};
};

TEST_F(LinecheckProgram, RunsFromStartUpThroughItsPagesToRebootAndReset) {
  linecheck_test::RootLayout layout;
  // The SIM test alone on the phone's list, the telephone test alone on the spot checks.
  for (int id = 0; id < 64; ++id) {
    layout.pcba_conf += std::to_string(id) + "\t" + (id == 15 || id == 26 ? "1" : "0") + "\tx\n";
  }
  linecheck_test::lay_out_root(root, layout);
  root.write_file("/data/vmark/linecheck_log/linecheck.log", "the previous start\n");
  root.write_file("/cache/recovery/command", std::string(300, 'x') + "\n");
  root.set_property("ro.modem.w.count", "1");
  ModemChannel w1(root, "/dev/stty_w1");
  ModemChannel w2(root, "/dev/stty_w2");
  ModemChannel w0(root, "/dev/stty_w0");
  ModemChannel w3(root, "/dev/stty_w3");
  w1.reply("AT+CGMR", reply_lines({"+CGMR: BOOK-1", "OK"}));
  w1.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
  w2.reply("AT+CREG?", reply_lines({"+CREG: 2,1", "OK"}));
  w0.send(std::string(100, 'r'));

  Program program(root, LINECHECK_PROGRAM);
  ASSERT_TRUE(program.wait_for("main: native mmi: show root menu"));
  ASSERT_TRUE(keys.wait_open());
  ASSERT_TRUE(program.wait_for("modem_init_func: get imei[0]: "));
  EXPECT_EQ(root.read_file("/data/vmark/linecheck_log/last_linecheck.log"),
            "the previous start\n");
  EXPECT_TRUE(htest::eventually([&] { return w0.unread() == 0; }));

  // The SIM test from the phone's single tests: the worker's pass key ends it.
  for (int i = 0; i < 3; ++i) press(program, kVolumeDown);
  press(program, kVolumeUp);
  press(program, kVolumeUp);
  ASSERT_TRUE(program.wait_for("sim_check_thread: get sim1, state=0"));
  ASSERT_TRUE(program.wait_for("ui_handle_button: mmitest keyVD solved"));
  press(program, kPower);

  // The telephone test from the spot checks, passed by the operator.
  press(program, kVolumeDown);
  press(program, kVolumeUp);
  press(program, kVolumeUp);
  answer(program, "ui_handle_button: mmitest waite key", 2, kVolumeDown);
  ASSERT_TRUE(program.wait_for("ui_handle_button: mmitest keyVD solved", 2));
  press(program, kPower);
  EXPECT_EQ(w2.commands(),
            (std::vector<std::string>{"AT+SFUN=2", "AT+SFUN=5", "AT+TKTESTMODEM=15,10",
                                      "AT+SFUN=4", "AT+CREG?", "ATD112@1,#;", "AT+SSAM=1", "ATH",
                                      "AT"}));

  // The phone information menu: RF, versions, phone information.
  press(program, kVolumeDown);
  press(program, kVolumeUp);
  press(program, kVolumeUp);
  answer(program, "ui_wait_button: mmitest waite key", 1, kPower);
  ASSERT_TRUE(program.wait_for("test_cali_info: exist"));
  press(program, kVolumeDown);
  press(program, kVolumeUp);
  answer(program, "ui_handle_button: mmitest waite key", 3, kPower);
  ASSERT_TRUE(program.wait_for("test_version_show: modemver: +CGMR: BOOK-1"));
  press(program, kVolumeDown);
  press(program, kVolumeUp);
  answer(program, "ui_wait_button: mmitest waite key", 2, kPower);
  ASSERT_TRUE(program.wait_for("test_phone_info_show: exist"));
  press(program, kPower);

  // Reboot, then restore the factory settings.
  for (int i = 0; i < 4; ++i) press(program, kVolumeDown);
  press(program, kVolumeUp);
  ASSERT_TRUE(program.wait_for("phone_reboot: ==== phone_reboot enter ===="));
  press(program, kVolumeDown);
  press(program, kVolumeUp);
  ASSERT_TRUE(htest::eventually([&] { return root.records("reboot").size() == 2; }));
  EXPECT_EQ(root.records("reboot"),
            (std::vector<std::string>{"0xDEAD0003 0 normal", "0xDEAD0003 0 recovery"}));
  EXPECT_EQ(root.read_file("/cache/recovery/command"),
            "--wipe_data\n--locale=zh_CN\n--reason=wipe_data_via_recovery\n");

  // Both tests were recorded in the whole-phone result file.
  const std::string phone = root.read_file("/productinfo/wholephonetest.txt");
  ASSERT_EQ(phone.size(), 256u);
  EXPECT_EQ(phone[15 * 4 + 3], 1);
  EXPECT_EQ(phone[26 * 4 + 3], 1);
  EXPECT_TRUE(program.running());
  EXPECT_FALSE(root.read_file("/data/vmark/linecheck_log/linecheck.log").empty());
}

TEST_F(LinecheckProgram, WaitsForTheModemWhenTheCommandLineAsks) {
  linecheck_test::RootLayout layout;
  layout.cmdline = "console=ttyS1 modem=shutdown\n";
  linecheck_test::lay_out_root(root, layout);
  base::unique_fd server(
      socket_local_server("control_modem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM));
  ASSERT_TRUE(server.valid());
  Program program(root, LINECHECK_PROGRAM);

  base::unique_fd first(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(base::write_fully(first.get(), "Modem Assert"));
  ASSERT_TRUE(program.wait_for("detect_modem_control: read numRead=12, buf=Modem Assert"));
  first.reset();  // closed early: connected again
  base::unique_fd second(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(program.count("main: mmitest start ui_init!!"), 0u);
  EXPECT_TRUE(htest::Display(root).frame_files().empty());  // nothing drawn yet
  ASSERT_TRUE(base::write_fully(second.get(), "Modem Alive"));
  ASSERT_TRUE(program.wait_for("main: native mmi: show root menu"));
  EXPECT_EQ(program.count("detect_modem_control: Modem is Alive"), 1u);
  EXPECT_FALSE(htest::Display(root).frame_files().empty());
}

}  // namespace
