// The fake Bluetooth module ("bluetooth.default.so"): its device "bluetooth" connects to the
// peer on "dev/socket/hal-bluetooth" and its interface turns each call into a text: "init
// <size>", "enable <arg>", "disable", "set_adapter_property <type> <len> <hex>",
// "start_discovery", "cancel_discovery" wait for the peer's status; "cleanup" does not, and
// closes the connection. The peer's "cb adapter_state <n>", "cb discovery_state <n>",
// "cb device_found <type>:<hex> …" and "cb thread_event <n>" reach the callback table.
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hw/bluetooth.h"
#include "wire.h"

namespace {

// Shared by the interface's calls and the wire's callbacks. The Device owns it.
struct Stack {
  fakes::Wire wire{"bluetooth"};
  std::mutex call_mutex;  // one waiting call at a time, so that each reply goes to its call
  bt_callbacks_t callbacks{};
};

// The open device's stack: the interface's calls name no device, so one is open at a time.
std::mutex open_mutex;
// Doesn't own the stack: open_device sets it once the wire is connected, and close_device clears
// it before the stack is freed.
Stack* open_stack = nullptr;

// The lock covers reading the pointer, not using it, so the device must stay open until a running
// call has returned.
Stack* stack() {
  std::lock_guard lock(open_mutex);
  return open_stack;
}

// The peer's reply is returned unchanged as the status. Without an open device nothing is sent.
int call(const std::string& text) {
  Stack* s = stack();
  if (s == nullptr) return BT_STATUS_NOT_READY;
  std::lock_guard lock(s->call_mutex);
  return s->wire.call(text);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at the first pair that isn't hex and keeps the bytes before it; a single last digit is
// dropped. "0aFf3" gives 0A FF, and "0azz11" gives just 0A.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Null data or a length of zero or less gives an empty string.
std::string to_hex(const void* data, int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (int i = 0; data != nullptr && i < len; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// "<type>:<hex> …" as properties, each holding its own bytes.
void deliver_device_found(const bt_callbacks_t& callbacks, std::string_view args) {
  // For "1:0a0b 4:ff" types becomes {1, 4} and values {0A 0B} and {FF}. A field without a colon is
  // skipped.
  std::vector<std::vector<uint8_t>> values;
  std::vector<int> types;
  while (!args.empty()) {
    const size_t blank = args.find(' ');
    const std::string_view field = args.substr(0, blank);
    args = blank == std::string_view::npos ? std::string_view() : args.substr(blank + 1);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    types.push_back(fakes::reply_value(field.substr(0, colon)));
    values.push_back(from_hex(field.substr(colon + 1)));
  }
  // The properties point into values, so they are valid only until the callback returns; a
  // receiver that needs them longer must copy the bytes. With no usable field the callback still
  // runs, with a count of 0.
  std::vector<bt_property_t> properties;
  for (size_t i = 0; i < types.size(); ++i) {
    properties.push_back({types[i], static_cast<int>(values[i].size()), values[i].data()});
  }
  callbacks.device_found_cb(static_cast<int>(properties.size()), properties.data());
}

// A name that isn't known, or whose table entry is null, is ignored. The number is parsed for
// device_found too, but not used there.
void deliver(const bt_callbacks_t& callbacks, std::string_view name, std::string_view args) {
  const int n = fakes::reply_value(args);
  if (name == "adapter_state" && callbacks.adapter_state_changed_cb != nullptr) {
    callbacks.adapter_state_changed_cb(static_cast<bt_state_t>(n));
  } else if (name == "discovery_state" && callbacks.discovery_state_changed_cb != nullptr) {
    callbacks.discovery_state_changed_cb(static_cast<bt_discovery_state_t>(n));
  } else if (name == "device_found" && callbacks.device_found_cb != nullptr) {
    deliver_device_found(callbacks, args);
  } else if (name == "thread_event" && callbacks.thread_evt_cb != nullptr) {
    callbacks.thread_evt_cb(n);
  }
}

int init(bt_callbacks_t* callbacks) {
  Stack* s = stack();
  if (s == nullptr || callbacks == nullptr) return BT_STATUS_FAIL;
  // The table is copied before callbacks start, so an event that arrives ahead of the reply to
  // "init" finds it filled. The caller's table need not outlive this call.
  s->callbacks = *callbacks;
  s->wire.start_callbacks(
      [s](std::string_view name, std::string_view args) { deliver(s->callbacks, name, args); });
  return call("init " + std::to_string(callbacks->size));
}

int enable(int guest_mode) { return call("enable " + std::to_string(guest_mode)); }
int disable() { return call("disable"); }
int start_discovery() { return call("start_discovery"); }
int cancel_discovery() { return call("cancel_discovery"); }

// Type 1 with the 3 bytes "abc" is sent as "set_adapter_property 1 3 616263".
int set_adapter_property(const bt_property_t* property) {
  if (property == nullptr) return BT_STATUS_FAIL;
  return call("set_adapter_property " + std::to_string(property->type) + " " +
              std::to_string(property->len) + " " + to_hex(property->val, property->len));
}

// Takes no call_mutex, as there is no reply to match. The device stays open, so close_device is
// still needed before another open succeeds.
void cleanup() {
  Stack* s = stack();
  if (s == nullptr) return;
  s->wire.send("cleanup");
  s->wire.close();
}

// The entries are positional and must keep the order of the fields in bt_interface_t.
const bt_interface_t interface = {
    sizeof(bt_interface_t), init,  enable, disable, cleanup, set_adapter_property,
    start_discovery,        cancel_discovery,
};

const bt_interface_t* get_bluetooth_interface() { return &interface; }

// The bluetooth_device_t must stay the first member, because close_device casts the hw_device_t
// pointer back to a Device.
struct Device {
  bluetooth_device_t device;
  std::unique_ptr<Stack> stack;
};

int close_device(hw_device_t* device) {
  // Takes back the ownership that open_device released, so the device and its stack are freed on
  // return.
  std::unique_ptr<Device> dev(reinterpret_cast<Device*>(device));
  {
    std::lock_guard lock(open_mutex);
    // Cleared before the wire closes, so calls that begin from now on get BT_STATUS_NOT_READY.
    open_stack = nullptr;
  }
  dev->stack->wire.close();
  return 0;
}

// Gives -EINVAL for a null or different id, -EBUSY while a device is open and -ENODEV if the wire
// can't connect. The lock is held across the connect, so two openers can't both pass the busy
// test.
int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id == nullptr || std::strcmp(id, BT_STACK_MODULE_ID) != 0) return -EINVAL;
  std::lock_guard lock(open_mutex);
  if (open_stack != nullptr) return -EBUSY;
  auto dev = std::make_unique<Device>();
  dev->stack = std::make_unique<Stack>();
  if (!dev->stack->wire.connect()) return -ENODEV;
  dev->device.common.tag = HARDWARE_DEVICE_TAG;
  dev->device.common.version = 1;
  dev->device.common.module = const_cast<hw_module_t*>(module);
  dev->device.common.close = close_device;
  dev->device.get_bluetooth_interface = get_bluetooth_interface;
  // Set only after the connect, so a failed open leaves no pointer behind and may be tried again.
  // The release then hands the device to the caller until its close function runs.
  open_stack = dev->stack.get();
  *device = &dev.release()->device.common;
  return 0;
}

hw_module_methods_t methods{open_device};

}  // namespace

extern "C" {
bluetooth_module_t HAL_MODULE_INFO_SYM = {
    {HARDWARE_MODULE_TAG, 1, 0, BT_HARDWARE_MODULE_ID, "fake bluetooth", "handset", &methods,
     nullptr, {}},
};
}
