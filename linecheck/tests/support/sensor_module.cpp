/*
 * Stands in for the sensors hardware: a fake module is placed in the root, and a socket peer
 * receives the module's messages and sends it events. install() has to come before the waits and
 * send(), which use the peer without checking that it exists.
 */
#include "sensor_module.h"

#include <sys/socket.h>

#include <chrono>

#include "fake_module.h"
#include "platform/hw/sensors.h"

namespace linecheck_test {

std::string event_packet(int handle, int type, float x, float y, float z) {
  // Zeroing the whole event keeps the fields not set below, the timestamp among them, at 0 in the
  // bytes sent.
  sensors_event_t event{};
  event.version = sizeof(event);
  event.sensor = handle;
  event.type = type;
  event.data[0] = x;
  event.data[1] = y;
  event.data[2] = z;
  return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}

SensorModule::SensorModule(const htest::HandsetRoot& root, const std::string& list) : root_(root) {
  root.write_file("/.platform/hal/sensors.list", list);
}

void SensorModule::install() {
  install_fake(root_, "sensors.default.so");
  root_.make_dir("/dev/socket");
  peer_.emplace(root_.path("/dev/socket/hal-sensors"), SOCK_SEQPACKET);
}

bool SensorModule::wait_message(const std::string& text) {
  // The connection is accepted by the first wait, so a test waits for a message before it sends
  // events.
  if (peer_->connection() < 0 && !peer_->accept()) return false;
  while (true) {
    // Skipped messages are consumed, so waits must follow the order of sending. The 10 s limit
    // applies to each message, not to the whole wait.
    const auto message = peer_->read_message(std::chrono::seconds(10));
    if (!message) return false;
    if (*message == text) return true;
  }
}

bool SensorModule::wait_enabled(int handle) {
  return wait_message("delay " + std::to_string(handle) + " 50000000");
}

void SensorModule::send(int handle, int type, float x, float y, float z) {
  peer_->send(event_packet(handle, type, x, y, z));
}

// May be called before install(), when there is no peer yet.
void SensorModule::hang_up() {
  if (peer_) peer_->hang_up();
}

}  // namespace linecheck_test
