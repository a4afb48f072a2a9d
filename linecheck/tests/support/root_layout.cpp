/*
 * Prepares a handset root on disk and runs the program in it as a child process. The root has to
 * be laid out before a Program is constructed, because the child finds its configuration, fonts
 * and frame buffer there. From then on the tests follow the child through its log file, which is
 * read afresh for each query.
 */
#include "root_layout.h"

#include "core/items.h"
#include "htest/display.h"
#include "screen.h"

namespace linecheck_test {

namespace {

// Ids that have a test item.
bool has_item(int id) {
  using namespace linecheck;
  // Ids outside this table are written as unsupported in the default configuration, so a new item
  // has to be added here to be switched on.
  static const int kItems[] = {
      ITEM_LCD,          ITEM_TP,           ITEM_MULTITOUCH,    ITEM_KEY,
      ITEM_VIBRATOR,     ITEM_BACKLIGHT,    ITEM_FCAMERA,       ITEM_BCAMERA,
      ITEM_FLASH,        ITEM_MAINLOOPBACK, ITEM_ASSISLOOPBACK, ITEM_RECEIVER,
      ITEM_HEADSET,      ITEM_SDCARD,       ITEM_SIM,           ITEM_CHARGE,
      ITEM_FM,           ITEM_BT,           ITEM_WIFI,          ITEM_GPS,
      ITEM_RTC,          ITEM_OTG,          ITEM_TEL,           ITEM_NFC,
      ITEM_ASENSOR,      ITEM_MSENSOR,      ITEM_GSENSOR,       ITEM_LSENSOR,
      ITEM_PSENSOR,      ITEM_FINGERPRINT,  ITEM_LED,           ITEM_EMMC,
      ITEM_SOUNDTRIGGER, ITEM_FLASHLIGHT,   ITEM_FACAMERA,      ITEM_ACAMERA,
      ITEM_CALI_ASENSOR, ITEM_CALI_GSENSOR, ITEM_CALI_MSENSOR,  ITEM_CALI_PROSENSOR};
  for (int id_with_item : kItems) {
    if (id == id_with_item) return true;
  }
  return false;
}

}  // namespace

std::string default_pcba_conf() {
  std::string text = "# id\tsupported\tname\n";
  // Ids without an item still get a line, with "0" in the supported column; the name is the same
  // placeholder for each id.
  for (int id = 0; id < 64; ++id) {
    text += std::to_string(id) + "\t" + (has_item(id) ? "1" : "0") + "\titem\n";
  }
  text +=
      "sensor\tTs\tqelv-ts\n"
      "key\tPower\t116\n"
      "key\tVolumeDown\t114\n"
      "key\tVolumeUp\t115\n"
      "key\tMenu\t139\n";
  return text;
}

void lay_out_root(const htest::HandsetRoot& root, const RootLayout& layout) {
  for (const char* folder : {"/productinfo", "/data/vmark", "/data/misc", "/cache"}) {
    root.make_dir(folder);
  }
  // An empty text selects the default, so a layout cannot ask for an empty configuration file.
  root.write_file("/system/etc/PCBA.conf",
                  layout.pcba_conf.empty() ? default_pcba_conf() : layout.pcba_conf);
  root.write_file("/proc/cmdline", layout.cmdline);
  root.write_file("/proc/version", layout.kernel_version);
  install_fonts(root);
  const htest::Display display(root);
  display.make_fb0(layout.width, layout.height);
  display.keep_frames();
}

// Only a reference to the root is kept, so the root must outlive this object. With a time scale of
// 20 the child's environment gets "HANDSET_TIME_SCALE=20".
Program::Program(const htest::HandsetRoot& root, const std::string& program, int time_scale)
    : root_(root),
      process_(std::make_unique<htest::ChildProcess>(
          program, std::vector<std::string>{program},
          std::vector<std::string>{"HANDSET_TIME_SCALE=" + std::to_string(time_scale)})) {}

Program::~Program() = default;

std::vector<htest::LogRecord> Program::records() const {
  return htest::read_log_file(root_.log_path());
}

size_t Program::count(std::string_view text) const {
  return htest::count_text(records(), "FACTORY", text);
}

// Counts from the start of the log, so records written before the call also satisfy it. To wait
// for a repeat, pass the total expected: 2 for the second occurrence. The parameter hides the
// method count(), hence the explicit this.
bool Program::wait_for(std::string_view text, size_t count,
                       std::chrono::milliseconds timeout) const {
  return htest::eventually([&] { return this->count(text) >= count; }, timeout);
}

// One matching record is enough, and it may be older than the call.
bool Program::wait_for_containing(std::string_view fragment,
                                  std::chrono::milliseconds timeout) const {
  return htest::eventually(
      [&] { return htest::has_text_containing(records(), "FACTORY", fragment); }, timeout);
}

}  // namespace linecheck_test
