// Charger, storage, OTG, RTC and SD card tests: placeholders until the family is built (title page,
// no result, code 0).
#include "families.h"

namespace linecheck {

int test_sdcard_start() { return placeholder_page("- 存储卡"); }
int test_sdcard_pretest() { return placeholder_page("- 存储卡"); }
int test_charge_start() { return placeholder_page("- 充电"); }
int test_rtc_start() { return placeholder_page("- 实时时钟"); }
int test_otg_start() { return placeholder_page("- OTG测试"); }
int test_emmc_start() { return placeholder_page("- FLASH"); }

}  // namespace linecheck
