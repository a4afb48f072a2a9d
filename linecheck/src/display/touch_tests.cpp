// The touch-panel edge test: a grid of cells along the four edges of the screen; every cell that
// a stroke reaches turns green, and the test passes by itself once 28 cells are reached.
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <thread>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "display/touch_device.h"
#include "platform/clock.h"

namespace linecheck {

namespace {

constexpr int kColumnCells = 11;
constexpr int kRowCells = 5;
constexpr int kCellsToPass = 28;

struct area_rectangle {
  int32_t x0, y0, x1, y1;
  uint8_t hit;
};

// The grid, reset by each run.
area_rectangle rect_r1[kColumnCells];  // left column
area_rectangle rect_r2[kColumnCells];  // right column
area_rectangle rect_c1[kRowCells];     // top row
area_rectangle rect_c2[kRowCells];     // bottom row
int screen_w = 0;
int screen_h = 0;
int rect_w = 0;
int rect_h = 0;
int rect_cnt = 0;
std::atomic<int> tp_run{0};

// The worker's touch state, in screen pixels (0 = not yet known).
int tp_max_x = 0;
int tp_max_y = 0;
int cur_x = 0;
int cur_y = 0;
int last_x = 0;
int last_y = 0;

void area_rectangle_init() {
  const int w = screen_w;
  const int h = screen_h;
  rect_w = w / kRowCells;
  rect_h = h / kColumnCells;
  const int mx = (w % kRowCells) / 2;
  const int my = (h % kColumnCells) / 2;
  for (int i = 0; i < kColumnCells; ++i) {
    const int y0 = i == 0 ? 0 : my + i * rect_h;
    const int y1 = i == kColumnCells - 1 ? h - 1 : my + (i + 1) * rect_h;
    rect_r1[i] = {0, y0, rect_w + mx, y1, 0};
    rect_r2[i] = {mx + 4 * rect_w, y0, w - 1, y1, 0};
  }
  for (int j = 0; j < kRowCells; ++j) {
    const int x0 = j == 0 ? 0 : mx + j * rect_w;
    const int x1 = j == kRowCells - 1 ? w - 1 : mx + (j + 1) * rect_w;
    rect_c1[j] = {x0, 0, x1, rect_h + my, 0};
    rect_c2[j] = {x0, my + 10 * rect_h, x1, h - 1, 0};
  }
  rect_cnt = 0;
}

void draw_outline(const area_rectangle& r) {
  ui_draw_line(r.x0, r.y0, r.x1, r.y0);
  ui_draw_line(r.x1, r.y0, r.x1, r.y1);
  ui_draw_line(r.x1, r.y1, r.x0, r.y1);
  ui_draw_line(r.x0, r.y1, r.x0, r.y0);
}

void hit_cell(area_rectangle* cells, int count, int index, const char* done_log) {
  if (index > count - 1 || cells[index].hit != 0) return;
  cells[index].hit = 1;
  ui_set_color(CL_GREEN);
  draw_outline(cells[index]);
  ++rect_cnt;
  factory_log(done_log, "area_rectangle_check", rect_cnt);
}

void area_rectangle_check(int x, int y) {
  // Only points on the screen have a cell.
  if (x < 0 || x >= screen_w || y < 0 || y >= screen_h || rect_w <= 0 || rect_h <= 0) return;
  if (x <= rect_w) {
    hit_cell(rect_r1, kColumnCells, y / rect_h, "%s: rect_r1 drawed, rect_cnt=%d\n");
  } else if (x >= screen_w - rect_w) {
    hit_cell(rect_r2, kColumnCells, y / rect_h, "%s: rect_r2 drawed, rect_cnt=%d\n");
  } else if (y <= rect_h) {
    hit_cell(rect_c1, kRowCells, x / rect_w, "%s: rect_c1 drawed, rect_cnt=%d\n");
  } else if (y >= 10 * rect_h && y <= 11 * rect_h) {
    hit_cell(rect_c2, kRowCells, x / rect_w, "%s: rect_c2 drawed, rect_cnt=%d\n");
  }
  if (rect_cnt > kCellsToPass - 1) {
    tp_run = 0;
    push_virtual_key(1);
  }
}

void tp_handle_event() {
  if (last_x != 0 && last_y != 0 && (last_x != cur_x || last_y != cur_y)) {
    FLOG("%s: current loction:(%d,%d)\n", cur_x, cur_y);
    ui_set_color(CL_WHITE);
    ui_draw_line(last_x, last_y, cur_x, cur_y);
    area_rectangle_check(cur_x, cur_y);
    gr_flip();
  }
  last_x = cur_x;
  last_y = cur_y;
}

// A report in screen pixels, in 64 bits and then kept within an int: a report far beyond the
// axis (or any report on a panel of tiny maxima) lies far off the screen, never wrapped back.
int to_screen(int value, int screen, int maximum) {
  const int64_t pixels = static_cast<int64_t>(value) * screen / maximum;
  return static_cast<int>(std::clamp<int64_t>(pixels, INT_MIN, INT_MAX));
}

void tp_thread() {
  cur_x = cur_y = last_x = last_y = 0;
  base::unique_fd panel(touch_open(__func__, &tp_max_x, &tp_max_y));
  if (!panel.valid()) {
    touch_fail_until_stopped(tp_run);
    return;
  }
  FLOG("%s: mmitest tp_width=%d, tp_height=%d\n", tp_max_x, tp_max_y);
  while (tp_run != 0) {
    platform::input_event ev{};
    const int got = touch_next_event(__func__, panel, &ev);
    if (got == 0) {
      FLOG("%s: mmitest [%s]: timeout, %ld\n", __func__, static_cast<long>(1));
      continue;
    }
    if (got < 0 || ev.type != EV_ABS) continue;
    if (ev.code == ABS_MT_POSITION_X) {
      cur_x = to_screen(ev.value, screen_w, tp_max_x);
    } else if (ev.code == ABS_MT_POSITION_Y) {
      cur_y = to_screen(ev.value, screen_h, tp_max_y);
      tp_handle_event();
    }
  }
  push_virtual_key(2);
}

}  // namespace

int test_tp_start() {
  screen_w = gr_fb_width();
  screen_h = gr_fb_height();
  area_rectangle_init();
  gr_set_no_copy_on_flip(1);
  ui_clear_screen();
  ui_set_color(CL_RED);
  for (const auto* list : {rect_r1, rect_r2}) {
    for (int i = 0; i < kColumnCells; ++i) draw_outline(list[i]);
  }
  for (const auto* list : {rect_c1, rect_c2}) {
    for (int j = 0; j < kRowCells; ++j) draw_outline(list[j]);
  }
  gr_flip();
  tp_run = 1;
  std::thread worker;
  int key = KEY_POWER;  // without the worker no touch is followed: a failure
  if (start_thread(worker, tp_thread, __func__, "tp_thread")) {
    key = 0;
    while (key != KEY_VOLUMEDOWN && key != KEY_POWER) {
      key = ui_wait_button(nullptr, nullptr, nullptr);
    }
  }
  tp_run = 0;
  if (worker.joinable()) worker.join();
  const int ret = key == KEY_VOLUMEDOWN ? RL_PASS : RL_FAIL;
  save_result(ITEM_TP, ret);
  gr_set_no_copy_on_flip(0);
  platform::usleep(800 * 1000);
  return ret;
}

}  // namespace linecheck
