// The sensor hub of a simulated handset: live nodes at "calibrator_cmd" and "calibrator_data".
// Each command connection brings one command; each data connection gets the current value and
// is closed, after every command connection already pending has been handled.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"

namespace linecheck_test {

class SensorHub {
 public:
  explicit SensorHub(const htest::HandsetRoot& root);
  ~SensorHub();
  SensorHub(const SensorHub&) = delete;
  SensorHub& operator=(const SensorHub&) = delete;

  // After a command with exactly this text the value becomes value (at the start: "-1").
  void answer(const std::string& command, const std::string& value);
  // The commands received so far, in order.
  std::vector<std::string> commands() const;

 private:
  void serve();

  htest::SocketPeer cmd_, data_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::string value_ = "-1";
  std::vector<std::string> commands_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace linecheck_test
