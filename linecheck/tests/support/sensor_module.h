// The sensors module of a simulated handset: the fake module copied into the root, its sensor
// list, and the peer that plays the sensors on "dev/socket/hal-sensors".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"

namespace linecheck_test {

// One 104-byte event of the sensor with that handle.
std::string event_packet(int handle, int type, float x, float y = 0, float z = 0);

class SensorModule {
 public:
  // Writes the list ("<handle> <type> <name>" lines); the module is installed by install().
  SensorModule(const htest::HandsetRoot& root, const std::string& list);
  // Copies "sensors.default.so" into "system/lib/hw" and listens for the poll device.
  void install();
  htest::SocketPeer& peer() { return *peer_; }
  // Waits until the program has switched the sensor on (its period, 50 ms, is the last call).
  bool wait_enabled(int handle);
  // Waits for the message, skipping others.
  bool wait_message(const std::string& text);
  void send(int handle, int type, float x, float y = 0, float z = 0);
  void hang_up();

 private:
  const htest::HandsetRoot& root_;
  std::optional<htest::SocketPeer> peer_;
};

// Runs a function when it goes out of scope: declared after a case started on another thread,
// it ends the case's waits (hangs up a peer, presses a key) when a test ends early.
class AtExit {
 public:
  explicit AtExit(std::function<void()> action) : action_(std::move(action)) {}
  ~AtExit() { action_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace linecheck_test
