// Sensor-hub calibrations and the fingerprint test: placeholders until the family is built (title
// page, no result, code 0).
#include "families.h"

namespace linecheck {

int test_fingersor_start() { return placeholder_page("- 指纹传感器"); }
int cali_asensor_start() { return placeholder_page("- 加速度传感器校准"); }
int cali_gsensor_start() { return placeholder_page("- 陀螺仪校准"); }
int cali_msensor_start() { return placeholder_page("- 磁传感器校准"); }
int cali_prosensor_start() { return placeholder_page("- 距离传感器手动校准"); }
int cali_auto_prosensor_start() { return placeholder_page("- 距离传感器自动校准"); }

}  // namespace linecheck
