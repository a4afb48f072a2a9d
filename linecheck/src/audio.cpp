// Audio tests: placeholders until the family is built (title page, no result, code 0).
#include "families.h"

namespace linecheck {

int test_mainloopback_start() { return placeholder_page("- 回环主路测试"); }
int test_assisloopback_start() { return placeholder_page("- 回环辅路测试"); }
int test_receiver_start() { return placeholder_page("- 听筒"); }
int test_headset_start() { return placeholder_page("- 耳机"); }
int test_soundtrigger_start() { return placeholder_page("- 语音唤醒"); }

}  // namespace linecheck
