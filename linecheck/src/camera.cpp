// Camera and flashlight tests: placeholders until the family is built (title page, no result, code
// 0).
#include "families.h"

namespace linecheck {

int test_fcamera_start() { return placeholder_page("- 前置摄像头"); }
int test_bcamera_start() { return placeholder_page("- 后置摄像头"); }
int test_flashlight_start() { return placeholder_page("- 手电筒测试"); }
int test_facamera_start() { return placeholder_page("- 前置辅摄像头"); }
int test_acamera_start() { return placeholder_page("- 后置辅摄像头"); }

}  // namespace linecheck
