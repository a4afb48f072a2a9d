// schedpolicyd as the tests run it: the program in a temporary handset root, and the python
// binder client that calls it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/process.h"

namespace schedpolicyd_test {

class ServiceTest : public htest::HandsetTest {
 protected:
  // Starts the program and waits until its service is published.
  void start_service();
  std::string socket_path() const { return root.path("/dev/binder/scheduling_policy"); }
  pid_t service_pid() const { return service_->pid(); }

  // Runs the client with these arguments after the socket path; its output lines.
  std::vector<std::string> client(const std::vector<std::string>& args);
  // The fields "k=v" of one output line.
  static std::map<std::string, std::string> fields(const std::string& line);

  std::unique_ptr<htest::ChildProcess> service_;
};

// True when this process may take another user id and raise threads to real-time.
bool can_set_uid_and_raise();

}  // namespace schedpolicyd_test
