// The fake GPS module ("gps.default.so"): its device "gps" talks to the peer on
// "dev/socket/hal-gps". The interface's init, start and stop are calls that wait for the peer's
// reply; after an init that gives 0 the callbacks ("cb sv_status <count> <snr>...",
// "cb acquire_wakelock", "cb release_wakelock") are delivered on a thread that the program's
// create-thread callback starts, named "fake-gps". cleanup ends that thread and the connection.
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/hw/gps.h"
#include "wire.h"

namespace {

struct Module {
  std::mutex call_mutex;  // one call on the wire at a time
  fakes::Wire wire{"gps"};
  GpsCallbacks callbacks{};
  // Callbacks received, waiting for the delivery thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pending;
  bool delivering = false;  // the delivery thread runs
  bool stopping = false;
  pthread_t thread{};
};

// The device and its state live as long as the module: the program keeps its interface.
Module& module_state() {
  static Module* state = new Module;
  return *state;
}

GpsSatelliteStatus parse_status(std::string_view args) {
  GpsSatelliteStatus status{};
  bool first = true;
  int filled = 0;
  while (!args.empty()) {
    const size_t blank = args.find(' ');
    const std::string_view field = args.substr(0, blank);
    args = blank == std::string_view::npos ? std::string_view() : args.substr(blank + 1);
    if (first) {
      std::from_chars(field.data(), field.data() + field.size(), status.count);
      first = false;
    } else if (filled < GPS_MAX_SATELLITES) {
      GpsSatellite& sv = status.satellites[filled];
      sv.prn = ++filled;
      sv.snr = std::strtof(std::string(field).c_str(), nullptr);
    }
  }
  return status;
}

void deliver(Module& m, const std::string& text) {
  const size_t blank = text.find(' ');
  const std::string_view name = std::string_view(text).substr(0, blank);
  const std::string_view args =
      blank == std::string::npos ? std::string_view() : std::string_view(text).substr(blank + 1);
  if (name == "sv_status" && m.callbacks.sv_status_cb != nullptr) {
    const GpsSatelliteStatus status = parse_status(args);
    m.callbacks.sv_status_cb(&status);
  } else if (name == "acquire_wakelock" && m.callbacks.acquire_wakelock_cb != nullptr) {
    m.callbacks.acquire_wakelock_cb();
  } else if (name == "release_wakelock" && m.callbacks.release_wakelock_cb != nullptr) {
    m.callbacks.release_wakelock_cb();
  }
}

// The delivery thread, started through the program's create-thread callback.
void delivery_loop(void* arg) {
  Module& m = *static_cast<Module*>(arg);
  std::unique_lock lock(m.mutex);
  while (true) {
    m.changed.wait(lock, [&] { return !m.pending.empty() || m.stopping; });
    if (m.stopping) return;
    const std::string text = std::move(m.pending.front());
    m.pending.pop_front();
    lock.unlock();
    deliver(m, text);
    lock.lock();
  }
}

int call(std::string_view text) {
  Module& m = module_state();
  std::lock_guard lock(m.call_mutex);
  return m.wire.call(text);
}

int gps_init(GpsCallbacks* callbacks) {
  Module& m = module_state();
  {
    std::lock_guard lock(m.call_mutex);
    if (callbacks == nullptr || !m.wire.connect()) return -1;
    m.callbacks = *callbacks;
    m.wire.start_callbacks([&m](std::string_view name, std::string_view args) {
      std::lock_guard lock(m.mutex);
      m.pending.push_back(std::string(name) + " " + std::string(args));
      m.changed.notify_all();
    });
  }
  const int result = call("init " + std::to_string(callbacks->size));
  if (result != 0 || callbacks->create_thread_cb == nullptr) return result;
  std::lock_guard lock(m.mutex);
  if (!m.delivering) {
    m.stopping = false;
    m.thread = callbacks->create_thread_cb("fake-gps", delivery_loop, &m);
    m.delivering = true;
  }
  return 0;
}

int gps_start() { return call("start"); }
int gps_stop() { return call("stop"); }

// Ends the delivery thread (a callback running finishes first) and drops what was pending.
void stop_delivery(Module& m) {
  std::unique_lock lock(m.mutex);
  if (m.delivering) {
    m.stopping = true;
    m.changed.notify_all();
    const pthread_t thread = m.thread;
    m.delivering = false;
    lock.unlock();
    if (!pthread_equal(thread, pthread_self())) pthread_join(thread, nullptr);
    lock.lock();
  }
  m.pending.clear();
}

void gps_cleanup() {
  Module& m = module_state();
  stop_delivery(m);
  std::lock_guard calls(m.call_mutex);
  m.wire.send("cleanup");
  m.wire.close();
}

const GpsInterface interface = {sizeof(GpsInterface), gps_init, gps_start, gps_stop, gps_cleanup};

const GpsInterface* get_interface(gps_device_t*) { return &interface; }

int close_device(hw_device_t* device) {
  Module& m = module_state();
  stop_delivery(m);
  {
    std::lock_guard calls(m.call_mutex);
    m.wire.close();
  }
  delete reinterpret_cast<gps_device_t*>(device);
  return 0;
}

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id == nullptr || std::strcmp(id, GPS_HARDWARE_DEVICE) != 0) return -EINVAL;
  {
    Module& m = module_state();
    std::lock_guard lock(m.call_mutex);
    if (!m.wire.connect()) return -ENODEV;
  }
  auto dev = std::make_unique<gps_device_t>();
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = 1;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = close_device;
  dev->get_gps_interface = get_interface;
  *device = &dev.release()->common;
  return 0;
}

hw_module_methods_t methods{open_device};

}  // namespace

extern "C" {
hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, 1, 0, GPS_HARDWARE_MODULE_ID, "fake gps", "handset", &methods, nullptr,
    {}};
}
