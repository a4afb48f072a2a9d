/*
 * Acts as an input event node for tests: a sequenced-packet socket at the node's path sends every
 * event as one packet to the connected readers. Construction creates the directory, binds the
 * socket and then writes a description of the name and axes beside the other platform files. The
 * key and tap methods build on send() and close each group of events with a sync, which tells the
 * reader that the group is complete.
 */
#include "htest/input_device.h"

#include <linux/input.h>
#include <sys/socket.h>

#include "base/endian.h"

namespace htest {

namespace {

std::string description(const std::string& name, const std::vector<InputAxis>& axes) {
  std::string text;
  if (!name.empty()) text += "name=" + name + "\n";
  for (const InputAxis& a : axes) {
    text += "abs=" + std::to_string(a.code) + " " + std::to_string(a.min) + " " +
            std::to_string(a.max) + "\n";
  }
  return text;
}

std::string node(int index) { return "/dev/input/event" + std::to_string(index); }

// Called while path_ is initialised, because the directory must exist before peer_ binds a socket
// in it.
std::string prepared_path(const HandsetRoot& root, int index) {
  root.make_dir("/dev/input");
  return root.path(node(index));
}

}  // namespace

std::string input_record(uint16_t type, uint16_t code, int32_t value) {
  // The two leading zero words fill the time fields. The cast keeps the bits of a negative value,
  // so -1 is sent as ff ff ff ff.
  return base::le32_bytes(0) + base::le32_bytes(0) + base::le16_bytes(type) +
         base::le16_bytes(code) + base::le32_bytes(static_cast<uint32_t>(value));
}

InputDevice::InputDevice(const HandsetRoot& root, int index, const std::string& name,
                         const std::vector<InputAxis>& axes)
    : path_(prepared_path(root, index)), peer_(path_, SOCK_SEQPACKET) {
  root.write_file("/.platform" + node(index) + ".conf", description(name, axes));
}

bool InputDevice::wait_open(size_t count, std::chrono::milliseconds timeout) {
  return peer_.wait_connections(count, timeout);
}

size_t InputDevice::send(uint16_t type, uint16_t code, int32_t value) {
  return peer_.send_to_all(input_record(type, code, value));
}

void InputDevice::sync() { send(EV_SYN, SYN_REPORT, 0); }

void InputDevice::key(int code, int value) {
  send(EV_KEY, static_cast<uint16_t>(code), value);
  sync();
}

void InputDevice::press(int code) {
  // Down and up go in separate synced groups, so the reader sees two changes of state.
  key(code, 1);
  key(code, 0);
}

void InputDevice::tap_protocol_b(int x, int y, int tracking_id) {
  send(EV_ABS, ABS_MT_SLOT, 0);
  send(EV_ABS, ABS_MT_TRACKING_ID, tracking_id);
  send(EV_ABS, ABS_MT_POSITION_X, x);
  send(EV_ABS, ABS_MT_POSITION_Y, y);
  sync();
  // Tracking id -1 lifts the contact in the selected slot; the slot is still 0, so it isn't sent
  // again.
  send(EV_ABS, ABS_MT_TRACKING_ID, -1);
  sync();
}

void InputDevice::tap_protocol_a(int x, int y) {
  send(EV_ABS, ABS_MT_POSITION_X, x);
  send(EV_ABS, ABS_MT_POSITION_Y, y);
  send(EV_SYN, SYN_MT_REPORT, 0);
  sync();
  // In this protocol SYN_MT_REPORT ends one contact. A group holding just that, with no position,
  // means no finger is left, which is the release.
  send(EV_SYN, SYN_MT_REPORT, 0);
  sync();
}

void InputDevice::hang_up() { peer_.hang_up_all(); }

}  // namespace htest
