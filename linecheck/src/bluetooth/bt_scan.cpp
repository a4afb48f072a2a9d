// The Bluetooth scan engine and the stack's callbacks.
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/retry_eintr.h"
#include "bluetooth/bt.h"
#include "core/families.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/hw/bluetooth.h"
#include "platform/shell.h"

namespace linecheck {

namespace {

// Posted on each adapter state change, and when a discovery stops. They live for the process,
// so that a late callback never posts a destroyed semaphore; each scan drains them first.
struct BtSemaphores {
  // Wakes the scan after a change to on as well as to off, so a waiter learns the direction from
  // bt_enabled.
  sem_t state;
  sem_t discovery;
  BtSemaphores() {
    // Shared between the threads of this process and starting at 0, so a wait blocks until a
    // callback posts.
    sem_init(&state, 0, 0);
    sem_init(&discovery, 0, 0);
  }
};

BtSemaphores& semaphores() {
  // Built once on first use, even if a stack thread and the scan get here together.
  static BtSemaphores sems;
  return sems;
}

// Guards device_list and device_count, which the stack's threads fill while other threads read or
// clear them.
std::mutex list_mutex;
bt_device device_list[kBtMaxDevices];
int device_count = 0;

bluetooth_device_t* bt_hal_device = nullptr;
// Null while no module is loaded; the calls below then do nothing.
std::atomic<const bt_interface_t*> sBtInterface{nullptr};
// The status of the latest request that was kept; eng_bt_open judges by it.
std::atomic<int> bt_status{0};
std::atomic<int> bt_state{0};
std::atomic<bool> bt_enabled{false};
std::atomic<bool> bt_scan_running{false};

void drain(sem_t* sem) {
  while (sem_trywait(sem) == 0) {
  }
}

// Waits until `seconds` from now on the program's real-time clock; false on a time-out.
bool wait_seconds(sem_t* sem, int seconds) {
  timespec deadline{};
  platform::clock_gettime(CLOCK_REALTIME, &deadline);
  // sem_timedwait takes an absolute time, so a wait restarted after a signal keeps its deadline
  // and does not grow longer.
  deadline.tv_sec += seconds;
  return base::retry_eintr([&] { return platform::sem_timedwait(sem, &deadline); }) == 0;
}

// Any state other than BT_STATE_ON counts as off. Once on, the adapter is made connectable and
// discoverable.
void adapter_state_changed(bt_state_t state) {
  FLOG("%s: ADAP TER STATE UPDATED : %s\n", state == BT_STATE_ON ? "ON" : "OFF");
  bt_state = state;
  if (state == BT_STATE_ON) {
    uint8_t mode = BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE;
    const bt_property_t property{BT_PROPERTY_ADAPTER_SCAN_MODE, 1, &mode};
    if (const bt_interface_t* bt = sBtInterface) {
      check_return_status(bt->set_adapter_property(&property));
    }
    bt_enabled = true;
  } else {
    bt_enabled = false;
  }
  // Posted last, so that the scan finds bt_enabled up to date when it wakes.
  sem_post(&semaphores().state);
}

void discovery_state_changed_cb(bt_discovery_state_t state) {
  // Only the stop wakes the scan, whether the discovery ran out or was cancelled by
  // device_found_cb.
  if (state == BT_DISCOVERY_STOPPED) {
    sem_post(&semaphores().discovery);
  } else if (state == BT_DISCOVERY_STARTED) {
    FLOG("%s: BT_DISCOVERY_STARTED\n");
  } else {
    FLOG("%s: BT_DISCOVERY_ERROR\n");
  }
}

// A report without a whole 6-byte address is ignored.
void device_found_cb(int count, bt_property_t* properties) {
  bt_device found{};
  bool have_address = false;
  for (int i = 0; properties != nullptr && i < count; ++i) {
    const bt_property_t& p = properties[i];
    // A negative length would become a huge size_t in the copy below.
    if (p.val == nullptr || p.len < 0) continue;
    if (p.type == BT_PROPERTY_BDNAME) {
      // The length comes from the report and the terminator is added here: a name of 300 bytes is
      // cut to 248.
      const size_t n = std::min(static_cast<size_t>(p.len), sizeof(found.name) - 1);
      std::memcpy(found.name, p.val, n);
      found.name[n] = '\0';
    } else if (p.type == BT_PROPERTY_BDADDR && p.len >= 6) {
      std::memcpy(found.addr, p.val, 6);
      const uint8_t* a = found.addr;
      std::snprintf(found.addr_text, sizeof(found.addr_text), "%02X:%02X:%02X:%02X:%02X:%02X",
                    a[0], a[1], a[2], a[3], a[4], a[5]);
      have_address = true;
    }
  }
  if (!have_address) {
    FLOG("%s: mmi_bt: a report without a whole address, ignored\n");
    return;
  }
  {
    std::lock_guard lock(list_mutex);
    for (int i = 0; i < device_count; ++i) {
      // A device known by its address is dropped here, so its repeated reports do not cancel the
      // discovery again.
      if (std::memcmp(device_list[i].addr, found.addr, 6) == 0) return;
    }
    // Reports that arrive before the discovery has stopped can still add devices, up to
    // kBtMaxDevices.
    if (device_count >= kBtMaxDevices) return;
    device_list[device_count++] = found;
  }
  FLOG("%s: mmi_bt: Insert the new bt mac : %s name: %s\n", found.addr_text, found.name);
  // Called after the mutex is released, so the list is not blocked during the call into the stack.
  // The stop that follows posts the semaphore the scan waits on.
  if (bt_enabled) eng_bt_cancel_discovery();
}

void thread_event_cb(int event) { FLOG("%s: mmitest thread event %d\n", event); }

// The entries are matched by position, so their order must follow bt_callbacks_t. The table is
// static because the stack uses it after init has returned.
bt_callbacks_t bt_callbacks = {
    kBtCallbacksSize,
    adapter_state_changed,
    nullptr,  // adapter properties
    nullptr,  // remote device properties
    device_found_cb,
    discovery_state_changed_cb,
    nullptr,  // PIN request
    nullptr,  // SSP request
    nullptr,  // bond state
    nullptr,  // ACL state
    thread_event_cb,
    nullptr,  // DUT mode
    nullptr,  // LE test mode
};

// Returns 0 or an error; a device without an interface gives -EINVAL. The device may already be
// open on failure, so eng_bt_open calls eng_bt_hal_unload then too.
int eng_bt_hal_load() {
  const hw_module_t* module = nullptr;
  int err = hw_get_module(BT_HARDWARE_MODULE_ID, &module);
  if (err == 0) {
    hw_device_t* device = nullptr;
    err = module->methods->open(module, BT_STACK_MODULE_ID, &device);
    if (err == 0) {
      bt_hal_device = reinterpret_cast<bluetooth_device_t*>(device);
      sBtInterface = bt_hal_device->get_bluetooth_interface();
    }
  }
  if (err != 0 || sBtInterface.load() == nullptr) return err != 0 ? err : -EINVAL;
  FLOG("%s: mmitest HAL library loaded\n");
  return 0;
}

// Closes the device; the adapter of the next scan starts from off.
void eng_bt_hal_unload() {
  // Cleared before the device is closed, so that later calls find null instead of an interface
  // that is gone.
  sBtInterface = nullptr;
  if (bt_hal_device != nullptr) bt_hal_device->common.close(&bt_hal_device->common);
  bt_hal_device = nullptr;
  bt_enabled = false;
  bt_state = BT_STATE_OFF;
}

// One interface call's status, kept and logged.
void take_status(int status) {
  bt_status = status;
  check_return_status(status);
}

}  // namespace

void check_return_status(int status) {
  if (status == BT_STATUS_SUCCESS) {
    FLOG("%s: mmitest HAL REQUEST SUCCESS\n");
    return;
  }
  static constexpr const char* kNames[] = {"BT_STATUS_FAIL", "BT_STATUS_NOT_READY",
                                           "BT_STATUS_NOMEM", "BT_STATUS_BUSY",
                                           "BT_STATUS_DONE", "BT_STATUS_UNSUPPORTED"};
  // Status 1 is the first name: 3 picks kNames[2], "BT_STATUS_NOMEM".
  const char* name = status >= 1 && status <= 6 ? kNames[status - 1] : "unknown status code";
  FLOG("%s: mmitest HAL REQUEST FAILED status : %d (%s)\n", status, name);
}

void eng_bt_init() {
  if (const bt_interface_t* bt = sBtInterface) take_status(bt->init(&bt_callbacks));
}

// The status only tells whether the request was accepted; the adapter is on once
// adapter_state_changed has reported it.
void eng_bt_enable() {
  if (const bt_interface_t* bt = sBtInterface) {
    bt_status = bt->enable(0);
    FLOG("%s: mmitest status=%d\n", bt_status.load());
    check_return_status(bt_status);
  }
}

void eng_bt_disable() {
  if (!bt_enabled) {
    FLOG("%s: Bluetooth is already disabled\n");
    return;
  }
  if (const bt_interface_t* bt = sBtInterface) take_status(bt->disable());
}

void eng_bt_cleanup() {
  if (const bt_interface_t* bt = sBtInterface) bt->cleanup();
}

void eng_bt_start_discovery() {
  if (!bt_enabled) {
    FLOG("%s: mmitest Bluetooth must be enabled for bt scan to work.\n");
    return;
  }
  if (const bt_interface_t* bt = sBtInterface) take_status(bt->start_discovery());
}

// Also reached from device_found_cb, on the stack's thread.
void eng_bt_cancel_discovery() {
  if (const bt_interface_t* bt = sBtInterface) take_status(bt->cancel_discovery());
}

int eng_bt_open() {
  if (eng_bt_hal_load() != 0) {
    FLOG("%s: mmitest BT MMI:HAL failed to initialize, exit\n");
    eng_bt_hal_unload();
    return -1;
  }
  eng_bt_init();
  if (!bt_enabled) eng_bt_enable();
  // Judges the enable request, or the init request if the adapter was on already. The caller still
  // has to wait for the state report.
  return bt_status == BT_STATUS_SUCCESS ? 0 : -1;
}

void eng_bt_clear_list() {
  std::lock_guard lock(list_mutex);
  std::memset(device_list, 0, sizeof(device_list));
  device_count = 0;
}

int eng_bt_devices(bt_device* out) {
  std::lock_guard lock(list_mutex);
  // Callers get a copy, so they can draw or log it without holding the mutex.
  std::copy(device_list, device_list + device_count, out);
  return device_count;
}

void eng_bt_get_discovery_result(int count) {
  bt_device list[kBtMaxDevices];
  // The list may have changed since the caller counted: with a count of 3 and 2 devices left, 2
  // are logged.
  const int n = std::min(count, eng_bt_devices(list));
  for (int i = 0; i < n; ++i) {
    FLOG("%s: Number:%02X  MAC: %s Name: %s\n", i, list[i].addr_text, list[i].name);
  }
}

// exchange returns the old value in one atomic step, so of two callers at once only one gets true.
bool eng_bt_scan_claim() { return !bt_scan_running.exchange(true); }

// A failed open or a time-out skips the remaining discovery steps, but the function still goes
// through disable, cleanup and unload and releases the flag.
void eng_bt_scan_run() {
  FLOG("%s: mmitest test scan begin\n");
  eng_bt_clear_list();
  // The stack's stored configuration is removed before the module is loaded, so that the stack
  // does not start from it.
  for (const char* config : {"/data/misc/bluedroid/bt_config.xml",
                             "/data/misc/bluedroid/bt_config.new",
                             "/data/misc/bluedroid/bt_config.old"}) {
    platform::shell(("rm -f " + platform::handset_path(config)).c_str());
  }
  // A post left by a late callback of an earlier scan would otherwise end the first wait at once.
  drain(&semaphores().state);
  drain(&semaphores().discovery);
  if (eng_bt_open() == 0) {
    if (!wait_seconds(&semaphores().state, 3)) {
      FLOG("%s: wait for sem eng_bt_open timout.\n");
    } else {
      FLOG("%s: start: eng_bt_start_discovery(), bt_enabled=%d\n", bt_enabled ? 1 : 0);
      platform::sleep(1);
      // Does nothing if the state report was not "on", since it checks bt_enabled itself.
      eng_bt_start_discovery();
      // Up to 20 s; devices found before a time-out stay in the list.
      if (!wait_seconds(&semaphores().discovery, 20)) {
        FLOG("%s: wait for sem eng_bt_start_discovery timout.\n");
      }
    }
  }
  FLOG("%s: BT_DISCOVERY_STOPPED && start : eng_bt_disable\n");
  eng_bt_disable();
  // Gives the stack up to 3 s to report the adapter off before it is cleaned up and closed.
  if (!wait_seconds(&semaphores().state, 3)) FLOG("%s: wait for sem eng_bt_disable timout.\n");
  FLOG("%s: get BT_STATE_OFF sem 3 && start : cleanup and unload HAL, bt_enabled=%d\n",
       bt_enabled ? 1 : 0);
  // Must come before the unload, which clears the interface that cleanup is called through.
  if (sBtInterface.load() != nullptr) eng_bt_cleanup();
  eng_bt_hal_unload();
  FLOG("%s: HAL library unloaded\n");
  // Released only after the unload, so that the next scan does not load the module while this one
  // still holds it.
  bt_scan_running = false;
  FLOG("%s: mmitest test scan end\n");
}

// Runs the whole scan on the caller's thread and returns 0 in both cases; the outcome is in the
// device list.
int eng_bt_scan_start() {
  if (!eng_bt_scan_claim()) {
    FLOG("%s: mmitest a scan is running already\n");
    return 0;
  }
  eng_bt_scan_run();
  return 0;
}

}  // namespace linecheck
