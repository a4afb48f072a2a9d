// Sensors: placeholders until the family is built (title page, no result, code 0).
#include "families.h"

namespace linecheck {

int test_asensor_start() { return placeholder_page("- 加速度传感器"); }
int test_msensor_start() { return placeholder_page("- 磁传感器"); }
int test_gsensor_start() { return placeholder_page("- 陀螺仪传感器"); }
int test_lsensor_start() { return placeholder_page("- 光距离传感器"); }
int test_psensor_start() { return placeholder_page("- 压力传感器"); }

}  // namespace linecheck
