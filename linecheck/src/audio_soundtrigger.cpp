// The voice wake-up test: placeholder until the wake-up DSP is reachable.
#include "families.h"

namespace linecheck {

int test_soundtrigger_start() { return placeholder_page("- 语音唤醒"); }

}  // namespace linecheck
