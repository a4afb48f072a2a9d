// The fake NFC module ("nfc_nci.default.so"): its device "nci" talks to the peer on
// "dev/socket/hal-nfc". open, write, core_initialized and close are calls that wait for the
// peer's reply ("open", "write <hex>", "core_initialized <hex>", "close"); closing the hardware
// device sends "device_close". The peer's "cb event <event> <status>" and "cb data <hex>" reach
// the callbacks given to open, in order, on the wire's thread.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/hw/nfc.h"
#include "wire.h"

namespace {

// One of these exists per opened device: open_device creates it, NciDevice carries a plain pointer
// to it, and close_device frees it.
struct DeviceState {
  std::mutex call_mutex;  // one call on the wire at a time
  fakes::Wire wire{"nfc"};
  nfc_stack_callback on_event = nullptr;
  nfc_stack_data_callback on_data = nullptr;
};

// The device record comes first, so the device pointer is the record's address.
struct NciDevice {
  nfc_nci_device_t device;
  DeviceState* state;
};
// The casts in state_of and close_device turn a pointer to the first member into one to the whole
// record, which holds only for a standard-layout type.
static_assert(std::is_standard_layout_v<NciDevice>);

DeviceState& state_of(const nfc_nci_device_t* device) {
  return *reinterpret_cast<const NciDevice*>(device)->state;
}

// Gives two lower-case digits a byte, high half first, so 0x2f becomes "2f". With length 0 data is
// not read and may be null.
std::string hex(const uint8_t* data, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 15]);
  }
  return text;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  std::vector<uint8_t> bytes;
  // A lone last digit is left out: "40030" gives 0x40 and 0x03.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    uint8_t byte = 0;
    // A pair that does not start with a hex digit ends the parse; the bytes before it are kept.
    if (std::from_chars(text.data() + i, text.data() + i + 2, byte, 16).ec != std::errc()) break;
    bytes.push_back(byte);
  }
  return bytes;
}

int call(DeviceState& dev, const std::string& text) {
  std::lock_guard lock(dev.call_mutex);
  return dev.wire.call(text);
}

// Runs on the wire's delivery thread without taking call_mutex, so callbacks still arrive while a
// call waits for its reply.
void deliver(DeviceState& dev, std::string_view name, std::string_view args) {
  if (name == "event" && dev.on_event != nullptr) {
    int event = 0, status = 0;
    const size_t blank = args.find(' ');
    // from_chars stops at the blank, so "5 3" gives event 5 here and status 3 below; a missing
    // status stays 0.
    std::from_chars(args.data(), args.data() + args.size(), event);
    if (blank != std::string_view::npos) {
      std::from_chars(args.data() + blank + 1, args.data() + args.size(), status);
    }
    dev.on_event(static_cast<uint8_t>(event), static_cast<uint8_t>(status));
  } else if (name == "data" && dev.on_data != nullptr) {
    std::vector<uint8_t> bytes = bytes_of(args);
    // The bytes belong to this function, so the pointer is good only until the callback returns.
    dev.on_data(static_cast<uint16_t>(bytes.size()), bytes.data());
  }
}

int nci_open(const nfc_nci_device_t* device, nfc_stack_callback event_callback,
             nfc_stack_data_callback data_callback) {
  DeviceState& dev = state_of(device);
  {
    std::lock_guard lock(dev.call_mutex);
    dev.on_event = event_callback;
    dev.on_data = data_callback;
    // The pointers are stored first because the delivery thread may need them as soon as it
    // starts. On a later open this does nothing, but the running lambda holds the device, not the
    // pointers, so it finds the new ones.
    dev.wire.start_callbacks(
        [&dev](std::string_view name, std::string_view args) { deliver(dev, name, args); });
  }
  // This call locks call_mutex itself, so the block above has to release it first; a std::mutex
  // cannot be locked twice by one thread.
  return call(dev, "open");
}

int nci_write(const nfc_nci_device_t* device, uint16_t length, const uint8_t* data) {
  return call(state_of(device), "write " + hex(data, length));
}

int nci_core_initialized(const nfc_nci_device_t* device, uint8_t* init_response) {
  // The third byte counts what follows the three-byte header: if it is 5, 8 bytes are sent. A null
  // response sends no digits.
  const size_t length = init_response != nullptr ? 3u + init_response[2] : 0u;
  return call(state_of(device), "core_initialized " + hex(init_response, length));
}

// The connection and its threads stay up after this; close_device ends them.
int nci_close(const nfc_nci_device_t* device) { return call(state_of(device), "close"); }

int close_device(hw_device_t* device) {
  std::unique_ptr<NciDevice> dev(reinterpret_cast<NciDevice*>(device));
  std::unique_ptr<DeviceState> state(dev->state);
  // Declared after state, so the lock is released before the mutex it holds is destroyed.
  std::lock_guard lock(state->call_mutex);
  state->wire.send("device_close");
  state->wire.close();
  return 0;
}

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id == nullptr || std::strcmp(id, NFC_NCI_DEVICE) != 0) return -EINVAL;
  auto state = std::make_unique<DeviceState>();
  if (!state->wire.connect()) return -ENODEV;
  auto dev = std::make_unique<NciDevice>();
  dev->device.common.tag = HARDWARE_DEVICE_TAG;
  dev->device.common.version = 1;
  dev->device.common.module = const_cast<hw_module_t*>(module);
  dev->device.common.close = close_device;
  dev->device.open = nci_open;
  dev->device.write = nci_write;
  dev->device.core_initialized = nci_core_initialized;
  dev->device.close = nci_close;
  // From here the record carries the state, and the caller gets the record below; close_device
  // takes both back.
  dev->state = state.release();
  *device = &dev.release()->device.common;
  return 0;
}

hw_module_methods_t methods{open_device};

}  // namespace

extern "C" {
hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, 1, 0, NFC_NCI_HARDWARE_MODULE_ID, "fake nfc", "handset", &methods,
    nullptr, {}};
}
