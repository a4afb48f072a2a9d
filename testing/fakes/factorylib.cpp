// The fake fingerprint factory library ("libfactorylib.so"): every entry point is a call on
// the wire "dev/socket/hal-fingerprint" that waits for the peer's int reply. The connection is
// made at the first call; with nobody listening a call gives -19.
#include "factorylib.h"

#include <mutex>
#include <string>

#include "wire.h"

namespace {

std::mutex wire_mutex;

fakes::Wire& wire() {
  static fakes::Wire connection("fingerprint");
  return connection;
}

}  // namespace

int factorylib_call(const std::string& text) {
  std::lock_guard lock(wire_mutex);
  if (!wire().connect()) return -19;
  return wire().call(text);
}

extern "C" {
int factory_init() { return factorylib_call("factory_init"); }
int factory_deinit() { return factorylib_call("factory_deinit"); }
int spi_test() { return factorylib_call("spi_test"); }
int interrupt_test() { return factorylib_call("interrupt_test"); }
int reset_test() { return factorylib_call("reset_test"); }
int deadpixel_test(int arg) { return factorylib_call("deadpixel_test " + std::to_string(arg)); }
int finger_detect() { return factorylib_call("finger_detect"); }
}
