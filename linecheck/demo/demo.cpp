// linecheck at work for scripts/demo, with the tests' peers: a handset root laid out as the
// program tests lay it out (in TMPDIR), the fake modem on ptys, a key device, the frame buffer
// whose frames are kept as PNG files. Starts the program, shows the modem's AT exchange and the
// root menu, runs the key test of the board's single tests with keys, passes it, opens the
// board's result page, and prints the result file and the log; the pictures of each step are
// copied into KEEP_DIR. Ends with status 0 when every step came as it should.
//
//   linecheck_demo LINECHECK_PROGRAM KEEP_DIR
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_modem.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/process.h"
#include "root_layout.h"

namespace {

namespace fs = std::filesystem;
using linecheck_test::ModemChannel;
using linecheck_test::Program;
using linecheck_test::reply_lines;
using namespace std::chrono_literals;

constexpr int kVolumeDown = 114, kVolumeUp = 115, kPower = 116;
// The program's clock runs this many times faster: a key wait of 20 s takes 4 s.
constexpr int kTimeScale = 5;

void step(const std::string& text) { printf("\n== %s\n", text.c_str()); }

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

class Demo {
 public:
  explicit Demo(const std::string& keep) : keep_(keep) {
    // The default configuration, without the Menu key: the key test asks for the keys listed.
    linecheck_test::RootLayout layout;
    layout.pcba_conf = linecheck_test::default_pcba_conf();
    const size_t menu = layout.pcba_conf.find("key\tMenu\t139\n");
    if (menu != std::string::npos) layout.pcba_conf.erase(menu, 13);
    linecheck_test::lay_out_root(root_, layout);
    root_.set_property("ro.modem.w.count", "1");
    w1_.reply("AT+CGMR", reply_lines({"+CGMR: BOOK-1", "OK"}));
    w1_.reply("AT+CGSN", reply_lines({"861234567890123", "OK"}));
    w1_.reply("AT+EUICC?", reply_lines({"+EUICC: 0", "OK"}));
    w0_.send("a line the read-back channel carries\r\n");
    printf(
        "handset root %s: PCBA.conf (every item with a test supported; keys power,\n"
        "volume-down, volume-up), fonts, fb0 720x1280,\n"
        "the modem's channels /dev/stty_w0..w3 (ptys), the key device /dev/input/event0\n",
        root_.dir().c_str());
  }

  void start(const std::string& program) {
    step("linecheck starts (its clock 5 times faster) and talks to the modem on /dev/stty_w1");
    program_ = std::make_unique<Program>(root_, program, kTimeScale);
    require(program_->wait_for("main: native mmi: show root menu"), "no root menu");
    require(keys_.wait_open(), "the key device was not opened");
    require(program_->wait_for_containing("modem_init_func: get imei["),
            "the modem initialisation did not end");
    for (const std::string& command : w1_.commands()) {
      printf("linecheck -> %s\n", command.c_str());
    }
    printf("(the modem answers \"+CGMR: BOOK-1\", an IMEI, \"+EUICC: 0\" where asked, else OK)\n");
    keep_frame("root-menu");
  }

  // What the modem got and the log's last records, when a step failed.
  void explain() const {
    printf("the modem got:");
    for (const std::string& command : w1_.commands()) printf(" %s;", command.c_str());
    printf("\nthe log's last records:\n");
    const std::vector<htest::LogRecord> log = htest::read_log_file(root_.log_path());
    for (size_t i = log.size() > 15 ? log.size() - 15 : 0; i < log.size(); ++i) {
      printf("%d %s: %s\n", log[i].prio, log[i].tag.c_str(), log[i].text.c_str());
    }
  }

  void run() {
    step("Volume-down twice moves to \"PCBA单项测试\", volume-up opens it");
    select_row(2, "set_menu: PCBA_TEST_MENU", "board-single-tests");
    step("Volume-down four times moves to \"按键\" (the key test), volume-up runs it");
    select_row(4, "test_key_start: mmitest start", "key-test");
    step("The operator presses each key of PCBA.conf: power, volume-down, volume-up");
    // The page presents a frame for each key taken, then "测试成功!" for a second of the
    // program's clock before the menu comes back.
    const size_t shown = frames().size();
    for (const int code : {kPower, kVolumeDown, kVolumeUp}) {
      keys_.key(code, 1);
      require(
          program_->wait_for_containing("test_key_start: mmitest key = " + std::to_string(code)),
          "the key test did not take key " + std::to_string(code));
      printf("key %d taken by the key test\n", code);
    }
    require(program_->wait_for("test_key_start: mmitest key over"), "the key test did not end");
    require(htest::eventually([&] { return frames().size() > shown + 3; }, 5s),
            "the key test did not show its result");
    keep(frames()[shown + 3], "key-test-passed");
    step("Back to the root menu (power): the board's results are written on leaving the menu");
    press(kPower);
    require(htest::eventually([&] { return result(3) == 1; }), "no pass recorded for item 3");
    printf("item 3 (the key test) is recorded as passed in /productinfo/PCBAtest.txt\n");

    step("Down to \"PCBA测试结果\", volume-up: the result page");
    select_row(4, "set_menu: PCBA_RESULT_MENU", "board-results");

    step(
        "The board's result file /productinfo/PCBAtest.txt: 64 records {kind, id, supported, "
        "result}, byte 255 the overall result");
    const std::string set = root_.read_file("/productinfo/PCBAtest.txt");
    printf("%zu bytes; ", set.size());
    int supported = 0;
    for (size_t i = 0; i + 4 <= 256 && i + 4 <= set.size(); i += 4) supported += set[i + 2] == 1;
    printf("%d items supported; tested:", supported);
    for (size_t i = 0; i + 4 <= 256 && i + 4 <= set.size(); i += 4) {
      if (set[i + 3] != 0) {
        printf(" id %d result %d (%s)", set[i + 1], set[i + 3],
               set[i + 3] == 1 ? "passed" : "failed");
      }
    }
    printf("\n");
    require(set.size() == 256, "the result file is not 256 bytes");

    step("What else linecheck left behind");
    for (const char* what : {"reboot", "shell"}) {
      const auto records = root_.records(what);
      printf("--- .platform/%s: %zu records\n", what, records.size());
      for (const std::string& line : records) printf("%s\n", line.c_str());
    }
    const std::vector<std::string> all_frames = frames();
    printf("--- %zu frames presented (.platform/frames/*.png); the steps' pictures were kept\n",
           all_frames.size());
    const std::vector<htest::LogRecord> log = program_->records();
    printf("--- the log (%s): %zu records; the menus and keys:\n", root_.log_path().c_str(),
           log.size());
    for (const htest::LogRecord& r : log) {
      if (r.text.find("set_menu:") != std::string::npos ||
          r.text.find("the pressed key") != std::string::npos ||
          r.text.find("enter function") != std::string::npos ||
          r.text.find("solved") != std::string::npos) {
        printf("%d %s: %s\n", r.prio, r.tag.c_str(), r.text.c_str());
      }
    }
  }

 private:
  std::vector<std::string> frames() const { return htest::Display(root_).frame_files(); }

  void keep(const std::string& frame, const std::string& name) {
    // The program may still be writing the file: wait until it reads as a whole picture.
    htest::eventually(
        [&] {
          try {
            htest::Display::read_png(frame);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        5s);
    const fs::path to = fs::path(keep_) / (name + ".png");
    fs::copy_file(frame, to, fs::copy_options::overwrite_existing);
    printf("picture: %s\n", to.c_str());
  }
  // The frame presented last, once no new frame has come for 300 ms (at most 5 s).
  void keep_frame(const std::string& name) {
    size_t count = frames().size();
    for (int i = 0; i < 17; ++i) {
      std::this_thread::sleep_for(300ms);
      const size_t now = frames().size();
      if (now > 0 && now == count) break;
      count = now;
    }
    require(count > 0, "no frame presented");
    keep(frames().back(), name);
  }

  // Moves the highlight down `downs` rows and runs the row (volume-up), then waits for the log
  // line that shows it ran and keeps the picture.
  void select_row(int downs, const std::string& logged, const std::string& picture) {
    for (int i = 0; i < downs; ++i) press(kVolumeDown);
    press(kVolumeUp);
    require(program_->wait_for_containing(logged), "no \"" + logged + "\" in the log");
    keep_frame(picture);
  }

  // A key for a menu loop: sent again when the loop has not taken it within 3 s.
  void press(int code) {
    const std::string taken = "the pressed key = " + std::to_string(code);
    const auto count = [&] {
      size_t n = 0;
      for (const htest::LogRecord& r : program_->records()) n += r.text.ends_with(taken);
      return n;
    };
    const size_t before = count();
    for (int attempt = 0; attempt < 5; ++attempt) {
      keys_.key(code, 1);
      if (htest::eventually([&] { return count() > before; }, 3s)) {
        printf("key %d (%s) taken\n", code,
               code == kVolumeDown ? "volume-down"
               : code == kVolumeUp ? "volume-up"
                                   : "power");
        return;
      }
    }
    throw std::runtime_error("the menu never took key " + std::to_string(code));
  }

  int result(int id) const {
    const std::string set = root_.read_file("/productinfo/PCBAtest.txt");
    const size_t at = static_cast<size_t>(id) * 4 + 3;
    return at < set.size() ? set[at] : -1;
  }

  std::string keep_;
  htest::HandsetRoot root_;
  ModemChannel w1_{root_, "/dev/stty_w1"};
  ModemChannel w2_{root_, "/dev/stty_w2"};
  ModemChannel w0_{root_, "/dev/stty_w0"};
  ModemChannel w3_{root_, "/dev/stty_w3"};
  htest::InputDevice keys_{root_, 0, "gpio-keys"};
  std::unique_ptr<Program> program_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: linecheck_demo LINECHECK_PROGRAM KEEP_DIR\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::unique_ptr<Demo> demo;
  try {
    demo = std::make_unique<Demo>(argv[2]);
    demo->start(argv[1]);
    demo->run();
  } catch (const std::exception& e) {
    printf("FAILED: %s\n", e.what());
    if (demo) demo->explain();
    return 1;
  }
  return 0;
}
