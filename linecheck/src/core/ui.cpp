// The UI core's pages, menus and button waits.
#include "core/ui.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/input.h"
#include "core/log.h"
#include "platform/clock.h"

namespace linecheck {

// The heights stay 0 and the two page counts 1 until ui_init has measured the screen.
int line_height = 0;
int item_height = 0;
int title_height = 0;
int max_items = 1;
int max_rows = 1;
std::atomic<int> ui_pass_hidden{0};
std::mutex draw_lock;

namespace {

struct Rgb {
  unsigned char r, g, b;
};

// Indexed by ui_colour, so the entries must keep the order of that enum; a colour added to one
// goes to the same place in the other.
constexpr Rgb kColours[] = {
    {255, 255, 255},  // CL_WHITE
    {0, 0, 0},        // CL_BLACK
    {255, 0, 0},      // CL_RED
    {0, 0, 255},      // CL_BLUE
    {0, 255, 0},      // CL_GREEN
    {255, 255, 0},    // CL_YELLOW
    {33, 16, 28},     // CL_SCREEN_BG
    {255, 255, 255},  // CL_SEPARATOR
    {62, 30, 51},     // CL_TITLE_BG
    {235, 214, 228},  // CL_TITLE_FG
    {201, 143, 182},  // CL_MENU_HL_BG
    {17, 9, 14},      // CL_DARK
};

// Keeps the low 8 bits only, as the menu fields are unsigned char: 256 would become 0.
unsigned char byte(int v) { return static_cast<unsigned char>(v); }

// Rows per page of a given height below the title bar: at least 1, so that page counts never
// divide by zero on a missing or tiny screen.
int rows_per_page(int screen_height, int row_height) {
  if (row_height <= 0) return 1;
  return std::max(1, (screen_height - title_height) / row_height);
}

}  // namespace

void ui_init() {
  FLOG("%s: mmitest ui_init!!\n");
  gr_init();
  const int width = gr_fb_width();
  const int height = gr_fb_height();
  FLOG("%s: mmitest lcd_size=%d*%d\n", width, height);
  font_size = std::min(width, height) / 20;
  line_height = static_cast<int>(font_size * 1.3);
  item_height = static_cast<int>(font_size * 2.2);
  title_height = static_cast<int>(font_size * 3.3);
  // rows_per_page reads title_height, which therefore has to be set before these two calls.
  max_items = rows_per_page(height, item_height);
  max_rows = rows_per_page(height, line_height);
  freetype_setsize(font_size);
  FLOG("%s: mmitest max_rows=%d,max_items=%d\n", max_rows, max_items);
  input_start();
}

void ui_exit() {
  input_stop();
  gr_exit();
  font_size = line_height = item_height = title_height = 0;
  max_items = max_rows = 1;
  ui_pass_hidden = 0;
}

int device_handle_key(int key) {
  // Row numbers are tested first, so a code up to max_items is taken as a row and not as a key.
  // The smallest key code handled below is 106, which max_items must stay under for the two ranges
  // to remain apart.
  if (key >= 1 && key <= max_items) {
    FLOG("%s: press item No = %d\n", key);
    return key;
  }
  switch (key) {
    case KEY_VIR_FAIL:
      FLOG("%s: press KEY_VIR_FAIL, the action: GO_HOME\n");
      return GO_HOME;
    case KEY_VIR_NEXT_PAGE:
      FLOG("%s: press KEY_VIR_NEXT_PAGE, the action: NEXT_PAGE\n");
      return NEXT_PAGE;
    case KEY_VOLUMEDOWN:
      FLOG("%s: press KEY_VOLUMEDOWN, the action: HIGHLIGHT_DOWN\n");
      return HIGHLIGHT_DOWN;
    case KEY_VOLUMEUP:
      FLOG("%s: press KEY_VOLUMEUP, the action: SELECT_ITEM\n");
      return SELECT_ITEM;
    case KEY_POWER:
      FLOG("%s: press KEY_POWER, the action: GO_BACK\n");
      return GO_BACK;
    default:
      FLOG("%s: default, the action: NO_ACTION\n");
      return NO_ACTION;
  }
}

// Applies one action to the menu's paging state and draws nothing. The result is the chosen row's
// index in the whole menu (from 0), -1 to stay in the menu, or -2 to leave it.
int menu_change(menu_info* menu, int action) {
  const int total = menu->item_total;
  const auto first_page = [&] {
    menu->highlight = 0;
    menu->first = 0;
    menu->page_no = 1;
    menu->end = byte(std::min(max_items, total));
  };
  if (action >= 1) {
    // A touch counts from the top of the shown page. With first 14 and end 20, action 3 chooses
    // row 16, while action 7 falls below the six shown rows and is ignored.
    if (action > menu->end - menu->first) return -1;
    menu->highlight = byte(menu->first + action - 1);
    FLOG("%s: mmitest TOUCH SELECT_ITEM\n");
    return menu->highlight;
  }
  switch (action) {
    case NEXT_PAGE: {
      menu->page_no = byte(menu->page_no + 1);
      // With 20 rows at 14 a page, the first press shows rows 14 to 19 (end is cut from 28 to 20);
      // the second would start at 28, so it wraps to page 1.
      const int first = menu->first + max_items;
      if (first >= total) {
        // first_page also resets the highlight. A menu of one page gets its old highlight back
        // here; with more pages, the test further down moves it to the top row shown.
        const unsigned char highlight = menu->highlight;
        first_page();
        menu->highlight = highlight;
      } else {
        menu->first = byte(first);
        menu->end = byte(std::min(menu->end + max_items, total));
      }
      if (menu->page_total > 1) menu->highlight = menu->first;
      return -1;
    }
    case HIGHLIGHT_DOWN:
      FLOG("%s: HIGHLIGHT_DOWN item No = %d\n", menu->highlight);
      menu->highlight = byte(menu->highlight + 1);
      // Stepping past the last row of a page turns the page: at 14 a page, going from row 13 to 14
      // sets first to 14. If 14 is also the total, the page just set up is empty, and the wrap
      // test that follows must undo it.
      if (menu->highlight - menu->first >= max_items) {
        menu->first = byte(menu->first + max_items);
        menu->end = byte(std::min(menu->first + max_items, total));
        menu->page_no = byte(menu->page_no + 1);
      }
      // Wraps also when the menu is empty (the highlight is then past the end at once).
      if (menu->highlight >= total) first_page();
      return -1;
    case SELECT_ITEM:
      return total == 0 ? -1 : menu->highlight;
    case GO_BACK:
    case GO_HOME:
      return -2;
    default:
      return -1;
  }
}

void show_menu_row(int row, const char* text) {
  // Rows count from 1. The y given lies half the spare height above the row's lower edge: with
  // title 118, item 79 and font 36, row 1 ends at 197 and its text goes to 176.
  gr_text(0, title_height + item_height * row - (item_height - font_size) / 2, text);
}

void show_menu_page(menu_info* menu) {
  {
    std::lock_guard lock(draw_lock);
    ui_set_color(CL_SCREEN_BG);
    gr_fill_screen();
  }
  ui_show_title(menu->title);
  if (menu->page_total > 1) ui_show_page_number(menu->page_no, menu->page_total);
  const int shown = menu->end - menu->first;
  for (int i = 0; i < shown; ++i) {
    const int index = menu->first + i;
    if (index == menu->highlight) {
      ui_set_color(CL_MENU_HL_BG);
      gr_fill(0, title_height + item_height * i, gr_fb_width(),
              title_height + item_height * (i + 1) + 1);
    }
    const char* title = menu->items[index].title;
    if (title == nullptr) title = "";
    // The row's colour comes from its text alone: a title holding the word for success is green
    // and one holding the word for failure is red. Success is tested first and wins if both occur.
    if (std::strstr(title, "成功") != nullptr) {
      ui_set_color(CL_GREEN);
    } else if (std::strstr(title, "失败") != nullptr) {
      ui_set_color(CL_RED);
    } else {
      ui_set_color(CL_TITLE_FG);
    }
    // An empty title draws no text but still takes up its row, so touch positions keep matching
    // the row indexes.
    if (*title != '\0') show_menu_row(i + 1, title);
  }
  const int below = title_height + item_height * std::max(shown, 0);
  ui_set_color(CL_SEPARATOR);
  gr_fill(0, below + 2, gr_fb_width(), below + 4);
  ui_show_button(nullptr, menu->page_total > 1 ? "下一页" : nullptr,
                 menu->menu_id != 1 ? "返回" : nullptr);
  gr_flip();
  platform::usleep(100 * 1000);
}

void ui_show_button(const char* pass_label, const char* next_label, const char* fail_label) {
  // The button bar has no area: nothing of the labels is drawn.
  (void)pass_label;
  (void)next_label;
  (void)fail_label;
}

namespace {

// The keys a wait takes, given its labels and ui_pass_hidden.
bool refused(int key, const char* pass_label, const char* next_label, const char* fail_label) {
  // ui_pass_hidden is read again for each key, so a worker can allow passing in the middle of a
  // wait. KEY_POWER is never refused, which leaves a way out of a wait whatever its labels.
  if (ui_pass_hidden == 1 && (key == KEY_VIR_PASS || key == KEY_VOLUMEDOWN)) return true;
  if (pass_label == nullptr && key == KEY_VIR_PASS) return true;
  if (next_label == nullptr && (key == KEY_VOLUMEUP || key == KEY_VIR_NEXT_PAGE)) return true;
  if (fail_label == nullptr && key == KEY_VIR_FAIL) return true;
  return false;
}

std::atomic<uint64_t> waits_begun{0};

void start_wait(const char* pass_label, const char* next_label, const char* fail_label) {
  if (pass_label != nullptr || next_label != nullptr || fail_label != nullptr) {
    ui_show_button(ui_pass_hidden == 1 ? nullptr : pass_label, next_label, fail_label);
    gr_flip();
  }
  // The queue is emptied before the count goes up. The other way round, push_verdict_key could see
  // the new count and queue its verdict just before the flush, which would drop it and leave the
  // page waiting.
  flush_key_queue();
  waits_begun.fetch_add(1);
}

}  // namespace

uint64_t key_waits_begun() { return waits_begun.load(); }

void push_verdict_key(int which, uint64_t waits_before, const std::atomic<bool>& running) {
  const int64_t end = platform::monotonic_ms() + 10000;
  // Looks every 5 ms. Whichever condition ends the loop, the key is still queued afterwards, even
  // when running has turned false or the 10 s are over.
  while (running && waits_begun.load() == waits_before && platform::monotonic_ms() < end) {
    platform::usleep(5 * 1000);
  }
  push_virtual_key(which);
}

int ui_handle_button(const char* pass_label, const char* next_label, const char* fail_label) {
  start_wait(pass_label, next_label, fail_label);
  FLOG("%s: mmitest waite key\n");
  // 0 (RL_NA) means undecided and keeps the loop going, so every code that ends the wait must be
  // non-zero. KEY_TIMEOUT reaches the default case and the wait simply starts on the next key:
  // there is no overall time limit.
  int result = 0;
  while (result == 0) {
    const int key = wait_key_event();
    FLOG("%s: mmitest key=%d\n", key);
    if (refused(key, pass_label, next_label, fail_label)) continue;
    switch (key) {
      case KEY_VOLUMEDOWN:
        FLOG("%s: mmitest keyVD solved\n");
        result = RL_PASS;
        break;
      case KEY_POWER:
        FLOG("%s: mmitest keyP solved\n");
        result = RL_FAIL;
        break;
      case KEY_VOLUMEUP:
        FLOG("%s: mmitest keyVU solved\n");
        result = RL_VOLUMEUP;
        break;
      case KEY_VIR_FAIL:
        FLOG("%s: mmitest key vir fail solved\n");
        result = RL_FAIL;
        break;
      case KEY_VIR_NEXT_PAGE:
        FLOG("%s: mmitest key vir next page solved\n");
        result = RL_NEXT_PAGE;
        break;
      case KEY_VIR_PASS:
        FLOG("%s: mmitest vir pass solved\n");
        result = RL_PASS;
        break;
      default:
        break;
    }
  }
  ui_pass_hidden = 0;
  return result;
}

// Takes and refuses the same keys as ui_handle_button but returns the key code itself: volume down
// gives 114 here and RL_PASS there.
int ui_wait_button(const char* pass_label, const char* next_label, const char* fail_label) {
  start_wait(pass_label, next_label, fail_label);
  FLOG("%s: mmitest waite key\n");
  for (;;) {
    const int key = wait_key_event();
    FLOG("%s: mmitest key=%d\n", key);
    if (refused(key, pass_label, next_label, fail_label)) continue;
    // Doubles as the sign that the key ends the wait; for other keys, KEY_TIMEOUT among them, it
    // stays null and the loop goes on.
    const char* solved = nullptr;
    switch (key) {
      case KEY_VOLUMEDOWN:
        solved = "%s: mmitest KEY_VOLUMEDOWN solved\n";
        break;
      case KEY_POWER:
        solved = "%s: mmitest KEY_POWER solved\n";
        break;
      case KEY_VOLUMEUP:
        solved = "%s: mmitest KEY_VOLUMEUP solved\n";
        break;
      case KEY_VIR_FAIL:
        solved = "%s: mmitest VIR_FAIL solved\n";
        break;
      case KEY_VIR_NEXT_PAGE:
        solved = "%s: mmitest VIR_NEXT_PAGE solved\n";
        break;
      case KEY_VIR_PASS:
        solved = "%s: mmitest VIR_PASS solved\n";
        break;
      default:
        break;
    }
    if (solved == nullptr) continue;
    factory_log(solved, __func__);
    ui_pass_hidden = 0;
    return key;
  }
}

void ui_clear_screen() {
  std::lock_guard lock(draw_lock);
  ui_set_color(CL_SCREEN_BG);
  gr_fill_screen();
}

void ui_show_title(const char* title) {
  ui_set_color(CL_TITLE_BG);
  gr_fill(0, 0, gr_fb_width(), title_height);
  ui_set_color(CL_TITLE_FG);
  gr_set_bold(1);
  gr_text(0, (title_height + font_size) / 2, title);
  gr_set_bold(0);
}

void ui_set_color(int index) {
  // An index outside the table gives black instead of reading past its end.
  const Rgb c = index >= 0 && index < static_cast<int>(std::size(kColours)) ? kColours[index]
                                                                            : kColours[CL_BLACK];
  gr_color(c.r, c.g, c.b, 255);
}

void ui_fill_screen_rgb(unsigned char r, unsigned char g, unsigned char b) {
  gr_color(r, g, b, 255);
  gr_fill_screen();
}

// Draws text from the given row, going on in further rows at the same column while some of it is
// left, and returns the row at which the next text can start.
int ui_show_text(int row, int col, const char* text) {
  char copy[256] = {};
  // At most 255 bytes are kept, and the zeroed array supplies the end mark. The cut counts bytes,
  // so it can fall inside a multi-byte character.
  std::strncpy(copy, text, sizeof(copy) - 1);
  const int x = col * font_size;
  const char* rest = copy;
  for (int r = row;; ++r) {
    const int y = title_height + line_height * (r - 2) + (line_height + font_size) / 2;
    const char* next = gr_text(x, y, rest);
    if (next == nullptr) return r + 1;
    // Nothing of the rest fits even at the start of a row: it is dropped.
    if (next == rest) return r == row ? r + 1 : r;
    rest = next;
  }
}

void ui_clear_rows(int row, int count) {
  ui_set_color(CL_SCREEN_BG);
  const int y = title_height + line_height * (row - 2);
  gr_fill(0, y, gr_fb_width(), y + line_height * count);
}

void ui_show_page_number(int page, int total) {
  // With ten or more pages the number is left out altogether.
  if (page > 9 || total > 9) return;
  char text[32];
  std::snprintf(text, sizeof(text), "%d/%d页 ", page, total);
  ui_set_color(CL_TITLE_FG);
  // The half size has to be set before the width is measured, so that the text ends at the right
  // edge, and the full size put back for whatever is drawn next.
  freetype_setsize(font_size / 2);
  const int room = get_string_room_size(text);
  gr_text(gr_fb_width() - room, title_height - font_size / 4, text);
  freetype_setsize(font_size);
}

namespace {

// The smallest s in [lo, hi] for which holds(s), where holds turns from false to true once over
// the range; hi + 1 when it never holds.
template <typename Holds>
int64_t first_where(int64_t lo, int64_t hi, Holds holds) {
  // Halves the range each time. For 1 to 10 with holds true from 7, it tries 5, 8, 6 and 7 and
  // ends with lo at 7. An empty range gives lo back unchanged.
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (holds(mid)) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

// Steps one pixel at a time along the axis with the larger distance and works out the other
// coordinate for each step. From (0, 0) to (10, 4) there are 10 steps; step 5 gives 5 × 4 / 10 =
// 2, so the point (5, 2).
void ui_draw_line(int x1, int y1, int x2, int y2) {
  // In 64 bits: two ints lie up to 2^32 - 1 apart.
  const int64_t dx = int64_t{x2} - x1;
  const int64_t dy = int64_t{y2} - y1;
  const bool along_x = std::abs(dx) >= std::abs(dy);
  const int64_t larger = along_x ? dx : dy;
  // Both points are the same: nothing is drawn, and the division by steps below never meets 0.
  if (larger == 0) return;
  // Backwards lines start at the second point and stop one short of the first.
  const bool backwards = larger < 0;
  const int64_t steps = std::abs(larger);
  const int64_t last = backwards ? steps - 1 : steps;
  // A backwards line is walked from the second point, so the distance on the other axis changes
  // sign with it. From (10, 4) to (0, 0), other becomes 4 and the walk starts at (0, 0).
  const int64_t other = backwards ? -(along_x ? dy : dx) : (along_x ? dy : dx);
  const int64_t major_start = along_x ? (backwards ? x2 : x1) : (backwards ? y2 : y1);
  const int64_t minor_start = along_x ? (backwards ? y2 : y1) : (backwards ? x2 : x1);
  const int64_t major_size = along_x ? gr_fb_width() : gr_fb_height();
  const int64_t minor_size = along_x ? gr_fb_height() : gr_fb_width();
  // Step s lies (s × other) / steps from the start on the other axis, truncated; the product's
  // size is below (2^32)^2, so it is taken in unsigned 64 bits.
  const uint64_t other_size = static_cast<uint64_t>(std::abs(other));
  // The size is divided first and the sign put on afterwards, so rising and falling lines both
  // round towards the starting point.
  auto minor = [&](int64_t s) {
    const auto size =
        static_cast<int64_t>(static_cast<uint64_t>(s) * other_size / static_cast<uint64_t>(steps));
    return minor_start + (other < 0 ? -size : size);
  };
  // Only the steps whose point lies on the screen are taken: those within the screen on the
  // stepping axis, and among them (the other coordinate only grows, or only shrinks, with s)
  // those within it on the other axis.
  int64_t lo = std::max<int64_t>(1, -major_start);
  // Turns the screen's edges into step numbers: a start at -50 first comes on screen at step 50,
  // and one at 700 on a 720 wide screen leaves it after step 19.
  int64_t hi = std::min<int64_t>(last, major_size - 1 - major_start);
  if (other >= 0) {
    lo = first_where(lo, hi, [&](int64_t s) { return minor(s) >= 0; });
    // The search finds the first step beyond the far edge, and the 1 taken off makes it the last
    // step within. If no step is left, hi ends up below lo and the loop draws nothing.
    hi = first_where(lo, hi, [&](int64_t s) { return minor(s) >= minor_size; }) - 1;
  } else {
    // Here the other coordinate falls with s, so the line enters across the far edge and leaves
    // below 0: the two tests swap roles.
    lo = first_where(lo, hi, [&](int64_t s) { return minor(s) < minor_size; });
    hi = first_where(lo, hi, [&](int64_t s) { return minor(s) < 0; }) - 1;
  }
  for (int64_t s = lo; s <= hi; ++s) {
    // After the clipping both coordinates lie within the screen, so narrowing them to int loses
    // nothing.
    const auto a = static_cast<int>(major_start + s);
    const auto b = static_cast<int>(minor(s));
    if (along_x) {
      gr_draw_point(a, b);
    } else {
      gr_draw_point(b, a);
    }
  }
}

}  // namespace linecheck
