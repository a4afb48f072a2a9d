/*
 * Plays the sensor hub from one background thread that serves a command socket and a data socket.
 * A command that has a prepared answer changes the current value, and a data connection is sent
 * whatever value is current then. The mutex covers the answers, the value and the command list,
 * which the test and the thread share.
 */
#include "sensor_hub.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "calibration/calibration.h"

namespace linecheck_test {

namespace {

std::string made_node(const htest::HandsetRoot& root, const char* path) {
  const std::string node = root.path(path);
  root.make_dir(std::string(path).substr(0, std::string(path).rfind('/')));
  return node;
}

}  // namespace

// Each node's folder is made while its path is computed, before the peer is constructed on it. The
// thread is the last member, so all that serve() uses exists when it starts.
SensorHub::SensorHub(const htest::HandsetRoot& root)
    : cmd_(made_node(root, linecheck::kCaliCmdPath), SOCK_SEQPACKET),
      data_(made_node(root, linecheck::kCaliDataPath), SOCK_SEQPACKET),
      thread_([this] { serve(); }) {}

SensorHub::~SensorHub() {
  stop_ = true;
  thread_.join();
}

void SensorHub::answer(const std::string& command, const std::string& value) {
  std::lock_guard lock(mutex_);
  answers_[command] = value;
}

std::vector<std::string> SensorHub::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void SensorHub::serve() {
  using namespace std::chrono_literals;
  while (!stop_) {
    pollfd ready[2] = {{cmd_.listening_socket(), POLLIN, 0}, {data_.listening_socket(), POLLIN, 0}};
    // The 20 ms limit lets the loop notice stop_ when nobody connects; without it the destructor's
    // join could wait forever.
    if (poll(ready, 2, 20) <= 0) continue;
    // Commands go first: when both sockets are ready, the data connection waits for the next round
    // and so sees the value the command set.
    if (ready[0].revents != 0) {
      if (!cmd_.accept(0ms)) continue;
      const auto command = cmd_.read_message(1s);
      cmd_.hang_up();
      if (!command) continue;
      std::lock_guard lock(mutex_);
      commands_.push_back(*command);
      const auto found = answers_.find(*command);
      // A command without a prepared answer is still recorded but leaves the previous value in
      // force.
      if (found != answers_.end()) value_ = found->second;
    } else if (ready[1].revents != 0) {
      if (!data_.accept(0ms)) continue;
      std::string value;
      {
        // The value is copied out so that the lock is not held while sending.
        std::lock_guard lock(mutex_);
        value = value_;
      }
      data_.send(value);
      data_.hang_up();
    }
  }
}

}  // namespace linecheck_test
