// The headset test: a worker follows the headset (the switch state node, or the jack and key
// input devices), loops the microphone into the headset while one is in, refuses the pass key
// while none is, and passes by itself after three changes of the headset key.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "base/unique_fd.h"
#include "core/config.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/input.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "core/worker_page.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/input.h"

namespace linecheck {

namespace {

constexpr int kFirstRow = 2;
constexpr int kKeyChangesToPass = 3;
constexpr int kKeyWaitMs = 500;

// The worker's state, reset by each test.
std::atomic<bool> headset_run{false};
int last_headset = -1;
int last_key = -1;
int key_changes = 0;
int key_row = kFirstRow + 3;  // below the three headset lines
int rows_end = kFirstRow;     // the row after the last one the worker drew
bool without_mic = false;     // the last headset seen had no microphone

void clear_drawn_rows() {
  if (rows_end > kFirstRow) ui_clear_rows(kFirstRow, rows_end - kFirstRow);
  rows_end = kFirstRow;
}

void show_key_state(const char* state) {
  ui_clear_rows(key_row, 1);
  ui_set_color(CL_WHITE);
  char line[128];
  std::snprintf(line, sizeof(line), "%s%s", "耳机按键状态:", state);
  const int end = ui_show_text(key_row, 0, line);
  if (end > rows_end) rows_end = end;
}

// The three lines of an inserted headset and the key-state line; pass allowed.
void show_inserted(bool mic, int mic_line_colour) {
  ui_pass_hidden = 0;
  ui_set_color(CL_WHITE);
  int row = ui_show_text(kFirstRow, 0, "耳机已插入!");
  ui_set_color(mic_line_colour);
  row = ui_show_text(row, 0, mic ? "耳机带有麦克风" : "耳机不带麦克风");
  ui_set_color(CL_WHITE);
  row = ui_show_text(row, 0, "麦克风与耳机回路测试中....");
  rows_end = row;
  key_row = row;
}

void show_removed() {
  ui_pass_hidden = 1;
  ui_set_color(CL_RED);
  rows_end = ui_show_text(kFirstRow, 0, "请插入耳机!");
}

// The headset key's new value (0 or 1) from the next event within 0.5 s, else -1. A key device
// that has hung up is dropped: later calls only wait their 0.5 s.
int read_headset_key(base::unique_fd& key) {
  pollfd ready{key.get(), POLLIN, 0};
  if (platform::poll(&ready, 1, kKeyWaitMs) <= 0) return -1;
  platform::input_event event{};
  if (read_input_event("check_headset_by_node", key, &event) != 1) return -1;
  if (event.type == EV_KEY && (event.code == KEY_MEDIA || event.code == KEY_END)) {
    return event.value;
  }
  return -1;
}

int read_state_node(int fd) {
  char text[9] = {};
  lseek(fd, 0, SEEK_SET);
  if (read(fd, text, 8) < 0) return 0;
  return std::atoi(text);
}

void node_state_changed(int state) {
  clear_drawn_rows();
  last_headset = state;
  switch (state) {
    case 1:
    case 2:
      without_mic = state == 2;
      show_inserted(state == 1, CL_WHITE);
      show_key_state("释放");
      ui_show_button("成功", nullptr, "失败");
      gr_flip();
      at_cmd_audio_loop(1, state == 1 ? 2 : 4, 8, 2, 3, 0);
      at_cmd_change_outindevice(kOutHeadset, state == 1 ? kInHeadsetMic : kInMainMic);
      break;
    case 0:
      show_removed();
      ui_show_button(nullptr, nullptr, "失败");
      gr_flip();
      at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
      break;
    default:
      break;
  }
  gr_flip();
}

void key_changed(int value) {
  last_key = value;
  show_key_state(value == 1 ? "按下" : "释放");
  ++key_changes;
  gr_flip();
}

bool headset_running() { return headset_run && key_changes < kKeyChangesToPass; }

// A configured device that is not there: the fail key, and its name in red for 1 s.
void report_missing(const char* shown) {
  push_virtual_key(2);
  ui_set_color(CL_RED);
  ui_show_text(kFirstRow, 0, shown);
  gr_flip();
  platform::sleep(1);
}

// What a report of the jack device says: a headset in (with or without a microphone), out,
// or neither.
void apply_status(int headset, int mic) {
  clear_drawn_rows();
  if (headset == 0) {
    ui_pass_hidden = 1;
    ui_show_button(nullptr, nullptr, "失败");
    ui_set_color(CL_RED);
    rows_end = ui_show_text(kFirstRow, 0, "请插入耳机!");
    gr_flip();
    at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
    platform::usleep(5 * 1000);
  } else if (headset == 1) {
    ui_show_button("成功", nullptr, "失败");
    show_inserted(mic == 1, mic == 1 ? CL_WHITE : CL_RED);
    if (mic == 1) show_key_state("释放");
    gr_flip();
    at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
    platform::usleep(5 * 1000);
    at_cmd_audio_loop(1, 1, 8, 2, 3, 0);
    at_cmd_change_outindevice(kOutHeadset, mic == 1 ? kInHeadsetMic : kInMainMic);
  } else {
    ui_set_color(CL_WHITE);
    rows_end = ui_show_text(kFirstRow, 0, "请重新插入耳机");
  }
}

// The next event of the jack device (first when both are ready) or the key device, or false. A
// device that has hung up is dropped: it is no longer waited on.
bool next_event(base::unique_fd& jack, base::unique_fd& key, platform::input_event& event) {
  pollfd ready[2] = {{jack.get(), POLLIN, 0}, {key.get(), POLLIN, 0}};
  if (platform::poll(ready, 2, kKeyWaitMs) <= 0) return false;
  base::unique_fd* device = ready[0].revents != 0 ? &jack : ready[1].revents != 0 ? &key : nullptr;
  return device != nullptr && read_input_event("check_headset_by_event", *device, &event) == 1;
}

}  // namespace

void* check_headset_by_node(void*) {
  const std::string node = platform::handset_path(kHeadsetStateNode);
  const int state_fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_fd < 0) {
    FLOG("%s: open %s failed[%d][%s][%d]\n", node.c_str(), errno, std::strerror(errno), __LINE__);
  }
  base::unique_fd key(get_sensor_name("headset-keyboard"));
  if (!key.valid()) FLOG("%s: open headset-keyboard failed\n");
  const bool opened = state_fd >= 0 && key.valid();
  while (opened && headset_running()) {
    const int state = read_state_node(state_fd);
    FLOG("%s: %d-%d\n", state, last_headset);
    if (state != last_headset) node_state_changed(state);
    if (state < 1) {
      last_key = -1;
      platform::usleep(200 * 1000);
      continue;
    }
    const int value = read_headset_key(key);
    if ((value == 0 || value == 1) && value != last_key) key_changed(value);
  }
  at_cmd_audio_loop(0, without_mic ? 4 : 2, 8, 2, 3, 0);
  if (state_fd >= 0) close(state_fd);
  key.reset();
  push_virtual_key(1);
  return nullptr;
}

void* check_headset_by_event(void*) {
  const char* key_name = sensor_names[SENSOR_HDK];
  const char* jack_name = sensor_names[SENSOR_HDE];
  FLOG("%s: mmitest HEK_DEV_NAME = %s; HED_DEV_NAME = %s\n", key_name, jack_name);
  base::unique_fd key;
  base::unique_fd jack;
  if (key_name[0] != '\0') {
    key.reset(get_sensor_name(key_name));
    if (!key.valid()) report_missing("headset-keyboard");
  }
  if (jack_name[0] != '\0') {
    jack.reset(get_sensor_name(jack_name));
    if (!jack.valid()) report_missing("qelvphone-Jack");
  }
  ui_set_color(CL_RED);
  rows_end = ui_show_text(kFirstRow, 0, "请重新插入耳机");
  gr_flip();

  int pending_key = -1;
  int headset = -1;
  int mic = -1;
  bool status_pending = false;
  while (headset_running()) {
    platform::input_event event{};
    if (!next_event(jack, key, event)) continue;
    if (event.type == EV_KEY) {
      if (event.code == KEY_VOLUMEDOWN || event.code == KEY_END || event.code == KEY_VOLUMEUP ||
          event.code == KEY_MEDIA) {
        pending_key = event.value;
      }
    } else if (event.type == EV_SW) {
      if (event.code == SW_HEADPHONE_INSERT) {
        headset = event.value;
        status_pending = true;
      } else if (event.code == SW_MICROPHONE_INSERT) {
        mic = event.value;
        status_pending = true;
      }
    } else {
      // The synchronisation applies everything pending, the jack's report first.
      if (status_pending) {
        apply_status(headset, mic);
        status_pending = false;
        headset = -1;
        mic = -1;
      }
      if (pending_key >= 0) {
        if (pending_key == 0 || pending_key == 1) key_changed(pending_key);
        pending_key = -1;
      }
    }
  }
  at_cmd_audio_loop(0, 1, 8, 2, 3, 0);
  jack.reset();
  key.reset();
  push_virtual_key(1);
  return nullptr;
}

int test_headset_start() {
  ui_clear_screen();
  ui_show_title("- 耳机");
  gr_flip();
  last_headset = -1;
  last_key = -1;
  key_changes = 0;
  key_row = kFirstRow + 3;
  rows_end = kFirstRow;
  without_mic = false;
  struct stat st {};
  const bool by_node = stat(platform::handset_path(kHeadsetStateNode).c_str(), &st) == 0;
  void (*worker)() = [] { check_headset_by_node(nullptr); };
  if (!by_node) worker = [] { check_headset_by_event(nullptr); };
  return run_worker_page({.item = ITEM_HEADSET,
                          .running = headset_run,
                          .worker = worker,
                          .name = by_node ? "check_headset_by_node" : "check_headset_by_event",
                          .pass_label = "成功",
                          .fail_label = "失败",
                          .hide_pass = true});
}

}  // namespace linecheck
