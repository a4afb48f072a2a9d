// An input event device of a simulated handset: listens at "/dev/input/event<N>" below the root,
// describes the device for the program's requests (name, absolute axes) and sends every event
// to every connection the program holds, one 16-byte handset record per packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"

namespace htest {

struct InputAxis {
  int code;
  int min;
  int max;
};

class InputDevice {
 public:
  // Writes ".platform/dev/input/event<index>.conf" ("name=" unless the name is empty, one
  // "abs=" line per axis) and listens at the node.
  InputDevice(const HandsetRoot& root, int index, const std::string& name,
              const std::vector<InputAxis>& axes = {});

  const std::string& path() const { return path_; }
  // Waits until the program holds at least count connections to the device.
  bool wait_open(size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // One record to every connection; returns how many got it.
  size_t send(uint16_t type, uint16_t code, int32_t value);
  void sync();
  // A key event and its report.
  void key(int code, int value);
  // A press and a release, each with its report.
  void press(int code);
  // A touch at raw device coordinates and its lift, in multi-touch protocol B (tracking ids).
  void tap_protocol_b(int x, int y, int tracking_id = 1);
  // The same in protocol A (contact reports, no tracking ids).
  void tap_protocol_a(int x, int y);
  // Hangs up every connection (the device goes away under the program).
  void hang_up();

 private:
  std::string path_;
  SocketPeer peer_;
};

// The 16 bytes of one handset input record (times zero).
std::string input_record(uint16_t type, uint16_t code, int32_t value);

}  // namespace htest
