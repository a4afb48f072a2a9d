// The flash: its test nodes written through the shell (the fallback node when the first
// command fails), the worker that blinks it or keeps it on, and the flashlight test.
#include <sys/wait.h>

#include <string>
#include <thread>

#include "camera/camera.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/shell.h"

namespace linecheck {

// Switches the flash by shell echo commands and runs it from a worker that loops while flash_flag
// is 1. The flashlight test and the back camera preview both set the flag before starting the
// worker, then clear it, join, and call flash_off last, since the worker may have lit the flash in
// its final step.
std::atomic<uint8_t> flash_flag{0};

namespace {

constexpr const char* kFlashNode = "/sys/class/misc/qelv_flash/test";
constexpr const char* kFlashValueNode = "/sys/devices/virtual/flash_test/flash_test/flash_value";

// True only if the shell exited normally with status 0; a redirect to a node that cannot be opened
// gives another status, which sends the callers to the fallback node.
bool echo(const char* word, const char* node) {
  const std::string command = std::string("echo ") + word + " > " + platform::handset_path(node);
  const int status = platform::shell(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void flash_on() {
  if (!echo("0x30", kFlashNode)) echo("0x02", kFlashValueNode);
}

}  // namespace

void flash_off() {
  if (!echo("0x31", kFlashNode)) echo("0x00", kFlashValueNode);
}

void flash_thread() {
  FLOG("%s: flash thread begin...\n");
  // The value is a mode, not just yes or no: other values than 1 and 2 end the worker without
  // touching the flash.
  const int mode = is_item_supported(ITEM_FLASH);
  if (mode == 1) {
    FLOG("%s: flashing light\n");
    // Odd steps light the flash and even ones put it out. The flag is checked between steps, so a
    // join can wait out the 1 s sleep.
    for (int step = 1; flash_flag == 1; ++step) {
      const int parity = step % 2;
      if (parity == 1) {
        flash_on();
        FLOG("%s: %d is on\n", parity);
      } else {
        flash_off();
        FLOG("%s: %d is off\n", parity);
      }
      platform::sleep(1);
    }
  } else if (mode == 2) {
    FLOG("%s: always light on\n");
    while (flash_flag == 1) {
      flash_on();
      platform::usleep(500 * 1000);
    }
  }
  FLOG("%s: flash thread end...\n");
}

int test_flashlight_start() {
  FLOG("%s: enter flashlight test\n");
  ui_clear_screen();
  ui_show_title("- 手电筒测试");
  flash_flag = 1;
  std::thread worker;
  int key = RL_FAIL;  // no light without the worker
  if (start_thread(worker, flash_thread, __func__, "flash_thread")) {
    key = ui_handle_button("成功", nullptr, "失败");
    gr_flip();
  }
  flash_flag = 0;
  if (worker.joinable()) worker.join();
  flash_off();
  gr_flip();
  save_result(ITEM_FLASHLIGHT, key);
  platform::usleep(500 * 1000);
  return key;
}

}  // namespace linecheck
