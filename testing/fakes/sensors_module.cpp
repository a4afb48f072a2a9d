// The fake sensors module ("sensors.default.so"): its sensor list comes from
// ".platform/hal/sensors.list" in the handset root ("<handle> <type> <name>" a line); its poll
// device talks to the peer on "dev/socket/hal-sensors", which sends one 104-byte event per
// packet, or "ERR <n>" for a poll that fails with -n.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/hw/sensors.h"
#include "wire.h"

namespace {

// Filled once and then left unchanged, because callers keep pointers into both vectors.
struct SensorList {
  std::mutex mutex;
  bool read = false;
  std::vector<std::string> names;
  std::vector<sensor_t> sensors;
};

SensorList& sensor_list() {
  static SensorList list;
  return list;
}

// Works in two passes: names are all stored first, and only then are pointers to their text taken.
// A name vector that grows moves its strings, which could leave earlier c_str() pointers dangling.
void read_sensor_list(SensorList& list) {
  const char* root = std::getenv("HANDSET_ROOT");
  std::ifstream file(std::string(root != nullptr ? root : "") + "/.platform/hal/sensors.list");
  std::string line;
  std::vector<std::pair<int, int>> numbers;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    int handle = 0, type = 0;
    // Lines that do not start with two integers, blank ones included, are skipped.
    if (!(fields >> handle >> type)) continue;
    std::string name;
    // The name is the rest of the line, inner blanks included: "3 1 Fake accel" gives handle 3,
    // type 1 and "Fake accel". Without one it stays empty but is still stored, so names and
    // numbers keep the same indexes.
    std::getline(fields >> std::ws, name);
    numbers.emplace_back(handle, type);
    list.names.push_back(name);
  }
  for (size_t i = 0; i < numbers.size(); ++i) {
    sensor_t sensor{};
    sensor.name = list.names[i].c_str();
    sensor.vendor = "fake";
    sensor.version = 1;
    sensor.handle = numbers[i].first;
    sensor.type = numbers[i].second;
    list.sensors.push_back(sensor);
  }
}

int get_sensors_list(sensors_module_t*, const sensor_t** out) {
  SensorList& list = sensor_list();
  std::lock_guard lock(list.mutex);
  // The file is read on the first request only; a missing or empty one gives an empty list that is
  // kept as well.
  if (!list.read) {
    read_sensor_list(list);
    list.read = true;
  }
  *out = list.sensors.data();
  return static_cast<int>(list.sensors.size());
}

struct DeviceState {
  fakes::Wire wire{"sensors"};
  // Guards the two fields below. poll_events holds it for its whole wait, so activate and
  // set_delay, which must get through meanwhile, do not take it.
  std::mutex mutex;
  std::deque<sensors_event_t> pending;
  int pending_error = 0;  // a failure that arrived after events still pending
};

// The poll device: the record comes first, so the device pointer is the record's address.
struct PollDevice {
  sensors_poll_device_t device;
  DeviceState* state;
};
static_assert(std::is_standard_layout_v<PollDevice>);

DeviceState& poll_device(sensors_poll_device_t* device) {
  return *reinterpret_cast<PollDevice*>(device)->state;
}

// Sends the request without waiting for a reply, so 0 does not tell that the peer acted on it. Any
// nonzero enabled goes out as 1.
int activate(sensors_poll_device_t* device, int handle, int enabled) {
  poll_device(device).wire.send("activate " + std::to_string(handle) + " " +
                                std::to_string(enabled != 0 ? 1 : 0));
  return 0;
}

int set_delay(sensors_poll_device_t* device, int handle, int64_t period_ns) {
  poll_device(device).wire.send("delay " + std::to_string(handle) + " " +
                                std::to_string(period_ns));
  return 0;
}

// Takes one packet: an event is queued, "ERR <n>" gives -n; other texts are ignored (0).
int take_packet(DeviceState& dev, const std::string& packet) {
  // The size is tested before the text, so any packet of exactly this size counts as an event. The
  // copy avoids reading the struct from a buffer that may not be aligned for it.
  if (packet.size() == sizeof(sensors_event_t)) {
    sensors_event_t event;
    std::memcpy(&event, packet.data(), sizeof(event));
    dev.pending.push_back(event);
    return 0;
  }
  if (packet.starts_with("ERR ")) {
    const int n = fakes::reply_value(std::string_view(packet).substr(4));
    // "ERR 4" gives -4. A number that is zero, negative or unreadable becomes -EIO, so an error
    // packet never looks like success.
    return n > 0 ? -n : -EIO;
  }
  return 0;
}

// Waits until there is at least one event, then adds those that have already arrived, up to count,
// without waiting again.
int poll_events(sensors_poll_device_t* device, sensors_event_t* data, int count) {
  DeviceState& dev = poll_device(device);
  std::lock_guard lock(dev.mutex);
  // The failure kept by an earlier poll is reported once, and the exchange clears it.
  if (dev.pending.empty() && dev.pending_error != 0) return std::exchange(dev.pending_error, 0);
  std::string packet;
  while (dev.pending.empty()) {
    const int got = dev.wire.receive(packet);
    if (got < 0) return -EINTR;
    if (got == 0) return -EIO;
    const int error = take_packet(dev, packet);
    if (error != 0) return error;
  }
  // Stops at the first failure, so that the events before it are returned first. With count 4, two
  // events and then "ERR 5" give 2 now and -5 from the next poll.
  while (dev.pending_error == 0 && static_cast<int>(dev.pending.size()) < count &&
         dev.wire.receive_waiting(packet)) {
    dev.pending_error = take_packet(dev, packet);
  }
  int n = 0;
  for (; n < count && !dev.pending.empty(); ++n) {
    data[n] = dev.pending.front();
    dev.pending.pop_front();
  }
  return n;
}

int close_device(hw_device_t* device) {
  std::unique_ptr<PollDevice> dev(reinterpret_cast<PollDevice*>(device));
  std::unique_ptr<DeviceState> state(dev->state);
  state->wire.send("close");
  state->wire.close();
  return 0;
}

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id == nullptr || std::strcmp(id, SENSORS_HARDWARE_POLL) != 0) return -EINVAL;
  auto state = std::make_unique<DeviceState>();
  if (!state->wire.connect()) return -ENODEV;
  // Sent without waiting for a reply; this wire never starts callbacks, so poll_events reads the
  // socket itself.
  state->wire.send("open poll");
  auto dev = std::make_unique<PollDevice>();
  dev->device.common.tag = HARDWARE_DEVICE_TAG;
  dev->device.common.version = 1;
  dev->device.common.module = const_cast<hw_module_t*>(module);
  dev->device.common.close = close_device;
  dev->device.activate = activate;
  dev->device.setDelay = set_delay;
  dev->device.poll = poll_events;
  // Released only after the connection succeeded; on the earlier return the unique_ptr still frees
  // the state.
  dev->state = state.release();
  *device = &dev.release()->device.common;
  return 0;
}

hw_module_methods_t methods{open_device};

}  // namespace

extern "C" {
// The common module header has to come first, since open_device is reached through its methods
// field; the list function follows it.
sensors_module_t HAL_MODULE_INFO_SYM = {
    {HARDWARE_MODULE_TAG,
     1,
     0,
     SENSORS_HARDWARE_MODULE_ID,
     "fake sensors",
     "handset",
     &methods,
     nullptr,
     {}},
    get_sensors_list,
};
}
