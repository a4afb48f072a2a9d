// The key test: every configured key must be pressed, each within 20 s of the previous one. The
// page lists the three keys pressed last and the keys still to press.
#include <cstddef>
#include <vector>

#include "core/config.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"

namespace linecheck {

namespace {

constexpr int kFirstListRow = 3;
constexpr int kRecentKeys = 3;

// Marks every not yet pressed entry of the key and moves it to the front. Once the first three
// entries are pressed keys, the third of them leaves the list as the new one comes in. Returns
// how many entries were marked.
int mark_pressed(std::vector<key_info>& list, int key) {
  int marked = 0;
  for (size_t i = 0; i < list.size();) {
    if (list[i].key != key || list[i].pressed != 0) {
      ++i;
      continue;
    }
    key_info entry = list[i];
    entry.pressed = 1;
    ++marked;
    const bool recent_full = list.size() >= kRecentKeys && list[0].pressed != 0 &&
                             list[1].pressed != 0 && list[2].pressed != 0;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (recent_full) list.erase(list.begin() + (kRecentKeys - 1));
    list.insert(list.begin(), entry);
    // The entry after the moved one is now at i (the list lost one entry before it) or at i + 1.
    if (!recent_full) ++i;
  }
  return marked;
}

// Draws the list from row 3; returns the first row below it.
int show_list(const std::vector<key_info>& list, int keys, int done) {
  int row = kFirstListRow;
  for (int j = 0;
       j < static_cast<int>(list.size()) && j < max_rows - kFirstListRow && j <= keys - done + 2;
       ++j) {
    ui_set_color(list[j].pressed != 0 ? CL_GREEN : CL_RED);
    row = ui_show_text(row, 0, list[j].label);
  }
  return row;
}

}  // namespace

int test_key_start() {
  FLOG("%s: mmitest start\n");
  ui_clear_screen();
  ui_show_title("- 按键");
  ui_set_color(CL_GREEN);
  ui_show_text(2, 0, "请分别点击如下按键:");
  std::vector<key_info> list;
  const int keys = key_info_count;
  for (int i = 0; i < keys; ++i) {
    key_infos[i].pressed = 0;
    list.push_back(key_infos[i]);
  }
  int key = -1;
  int done = 0;
  int free_row = kFirstListRow;
  for (;;) {
    ui_set_color(CL_SCREEN_BG);
    gr_fill(0, title_height + line_height * (kFirstListRow - 2), gr_fb_width(), gr_fb_height());
    done += mark_pressed(list, key);
    free_row = show_list(list, keys, done);
    gr_flip();
    if (done >= keys || key == KEY_TIMEOUT) break;
    key = wait_key_event();
    FLOG("%s: mmitest key = %d, count=%d\n", key, done);
  }
  FLOG("%s: mmitest key over\n");
  const bool passed = done >= keys;
  if (passed) {
    ui_set_color(CL_GREEN);
    ui_show_text(free_row + 2, 0, "测试成功!");
  } else {
    ui_clear_screen();
    ui_set_color(CL_RED);
    ui_show_text(free_row + 2, 0, "测试失败!");
  }
  gr_flip();
  platform::sleep(1);
  const int ret = passed ? RL_PASS : RL_FAIL;
  save_result(ITEM_KEY, ret);
  return ret;
}

}  // namespace linecheck
