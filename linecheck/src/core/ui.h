// The UI core: text metrics from the screen, the key queue fed by the input thread (keys,
// trackball, touches on the panel's virtual keys), menu pages and their navigation, and the
// waits for the operator's pass/fail decision on a test page.
#pragma once

#include <linux/input-event-codes.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/graphics.h"

namespace linecheck {

// Text metrics, set once by ui_init (font_size is the drawing layer's).
extern int line_height;
extern int item_height;
extern int title_height;
extern int max_items;  // menu rows per page (at least 1)
extern int max_rows;   // text rows per page (at least 1)

// While 1 the pass keys are refused; the button waits set it back to 0 when they return. A
// test's worker thread sets it while the page's thread waits for a key.
extern std::atomic<int> ui_pass_hidden;
// Taken around whole-screen fills (ui_clear_screen, the background of a menu page).
extern std::mutex draw_lock;

enum ui_colour {
  CL_WHITE = 0,
  CL_BLACK,
  CL_RED,
  CL_BLUE,
  CL_GREEN,
  CL_YELLOW,
  CL_SCREEN_BG,
  CL_SEPARATOR,
  CL_TITLE_BG,
  CL_TITLE_FG,
  CL_MENU_HL_BG,
  CL_DARK,
};

// Key codes: the input codes the program acts on (KEY_VOLUMEDOWN 114, KEY_VOLUMEUP 115,
// KEY_POWER 116, KEY_MENU 139, KEY_BACK 158, KEY_UP 103, KEY_DOWN 108, from the input event
// codes) and its own virtual keys.
inline constexpr int KEY_VIR_PASS = 105;
inline constexpr int KEY_VIR_FAIL = 106;
inline constexpr int KEY_VIR_NEXT_PAGE = 107;
inline constexpr int KEY_TIMEOUT = 110;  // wait_key_event: no key within 20 s

// Menu actions (device_handle_key); a row number 1 … max_items selects that row.
inline constexpr int NO_ACTION = -1;
inline constexpr int HIGHLIGHT_DOWN = -3;
inline constexpr int SELECT_ITEM = -4;
inline constexpr int GO_BACK = -5;
inline constexpr int GO_HOME = -6;
inline constexpr int NEXT_PAGE = -7;

// Button codes: results of the button waits and of every test case.
inline constexpr int RL_NA = 0;
inline constexpr int RL_PASS = 1;
inline constexpr int RL_FAIL = 2;
inline constexpr int RL_NEXT_PAGE = 4;
inline constexpr int RL_VOLUMEUP = 5;

using test_func = int (*)();

struct menu_item {
  unsigned char id;
  const char* title;
  test_func func;
};

struct menu_info {
  const char* title;
  unsigned char item_total;
  unsigned char highlight;  // the highlighted row in the whole menu
  unsigned char first;      // the first row shown
  unsigned char end;        // one past the last row shown
  unsigned char page_total;
  unsigned char page_no;  // from 1
  const menu_item* items;
  unsigned char parent_id;
  unsigned char saved_highlight;
  unsigned char menu_id;
};

void ui_init();
// Stops the input thread, closes the input devices, empties the queue and releases the display
// (for tests; the program never ends).
void ui_exit();

// Keys.
int wait_key_event();
void flush_key_queue();
void push_virtual_key(int which);
// How many key waits have begun. A wait empties the key queue as it begins, so a worker that may
// end before its page's wait begins takes this count before it starts and gives its verdict
// with push_verdict_key: the key is held until a wait has begun since (at most 10 s of program
// time, or until running turns false), then queued.
uint64_t key_waits_begun();
void push_verdict_key(int which, uint64_t waits_before, const std::atomic<bool>& running);
int device_handle_key(int key);

// Menus.
int menu_change(menu_info* menu, int action);
void show_menu_page(menu_info* menu);
void show_menu_row(int row, const char* text);

// Buttons and waits.
void ui_show_button(const char* pass_label, const char* next_label, const char* fail_label);
int ui_handle_button(const char* pass_label, const char* next_label, const char* fail_label);
int ui_wait_button(const char* pass_label, const char* next_label, const char* fail_label);

// Pages.
void ui_clear_screen();
void ui_show_title(const char* title);
void ui_set_color(int index);
void ui_fill_screen_rgb(unsigned char r, unsigned char g, unsigned char b);
int ui_show_text(int row, int col, const char* text);
void ui_clear_rows(int row, int count);
void ui_show_page_number(int page, int total);
// A line of single points from the first point towards the second; only the points on the
// screen are drawn, taken in time proportional to their number however far the ends lie.
void ui_draw_line(int x1, int y1, int x2, int y2);

// The input event device whose name contains `name`, opened read-only and non-blocking, or -1.
int get_sensor_name(const char* name);

}  // namespace linecheck
