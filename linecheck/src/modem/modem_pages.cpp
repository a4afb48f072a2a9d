// The modem's test pages: SIM (with its pre-test), telephone, RF calibration
// information.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "core/worker_page.h"
#include "info/info.h"
#include "modem/at.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "platform/handset_root.h"

namespace linecheck {

namespace {

// Tests the SIM cards, a phone call and the stored RF calibration texts. The SIM page and the
// pre-test both read the channels through sim_state and count 0 as success; the page does so in a
// worker that reports by virtual key, the pre-test in the calling thread. The telephone page opens
// its own AT device, sends the protocol commands, waits for registration, dials and leaves the
// verdict to the tester. The RF page talks to no device: it cuts texts already in memory into
// coloured lines and turns through them.
constexpr int kReplySize = 512;
constexpr int kEntryMax = 63;
constexpr int64_t kRegistrationWaitMs = 101 * 1000;

// The stop flag shared with run_worker_page: both loops of sim_check_thread go on only while it is
// true.
std::atomic<bool> sim_running{false};

// The SIM state the configured AT channel reports: the first number after the ':' that follows
// "EUICC", or -1 when the channel is not open (yet), the command fails or the reply names no
// "EUICC".
int sim_state(int channel, char* reply) {
  // The descriptor is read afresh on each call, so a channel opened after a failed check is found
  // by the next one.
  const int fd = modem_fds[channel];
  if (fd < 0) return -1;
  if (modem_send_at(fd, "AT+EUICC?", reply, kReplySize, 0) < 0) return -1;
  char* p = std::strstr(reply, "EUICC");
  int state = -1;
  // The order matters: the search result is tested for null before the pointer is moved, and the
  // number is read only once the pointer stands at the colon. A reply with "EUICC: 0" gives 0, one
  // with "EUICC: 2" gives 2.
  if (p == nullptr || at_skip_to_colon(&p) < 0 || at_next_int(&p, &state) < 0) return -1;
  return state;
}

// Draws one result per channel and then the overall one. Every state but 0 counts as a failure,
// including the -1 of a channel that is not open, so with states 0 and -1 the first line is green,
// the second red and the verdict 2. With no channels the loop is skipped and the verdict is 1.
void sim_check_thread() {
  bool all_present = true;
  int row = 6;
  const int channels = modem_channel_count();
  for (int i = 0; i < channels && sim_running; ++i) {
    char reply[kReplySize] = {};
    const int state = sim_state(i, reply);
    FLOG("%s: sim_check_thread line =%s\n", reply);
    FLOG("%s: get sim%d, state=%d\n", i + 1, state);
    ui_set_color(CL_WHITE);
    row = ui_show_text(row, 0, i == 0 ? "检测SIM卡1" : "检测SIM卡2");
    ui_set_color(state == 0 ? CL_GREEN : CL_RED);
    row = ui_show_text(row, 0, state == 0 ? "成功" : "失败") + 1;
    if (state != 0) all_present = false;
  }
  ui_set_color(all_present ? CL_GREEN : CL_RED);
  ui_show_text(row, 0, all_present ? "测试成功!" : "测试失败!");
  const int verdict = all_present ? 1 : 2;
  push_virtual_key(verdict);
  ui_clear_rows(4, 1);
  ui_set_color(CL_WHITE);
  ui_show_text(4, 0, "检测结果:");
  gr_flip();
  platform::sleep(1);
  // The page's wait empties the key queue when it begins: a verdict queued before that (with no
  // channel to ask the worker is done at once) is queued again each second until the wait has
  // ended.
  while (sim_running) {
    push_virtual_key(verdict);
    platform::sleep(1);
  }
}

// A registration reply: registered when the mode is 2 and the state 1, 5 or 8.
// A reply without "CREG" is not registered.
bool registered(const char* who, char* reply) {
  // "CREG: 2,1" gives mode 2 and state 1, so it is registered; "CREG: 0,1" is refused at the mode,
  // before its state is read.
  char* p = std::strstr(reply, "CREG");
  if (p == nullptr) return false;
  factory_log("%s: +CREG =%s\n", who, p);
  int mode = -1;
  if (at_skip_to_colon(&p) < 0) return false;
  at_next_int(&p, &mode);
  factory_log("%s: get ps mode=%d\n", who, mode);
  if (mode != 2) return false;
  int state = -1;
  at_next_int(&p, &state);
  factory_log("%s: get ps state=%d\n", who, state);
  return state == 1 || state == 5 || state == 8;
}

// The channel is forgotten before the close because the system may hand the same descriptor number
// to the next open, which would otherwise meet the old entry.
void close_call_channel(int fd) {
  at_channel_forget(fd);
  close(fd);
}

// One list of the RF page: entries after each ':' up to the next "BIT".
std::vector<page_line> cali_entries(const char* text, const char* from, const char* to) {
  std::vector<page_line> lines;
  const char* p = text;
  for (;;) {
    // With "A: calibrated BIT B: Not calibrated BIT" the first pass takes " calibrated " and the
    // second " Not calibrated ". The search resumes at the "BIT" just found, so text between it
    // and the next colon is dropped, as is a last entry with no "BIT" behind it.
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr) break;
    const char* bit = std::strstr(colon + 1, "BIT");
    if (bit == nullptr) break;
    std::string entry(colon + 1, static_cast<size_t>(bit - colon - 1));
    // The cut comes before the replacement, whose result may be longer than the entry; the size
    // passed to string_replace is that of the 64-byte buffer.
    if (entry.size() > kEntryMax) entry.resize(kEntryMax);
    char replaced[kEntryMax + 1];
    string_replace(replaced, sizeof replaced, entry.c_str(), from, to);
    lines.push_back({std::strstr(replaced, "Not") != nullptr ? CL_RED : CL_GREEN, replaced});
    p = bit;
  }
  return lines;
}

}  // namespace

int test_sim_start() {
  ui_clear_screen();
  ui_show_title("- SIM卡");
  ui_set_color(CL_WHITE);
  // While the modem is not ready the page shows a notice for 1.5 seconds and returns RL_NA without
  // saving a result or starting the worker.
  if (lte_enabled() && modem_ready == 0) {
    ui_show_text(2, 0, "后台正在打开SIM卡,请稍候测试");
    gr_flip();
    platform::sleep(1);
    platform::usleep(500 * 1000);
    return RL_NA;
  }
  ui_show_text(2, 0, "检测SIM卡中...");
  gr_flip();
  return run_worker_page({.item = ITEM_SIM,
                          .running = sim_running,
                          .worker = sim_check_thread,
                          .name = "sim_check_thread",
                          .pass_label = nullptr,
                          .fail_label = nullptr});
}

// The SIM check without a page or a worker. One state other than 0 fails the whole test, but the
// loop still visits the remaining channels so that each one's state is logged.
int test_sim_pretest() {
  int result = RL_PASS;
  const int channels = modem_channel_count();
  for (int i = 0; i < channels; ++i) {
    char reply[kReplySize] = {};
    const int state = sim_state(i, reply);
    FLOG("%s: test_sim_pretest   line =%s\n", reply);
    FLOG("%s: mmitest get sim%d, state=%d\n", i + 1, state);
    if (state != 0) result = RL_FAIL;
  }
  save_result(ITEM_SIM, result);
  return result;
}

int test_tel_start() {
  ui_clear_screen();
  ui_show_title("- 电话测试");
  ui_set_color(CL_GREEN);
  const bool lte_only = isLteOnly() == 1;
  int row = ui_show_text(2, 0, lte_only ? "10086拨打中....." : "112拨打中.....");
  row = ui_show_text(row, 0, "请注意通话语音");
  gr_flip();

  const std::string path =
      platform::handset_path(lte_enabled() ? "/dev/stty_lte2" : "/dev/stty_w2");
  FLOG("%s: mmitest tel test %s\n", path.c_str());
  const int fd = platform::device_open(path.c_str(), O_RDWR);
  if (fd < 0) {
    FLOG("%s: mmitest tel test failed[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
    save_result(ITEM_TEL, RL_FAIL);
    return RL_FAIL;
  }

  int protocol = -1;
  {
    // at_lock is held over the whole sequence, including the three-second pause, so that other
    // holders of the lock cannot put commands between these. It is released before the long wait
    // for registration. Only the result of the last command decides whether that wait starts.
    std::lock_guard lock(at_lock);
    tel_send_at(fd, "AT+SFUN=2", nullptr, 0, 0);
    tel_send_at(fd, "AT+SFUN=5", nullptr, 0, 0);
    platform::sleep(3);
    tel_send_at(fd, lte_only ? "AT+TKTESTMODEM=21,254" : "AT+TKTESTMODEM=15,10", nullptr, 0, 0);
    protocol = tel_send_at(fd, "AT+SFUN=4", nullptr, 0, 100);
  }

  bool on_network = false;
  if (protocol >= 0) {
    const int64_t start = platform::monotonic_ms();
    for (;;) {
      char reply[kReplySize] = {};
      if (tel_send_at(fd, "AT+CREG?", reply, sizeof reply, 0) >= 0 && registered(__func__, reply)) {
        on_network = true;
        break;
      }
      // The limit is tested after a query, so at least one is sent, and the one that crosses 101
      // seconds still counts if it reports registration.
      if (platform::monotonic_ms() - start >= kRegistrationWaitMs) break;
      platform::sleep(2);
    }
    if (!on_network) {
      FLOG("%s: mmitest tel test failed[%d][%s][%d]\n", ETIMEDOUT, std::strerror(ETIMEDOUT),
           __LINE__);
    }
  }
  if (!on_network) {
    ui_set_color(CL_RED);
    ui_show_text(row, 0, "打开协议栈失败,请稍后测试");
    gr_flip();
    platform::sleep(1);
    close_call_channel(fd);
    save_result(ITEM_TEL, RL_FAIL);
    return RL_FAIL;
  }

  // The semicolon at the end of the dial string asks for a voice call.
  tel_send_at(fd, lte_only ? "ATD10086;" : "ATD112@1,#;", nullptr, 0, 0);
  ui_show_text(row, 0, "已经拨出....");
  platform::usleep(200 * 1000);
  tel_send_at(fd, "AT+SSAM=1", nullptr, 0, 0);
  gr_flip();
  const int result = ui_handle_button("成功", nullptr, "失败");
  // The call is hung up whatever the tester pressed, and before the descriptor is closed, since
  // the command needs it.
  tel_send_at(fd, "ATH", nullptr, 0, 0);
  tel_send_at(fd, "AT", nullptr, 0, 0);
  close_call_channel(fd);
  save_result(ITEM_TEL, result);
  return result;
}

// Shows up to three lists and returns 0 on leaving, without saving a result. The first and third
// lists are skipped on an LTE-only handset, the second is filled only with LTE enabled; a skipped
// list stays empty and adds no page.
int test_cali_info() {
  ui_clear_screen();
  ui_show_title("- RF CALI测试");
  const bool lte_only = isLteOnly() == 1;
  std::vector<page_line> lists[3];
  if (!lte_only) lists[0] = cali_entries(cali_info, "calibrated", "cali");
  if (lte_enabled()) lists[1] = cali_entries(cali_info2, "BAND", "WCDMA BAND");
  if (!lte_only) lists[2] = cali_entries(cali_info1, "BAND", "WCDMA BAND");
  FLOG("%s: gsm_num = %d,%d,%d\n", static_cast<int>(lists[0].size()),
       static_cast<int>(lists[1].size()), static_cast<int>(lists[2].size()));

  // A page ends when its rows are used up and when a list ends.
  std::vector<std::vector<page_line>> pages;
  for (const auto& list : lists) {
    // With max_rows 20, a list of 45 lines gives pages of 20, 20 and 5, and the next list starts
    // on a page of its own.
    for (size_t i = 0; i < list.size(); i += static_cast<size_t>(max_rows)) {
      const size_t end = std::min(list.size(), i + static_cast<size_t>(max_rows));
      pages.emplace_back(list.begin() + static_cast<long>(i),
                         list.begin() + static_cast<long>(end));
    }
  }
  if (pages.empty()) pages.emplace_back();  // nothing calibrated to show: one empty page
  const int total = static_cast<int>(pages.size());

  for (int page = 0;;) {
    int row = 2;
    for (const page_line& line : pages[static_cast<size_t>(page)]) {
      ui_set_color(line.color);
      row = ui_show_text(row, 0, line.text.c_str());
    }
    ui_show_page_number(page + 1, total);
    for (;;) {
      const int key = ui_wait_button(nullptr, "下一页", "返回");
      if (key == KEY_VOLUMEDOWN || key == KEY_VIR_NEXT_PAGE) break;
      if (key == KEY_VIR_FAIL || key == KEY_POWER) {
        FLOG("%s: exist\n");
        return 0;
      }
      // An unexpected key does not turn the page: the last line is drawn again on its row, in its
      // own colour, and the wait starts over. An empty page has no last line to draw.
      FLOG("%s: the key is unexpected![%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
      const auto& shown = pages[static_cast<size_t>(page)];
      if (!shown.empty()) {
        ui_set_color(shown.back().color);
        ui_show_text(row - 1, 0, shown.back().text.c_str());
      }
    }
    // Wraps round: with three pages, index 2 is followed by 0.
    if (page + 1 >= total) {
      page = 0;
      FLOG("%s: turn to the first page\n");
    } else {
      ++page;
      FLOG("%s: turn to the next page\n");
    }
    ui_clear_screen();
    ui_show_title("- RF CALI测试");
  }
}

}  // namespace linecheck
