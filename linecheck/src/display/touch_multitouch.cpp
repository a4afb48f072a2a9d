// The multi-touch test: two boxes follow two contacts; moving the contacts towards each other
// far enough passes the test by itself. Panels of both multi-touch protocols: type A (contact
// reports) and type B (slots and tracking ids).
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "display/touch_device.h"
#include "platform/clock.h"
#include "platform/device_ioctl.h"
#include "sensors/sensors_common.h"

namespace linecheck {

namespace {

// Follows two contacts on a worker thread and queues a key once their distance has shrunk far
// enough, which ends the page's button wait. The worker opens the panel, derives a pixel scale for
// each axis, picks the handler for the panel's protocol and feeds it one event at a time. Both
// handlers fill point_a and point_b and call distance_step, which compares distances and redraws
// the boxes. The state is global: test_multitouch_start prepares it before starting the thread,
// and mt_run ends the worker's loop, whether the page or distance_step clears it.
enum driver_type { TYPE_UNKNOWN = 0, TYPE_A, TYPE_B };
enum slot_select { POINT_NONE = 0, POINT_A, POINT_B };

// -1 means unknown in every field. The type A handler goes by touched, the type B handler by id.
struct touch_point {
  int32_t x = -1, y = -1;
  int32_t touched = -1;
  int32_t id = -1;
};

struct box_position {
  int x, y;
};

// The state of one run, reset at its start.
touch_point point_a, point_b, pending;
// The contact that type B reports refer to. It is kept between events, since a panel names a slot
// only when it changes.
int slot = POINT_NONE;
int contacts = 0;
// Largest distance of the current two-contact gesture; 0 starts a new measurement.
int max_distance = 0;
int last_distance = 0;
int screen_w = 0, screen_h = 0;
int box_half = 0;  // s
int min_delta = 0;
float ratio_x = 1.0f, ratio_y = 1.0f;
// The range each axis of the panel declares: a report outside it is no reading.
struct axis_range {
  int minimum = 0, maximum = 0;
};
axis_range range_x, range_y;
box_position drawn_a{}, drawn_b{};
int draw_top = 0;
std::atomic<int> success{0};
std::atomic<int> mt_run{0};

// The box around c, clipped to the drawing area (in 64 bits: c may lie anywhere an int goes).
void fill_box(box_position c) {
  const auto clip = [](int64_t v, int lo, int hi) {
    // std::clamp needs lo <= hi, so an area whose top lies below its bottom collapses to an empty
    // range.
    return static_cast<int>(std::clamp<int64_t>(v, lo, std::max(lo, hi)));
  };
  const int x1 = clip(int64_t{c.x} - box_half, 0, screen_w);
  const int y1 = clip(int64_t{c.y} - box_half, draw_top, screen_h);
  const int x2 = clip(int64_t{c.x} + box_half, 0, screen_w);
  const int y2 = clip(int64_t{c.y} + box_half, draw_top, screen_h);
  gr_fill(x1, y1, x2, y2);
}

// A point known in one axis only stays where its box was drawn in the other.
void complete_point(touch_point& p, box_position drawn) {
  if (p.x >= 0 && p.y < 0) p.y = drawn.y;
  if (p.y >= 0 && p.x < 0) p.x = drawn.x;
}

// Both old boxes are erased before either new one is drawn; otherwise erasing the second could cut
// into the first when they are close. The erasing uses drawn_a and drawn_b, so the caller may
// update them only afterwards.
void show_box() {
  ui_set_color(CL_SCREEN_BG);
  fill_box(drawn_a);
  fill_box(drawn_b);
  if (success != 0) {
    ui_set_color(CL_GREEN);
    ui_show_text(3, 0, "成功");
    ui_set_color(CL_GREEN);
  } else {
    ui_set_color(CL_YELLOW);
  }
  complete_point(point_a, drawn_a);
  complete_point(point_b, drawn_b);
  if (point_a.x > 0 && point_a.y > 0) fill_box({point_a.x, point_a.y});
  if (point_b.x > 0 && point_b.y > 0) fill_box({point_b.x, point_b.y});
  gr_flip();
}

void release(touch_point& p) { p = touch_point{}; }

// Passes when the contacts have closed by at least min_delta and by half (type A) or a third (type
// B) of their largest distance. With a maximum of 900 and min_delta 128, type A passes at 450 or
// less and type B at 600 or less. With a maximum of 150, a third is only 50, so min_delta decides.
void distance_step(int type) {
  const double dx = static_cast<double>(point_a.x) - point_b.x;
  const double dy = static_cast<double>(point_a.y) - point_b.y;
  // Two points an int can hold lie up to about 6e9 apart: a distance beyond the int range
  // counts as the largest int.
  const double exact = std::sqrt(dx * dx + dy * dy);
  const int d = exact < static_cast<double>(INT_MAX) ? static_cast<int>(exact) : INT_MAX;
  last_distance = d;
  if (d > max_distance) {
    max_distance = d;
  } else {
    const int closing = max_distance - d;
    const int share = max_distance / (type == TYPE_A ? 2 : 3);
    if (closing >= min_delta && closing >= share) {
      // Ends the worker's loop after this event. success is set before show_box below, so the last
      // frame already shows the green boxes and the success text.
      mt_run = 0;
      success = 1;
      if (type == TYPE_A) {
        FLOG("%s: multi_touch successfull\n");
      } else {
        slot = POINT_NONE;
      }
    }
  }
  show_box();
  // Taken after show_box, which erases at the old positions and may have filled in a missing
  // coordinate from them.
  drawn_a = {point_a.x, point_a.y};
  drawn_b = {point_b.x, point_b.y};
}

// A report in screen pixels (truncated) into *pixels; false, leaving it as it was, when the
// report lies outside the range its axis declares, or the product is not finite or lies outside
// the int range: no reading.
bool scaled(int value, axis_range range, float ratio, int32_t* pixels) {
  if (value < range.minimum || value > range.maximum) return false;
  // A 1080 pixel wide screen and an axis maximum of 4095 give a ratio of about 0.2637, so a report
  // of 2048 becomes 540.
  const float v = static_cast<float>(value) * ratio;
  if (!reading_in_int_range(v)) return false;
  *pixels = static_cast<int32_t>(v);
  return true;
}

// Positions gather in pending until SYN_MT_REPORT closes a contact; SYN_REPORT then closes the
// frame. The first contact of a frame becomes point_a and the second point_b, by order alone.
void multitouch_handle_event_typeA(const platform::input_event& ev) {
  if (ev.type == EV_ABS) {
    if (ev.code == ABS_MT_POSITION_X) {
      if (scaled(ev.value, range_x, ratio_x, &pending.x)) pending.touched = 1;
    } else if (ev.code == ABS_MT_POSITION_Y) {
      if (scaled(ev.value, range_y, ratio_y, &pending.y)) pending.touched = 1;
    }
    return;
  }
  if (ev.type != EV_SYN) return;
  if (ev.code == SYN_MT_REPORT) {
    ++contacts;
    if (contacts == 1) {
      point_a = pending;
    } else if (contacts == 2) {
      point_b = pending;
    } else {
      FLOG("%s: data error !\n");
    }
    // Cleared for the next contact, which would otherwise inherit a coordinate it did not report.
    release(pending);
  } else if (ev.code == SYN_REPORT) {
    // A frame with any other number of contacts drops both points and the maximum, so the closing
    // movement must be made with exactly two contacts throughout. A frame of two in which one has
    // no accepted coordinate is passed over and keeps the maximum.
    if (contacts == 2) {
      if (point_a.touched == 1 && point_b.touched == 1) distance_step(TYPE_A);
    } else {
      release(point_a);
      release(point_b);
      max_distance = 0;
    }
    contacts = 0;
  }
}

touch_point* selected_point() {
  if (slot == POINT_A) return &point_a;
  if (slot == POINT_B) return &point_b;
  return nullptr;
}

// Points persist between frames here, and each event changes only what it names. The id stored is
// the slot number, 0 or 1, not the kernel's tracking id; -1 means the contact is up.
void multitouch_handle_event_typeB(const platform::input_event& ev) {
  if (ev.type == EV_ABS) {
    touch_point* p = selected_point();
    switch (ev.code) {
      case ABS_MT_SLOT:
        if (ev.value == 0) {
          slot = POINT_A;
          point_a.id = 0;
        } else if (ev.value == 1) {
          slot = POINT_B;
          point_b.id = 1;
        }
        break;
      case ABS_MT_POSITION_X:
      case ABS_MT_POSITION_Y: {
        const bool along_x = ev.code == ABS_MT_POSITION_X;
        int32_t pixels = 0;
        const axis_range range = along_x ? range_x : range_y;
        // Leaves before the id is set below, so a refused report does not mark point_a as down.
        if (!scaled(ev.value, range, along_x ? ratio_x : ratio_y, &pixels)) break;
        // No slot has been named yet, so the position goes to point_a.
        if (p == nullptr) {
          p = &point_a;
          point_a.id = 0;
        }
        (along_x ? p->x : p->y) = pixels;
        break;
      }
      case ABS_MT_TRACKING_ID:
        if (p == nullptr) {
          FLOG("%s: first point regard as POINT_A\n");
          if (ev.value < 0) release(point_a);
        } else if (ev.value < 0) {
          release(*p);
          if (p == &point_a) {
            FLOG("%s: reless A\n");
          } else {
            FLOG("%s: reless B\n");
          }
        }
        break;
      default:
        break;
    }
    return;
  }
  if (ev.type != EV_SYN) return;
  if (point_a.id >= 0 && point_b.id >= 0) {
    distance_step(TYPE_B);
  } else if (point_a.id < 0 && point_b.id < 0) {
    // With both contacts up the selection is dropped, so a next touch that arrives without a slot
    // event falls to point_a and sets its id again.
    slot = POINT_NONE;
    max_distance = 0;
  } else if (point_a.id == 0 && point_b.id == -1) {
    max_distance = 0;
  }
}

// Bit 0 of byte 0 is code 0. ABS_MT_POSITION_X, code 53, is bit 5 of byte 6.
bool has_bit(const uint8_t* bits, int code) { return (bits[code / 8] >> (code % 8)) & 1; }

int check_driver_type(int fd) {
  // Eight bytes cover codes 0 to 63, enough for the highest one tested, ABS_MT_TRACKING_ID (57).
  // They start at zero, so a query that fills nothing ends as TYPE_UNKNOWN.
  uint8_t bits[8] = {};
  platform::device_ioctl(fd, EVIOCGBIT(EV_ABS, sizeof(bits)), bits);
  if (!has_bit(bits, ABS_MT_POSITION_X) || !has_bit(bits, ABS_MT_POSITION_Y)) {
    FLOG("%s: no multi-touch position axes[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
    return TYPE_UNKNOWN;
  }
  if (!has_bit(bits, ABS_MT_TRACKING_ID) && !has_bit(bits, ABS_MT_SLOT)) {
    FLOG("%s: this is TYPE_A\n");
    return TYPE_A;
  }
  FLOG("%s: this is TYPE_B\n");
  return TYPE_B;
}

void multitouch_thread() {
  release(point_a);
  release(point_b);
  release(pending);
  int max_x = 0;
  int max_y = 0;
  int min_x = 0;
  int min_y = 0;
  base::unique_fd panel(touch_open(__func__, &max_x, &max_y, &min_x, &min_y));
  if (!panel.valid()) {
    touch_fail_until_stopped(mt_run);
    return;
  }
  range_x = {min_x, max_x};
  range_y = {min_y, max_y};
  // touch_open accepts only positive maxima, so neither division is by zero.
  ratio_x = static_cast<float>(screen_w) / static_cast<float>(max_x);
  ratio_y = static_cast<float>(screen_h) / static_cast<float>(max_y);
  FLOG("%s: mmitest: ratio_x = %f  ratio_y = %f\n", static_cast<double>(ratio_x),
       static_cast<double>(ratio_y));
  int type = check_driver_type(panel.get());
  while (mt_run != 0) {
    platform::input_event ev{};
    // A wait that ran out or a failed read leads back to the test of mt_run, so a silent panel
    // delays a stop by about a second at most.
    if (touch_next_event(__func__, panel, &ev) <= 0) continue;
    if (type == TYPE_A) {
      multitouch_handle_event_typeA(ev);
    } else if (type == TYPE_B) {
      multitouch_handle_event_typeB(ev);
    } else {
      // While the type is unknown, each event only prompts another query and is itself dropped.
      type = check_driver_type(panel.get());
    }
  }
  // Key 1 ends the page's wait as a pass. Key 2 is queued when the page itself cleared mt_run, its
  // own wait being over by then.
  push_virtual_key(success != 0 ? 1 : 2);
}

}  // namespace

int test_multitouch_start() {
  max_distance = 0;
  last_distance = 0;
  success = 0;
  slot = POINT_NONE;
  contacts = 0;
  ratio_x = ratio_y = 1.0f;
  screen_w = gr_fb_width();
  screen_h = gr_fb_height();
  box_half = screen_h / 20;
  // A screen 1280 high gives box_half 64 and min_delta 128, the side of one box.
  min_delta = 2 * box_half;
  gr_set_no_copy_on_flip(1);
  ui_clear_screen();
  ui_show_title("- 多点触摸");
  ui_set_color(CL_GREEN);
  ui_show_text(2, 0, "请同时触摸移动两个方框,使之靠近");
  draw_top = title_height + line_height;
  // On a 720 by 1280 screen the boxes start at (560, 320) and (160, 1120). These positions also
  // stand in for a coordinate that a contact has not yet reported.
  drawn_a = {screen_w - screen_h / 8, screen_h / 4};
  drawn_b = {screen_h / 8, screen_h - screen_h / 8};
  ui_set_color(CL_YELLOW);
  fill_box(drawn_a);
  fill_box(drawn_b);
  gr_flip();
  // Set before the thread starts, since the worker's loop would end at once on 0.
  mt_run = 1;
  std::thread worker;
  int ret = RL_FAIL;  // without the worker no contact is followed
  if (start_thread(worker, multitouch_thread, __func__, "multitouch_thread")) {
    ret = ui_handle_button(nullptr, nullptr, nullptr);
  }
  mt_run = 0;
  gr_set_no_copy_on_flip(0);
  if (worker.joinable()) worker.join();
  save_result(ITEM_MULTITOUCH, ret);
  platform::usleep(500 * 1000);
  return ret;
}

}  // namespace linecheck
