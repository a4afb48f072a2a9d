// The Bluetooth scan engine behind the Bluetooth test and its pre-test: one scan loads the
// module, enables the adapter, discovers devices (the first new one ends the discovery),
// disables the adapter and unloads. The stack reports on its own threads; the device list is
// kept under a mutex and the semaphores live for the whole process.
#pragma once

#include <cstdint>

namespace linecheck {

inline constexpr int kBtMaxDevices = 10;

struct bt_device {
  uint8_t addr[6];
  char addr_text[40];  // "%02X:%02X:%02X:%02X:%02X:%02X"
  char name[249];
};

// Takes the scan-running flag; false when a scan is running already.
bool eng_bt_scan_claim();
// One whole scan; clears the scan-running flag at its end. Only after eng_bt_scan_claim.
void eng_bt_scan_run();

int eng_bt_open();
void eng_bt_init();
void eng_bt_enable();
void eng_bt_disable();
void eng_bt_cleanup();
void eng_bt_start_discovery();
void eng_bt_cancel_discovery();
void check_return_status(int status);

void eng_bt_clear_list();
// Copies the device list into out (room for kBtMaxDevices); returns the count.
int eng_bt_devices(bt_device* out);
void eng_bt_get_discovery_result(int count);
int eng_bt_display();

}  // namespace linecheck
