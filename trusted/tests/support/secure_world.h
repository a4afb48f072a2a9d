// A simulated secure world for the tests of the trusted applications: a handset root with the
// python peers (secure kernel, hardware-key service, image-version service, non-secure
// clients), the applications as processes, and what they logged and journalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/process.h"

namespace trusted_test {

// Bytes as lower-case hex, and little-endian words as hex.
std::string hex(const std::string& bytes);
std::string le32hex(uint32_t value);

class SecureWorldTest : public htest::HandsetTest {
 protected:
  void TearDown() override;

  // "<root>/secure/<name>" on this host.
  std::string secure(const std::string& name) const;

  // The secure kernel, with the model's keys set (a JSON object).
  void start_kernel(const std::string& model = "{}");
  void set_kernel(const std::string& model) const;
  // The kernel model's current value of a key, as JSON text.
  std::string kernel_state(const std::string& key) const;
  void start_hwkey(const std::vector<std::string>& args = {});
  void start_imgversion(const std::string& settings = "{}");
  void set_imgversion(const std::string& settings) const;

  // Starts an application and waits until its port listens; with a descriptor limit, the
  // application runs under it (its own process's limit, set by a shell before it starts).
  htest::ChildProcess& start_app(const std::string& program, const std::string& port,
                                 const std::vector<std::string>& env = {},
                                 unsigned descriptor_limit = 0);
  // Runs a non-secure client: one reply line per request (hex, "closed" or "timeout").
  std::vector<std::string> client(const std::string& port, const std::vector<std::string>& requests,
                                  const std::vector<std::string>& options = {});
  // Starts a non-secure client that keeps its connection after the replies.
  htest::ChildProcess& start_client(const std::string& port,
                                    const std::vector<std::string>& requests);
  // Sends a command to the application's control socket; its answer.
  std::string control(const std::string& port, const std::string& command);

  // Lines of "<root>/secure/<name>.journal".
  std::vector<std::string> journal(const std::string& name) const;
  // The log texts of a tag, without their "<tag>: <source line>: " prefix.
  std::vector<std::string> log_lines(const std::string& tag) const;
  bool logged(const std::string& tag, const std::string& text) const;
  // True when a text of the tag (without prefix) starts with start.
  bool logged_starting(const std::string& tag, const std::string& start) const;
  // The priority of the first record of the tag whose text (without prefix) is text; -1.
  int priority_of(const std::string& tag, const std::string& text) const;

 private:
  void start_peer(const std::string& script, const std::vector<std::string>& args);

  std::vector<std::unique_ptr<htest::ChildProcess>> peers_;
  std::unique_ptr<htest::ChildProcess> app_;
  std::unique_ptr<htest::ChildProcess> held_client_;
};

}  // namespace trusted_test
