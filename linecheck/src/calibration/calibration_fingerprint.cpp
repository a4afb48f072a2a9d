// The fingerprint test: the module's factory library, loaded by name, checks the sensor module
// and then a finger placed on it; the operator starts both steps with the touch start key.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "calibration/calibration.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/handset_root.h"

namespace linecheck {

namespace {

// Tests the fingerprint module through function pointers taken from a library opened at run time.
// After the operator's first start key the library is loaded, or reused from an earlier run, its
// entry points are looked up, and five module checks run between factory_init and factory_deinit.
// If all return 0, a second start key leads to the finger check, which decides the result. The
// messages share row 2, and outcomes that count as a result leave through record, which saves
// them; giving up before the library is loaded saves nothing.
constexpr const char* kFactoryLibPath = "/system/lib/libfactorylib.so";

void* factory_lib = nullptr;  // stays loaded once loaded

using lib_call = int (*)();
using lib_call_arg = int (*)(int);

// Filled anew in each run. The pointers lead into factory_lib's code and are valid only while that
// library stays loaded.
struct FactoryLib {
  lib_call factory_init;
  lib_call factory_deinit;
  lib_call spi_test;
  lib_call interrupt_test;
  lib_call reset_test;
  lib_call_arg deadpixel_test;
  lib_call bubble_test;
  lib_call finger_detect;
};

// Fn is deduced from the field passed in, so the cast follows the field's declared type. dlsym
// knows only names and cannot check that the signature matches.
template <typename Fn>
bool find(const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(factory_lib, name));
  return fn != nullptr;
}

bool find_entry_points(FactoryLib& lib) {
  // Every entry point is looked up, so that a missing one does not hide another.
  bool found = find("factory_init", lib.factory_init);
  // The lookup stands left of && on purpose: with found first, one missing symbol would
  // short-circuit the later lookups.
  found = find("factory_deinit", lib.factory_deinit) && found;
  found = find("spi_test", lib.spi_test) && found;
  found = find("interrupt_test", lib.interrupt_test) && found;
  found = find("reset_test", lib.reset_test) && found;
  found = find("deadpixel_test", lib.deadpixel_test) && found;
  found = find("bubble_test", lib.bubble_test) && found;
  found = find("finger_detect", lib.finger_detect) && found;
  return found;
}

void show_row2(int colour, const char* text) {
  ui_clear_rows(2, 1);
  ui_set_color(colour);
  ui_show_text(2, 0, text);
  gr_flip();
}

// The pause comes after saving and holds the last message for another half second before the
// caller returns.
int record(int result) {
  save_result(ITEM_FINGERPRINT, result);
  platform::usleep(500 * 1000);
  return result;
}

}  // namespace

void fingerprint_reset_for_tests() {
  if (factory_lib != nullptr) dlclose(factory_lib);
  factory_lib = nullptr;
}

int test_fingersor_start() {
  ui_clear_screen();
  ui_show_title("- 指纹传感器");
  ui_set_color(CL_WHITE);
  ui_show_text(2, 0, "请勿触碰指纹检测模组,按“开始”按键开始模组初始化");
  gr_flip();
  // No start key means not tested: RL_NA is returned without going through record.
  if (wait_start_key() != RL_NEXT_PAGE) {
    show_row2(CL_RED, "测试失败!");
    platform::sleep(1);
    return RL_NA;
  }
  show_row2(CL_GREEN, "指纹模块正在初化...");
  if (factory_lib == nullptr) {
    const std::string path = platform::handset_path(kFactoryLibPath);
    // RTLD_NOW resolves the library's undefined functions while loading, so an unmet dependency
    // fails here instead of in the middle of a check. After a failure factory_lib is still null,
    // and the next run tries again.
    factory_lib = dlopen(path.c_str(), RTLD_NOW);
    if (factory_lib == nullptr) {
      FLOG("%s: fingersor lib dlopen failed! %s, %d IN\n[%d][%s][%d]\n", dlerror(), __LINE__,
           errno, std::strerror(errno), __LINE__);
      return RL_NA;
    }
  }
  FLOG("%s: get spi test func; %d IN\n\n", __LINE__);
  FactoryLib lib{};
  if (!find_entry_points(lib)) {
    show_row2(CL_RED, "指纹库加载失败!");
    platform::sleep(1);
    FLOG("%s: could not find symbol, %d IN\n[%d][%s][%d]\n", __LINE__, errno, std::strerror(errno),
         __LINE__);
    // factory_init has not been called yet, so there is nothing to undo on this way out.
    return record(RL_FAIL);
  }
  FLOG("%s: get symbol success! %d IN\n\n", __LINE__);
  // From here on both ways out, defect and normal end, must call factory_deinit.
  lib.factory_init();
  FLOG("%s: spi_test start! %d IN\n\n\n", __LINE__);
  // All five checks run even if an early one fails, so that the summary line below shows every
  // value; results 0, 0, 0, 3, 0 still fail as a whole.
  const int spi = lib.spi_test();
  FLOG("%s: interrupt_test start! %d IN\n\n\n", __LINE__);
  const int interrupt = lib.interrupt_test();
  FLOG("%s: reset_test start! %d IN\n\n\n", __LINE__);
  const int reset = lib.reset_test();
  FLOG("%s: deadpixel_test start! %d IN\n\n\n", __LINE__);
  const int deadpixel = lib.deadpixel_test(0);
  FLOG("%s: bubble_test start! %d IN\n\n\n", __LINE__);
  const int bubble = lib.bubble_test();
  FLOG("%s: spi_test: %d! interrupt_test: %d! reset_test: %d! deadpixel_test: %d! bubble_test: "
       "%d! %d IN\n\n",
       spi, interrupt, reset, deadpixel, bubble, __LINE__);
  if (spi != 0 || interrupt != 0 || reset != 0 || deadpixel != 0 || bubble != 0) {
    show_row2(CL_RED, "传感器模组初始化失败!");
    platform::sleep(1);
    lib.factory_deinit();
    FLOG("%s: sensor has defect! %d IN\n[%d][%s][%d]\n", __LINE__, errno, std::strerror(errno),
         __LINE__);
    return record(RL_FAIL);
  }
  show_row2(CL_GREEN, "手指放在指纹传感器上,按“开始”按键开始指纹检测...");
  const int key = wait_start_key();
  ui_clear_rows(2, 1);
  // Stays RL_FAIL if the operator ends this wait with another key; after the module checks that
  // counts as a failed test, not as RL_NA.
  int result = RL_FAIL;
  if (key == RL_NEXT_PAGE) {
    show_row2(CL_GREEN, "正在进行检测...");
    const int detected = lib.finger_detect();
    result = detected == 0 ? RL_PASS : RL_FAIL;
    FLOG("%s: finger detect value : %d , %d IN\n\n\n", detected, __LINE__);
    platform::sleep(1);
  }
  lib.factory_deinit();
  show_row2(result == RL_PASS ? CL_GREEN : CL_RED,
            result == RL_PASS ? "测试成功!" : "测试失败!");
  platform::sleep(1);
  return record(result);
}

}  // namespace linecheck
