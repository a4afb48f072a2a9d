// Display, key, LED, vibrator and touch tests: placeholders until the family is built (title page,
// no result, code 0).
#include "families.h"

namespace linecheck {

int test_lcd_start() { return placeholder_page("- 屏幕"); }
int test_tp_start() { return placeholder_page("- 触摸屏"); }
int test_multitouch_start() { return placeholder_page("- 多点触摸"); }
int test_key_start() { return placeholder_page("- 按键"); }
int test_vb_bl_start() { return placeholder_page("- 震动和背光"); }
int test_led_start() { return placeholder_page("- LED指示灯"); }

}  // namespace linecheck
