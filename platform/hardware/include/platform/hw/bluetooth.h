// The Bluetooth module ("bluetooth"): its device ("bluetooth") gives the Bluetooth interface,
// whose calls report through the callback table handed to init.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hardware.h"

extern "C" {

#define BT_HARDWARE_MODULE_ID "bluetooth"
#define BT_STACK_MODULE_ID "bluetooth"

// Statuses of the interface calls.
enum bt_status_t {
  BT_STATUS_SUCCESS = 0,
  BT_STATUS_FAIL,
  BT_STATUS_NOT_READY,
  BT_STATUS_NOMEM,
  BT_STATUS_BUSY,
  BT_STATUS_DONE,
  BT_STATUS_UNSUPPORTED,
};

enum bt_state_t { BT_STATE_OFF = 0, BT_STATE_ON = 1 };
enum bt_discovery_state_t { BT_DISCOVERY_STOPPED = 0, BT_DISCOVERY_STARTED = 1 };

// Property types of devices and of the adapter.
enum bt_property_type_t {
  BT_PROPERTY_BDNAME = 1,             // the name, not terminated
  BT_PROPERTY_BDADDR = 2,             // 6 address bytes
  BT_PROPERTY_ADAPTER_SCAN_MODE = 7,  // one byte, a bt_scan_mode_t
};

enum bt_scan_mode_t {
  BT_SCAN_MODE_NONE = 0,
  BT_SCAN_MODE_CONNECTABLE = 1,
  BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE = 2,
};

struct bt_property_t {
  int type;  // a bt_property_type_t
  int len;
  void* val;
};

using adapter_state_changed_callback = void (*)(bt_state_t state);
using adapter_properties_callback = void (*)(bt_status_t status, int count,
                                             bt_property_t* properties);
using remote_device_properties_callback = void (*)(bt_status_t status, const uint8_t* address,
                                                   int count, bt_property_t* properties);
using device_found_callback = void (*)(int count, bt_property_t* properties);
using discovery_state_changed_callback = void (*)(bt_discovery_state_t state);
using pin_request_callback = void (*)(const uint8_t* address);
using ssp_request_callback = void (*)(const uint8_t* address);
using bond_state_changed_callback = void (*)(bt_status_t status, const uint8_t* address,
                                             int state);
using acl_state_changed_callback = void (*)(bt_status_t status, const uint8_t* address,
                                            int state);
using callback_thread_event = void (*)(int event);
using dut_mode_recv_callback = void (*)(uint16_t opcode, const uint8_t* buffer, uint8_t len);
using le_test_mode_callback = void (*)(bt_status_t status, uint16_t packet_count);

// The callback table: size and twelve entries (13 entries; its size field is 52 as the handset
// gives it). An empty entry is not called.
struct bt_callbacks_t {
  size_t size;
  adapter_state_changed_callback adapter_state_changed_cb;
  adapter_properties_callback adapter_properties_cb;
  remote_device_properties_callback remote_device_properties_cb;
  device_found_callback device_found_cb;
  discovery_state_changed_callback discovery_state_changed_cb;
  pin_request_callback pin_request_cb;
  ssp_request_callback ssp_request_cb;
  bond_state_changed_callback bond_state_changed_cb;
  acl_state_changed_callback acl_state_changed_cb;
  callback_thread_event thread_evt_cb;
  dut_mode_recv_callback dut_mode_recv_cb;
  le_test_mode_callback le_test_mode_cb;
};

inline constexpr size_t kBtCallbacksSize = 52;

// The interface: each call returns a bt_status_t.
struct bt_interface_t {
  size_t size;
  int (*init)(bt_callbacks_t* callbacks);
  int (*enable)(int guest_mode);
  int (*disable)();
  void (*cleanup)();
  int (*set_adapter_property)(const bt_property_t* property);
  int (*start_discovery)();
  int (*cancel_discovery)();
};

struct bluetooth_module_t {
  hw_module_t common;
};

struct bluetooth_device_t {
  hw_device_t common;
  const bt_interface_t* (*get_bluetooth_interface)();
};

}  // extern "C"
