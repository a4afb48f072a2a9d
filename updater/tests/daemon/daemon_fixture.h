// Runs the real updater program in a temporary handset root and talks to it over its socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/retry_eintr.h"
#include "htest/handset_root.h"
#include "htest/lingering_socket.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "support/fake_programs.h"

namespace daemon_test {

using namespace std::chrono_literals;

// A client of the daemon's socket: raw bytes or whole frames.
class FrameClient {
 public:
  explicit FrameClient(const std::string& socket_path);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_raw(const std::string& bytes);
  void send(const std::string& payload);
  // Sends bytes with the descriptor beside them (SCM_RIGHTS), as many copies as asked; false
  // when they do not go whole.
  bool send_passing(const std::string& bytes, int passed, size_t copies = 1);
  // The payload of the next frame, or nothing when the time is up or the daemon closed.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 10s);
  // True when the daemon has closed the connection within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = 10s);
  void shutdown_write();

 private:
  bool fill(size_t count, std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// A handset root with a configuration for the daemon, fake "ip", "start" and "stop" programs
// first on the search path, and the daemon process.
class DaemonTest : public htest::HandsetTest {
 protected:
  DaemonTest();
  ~DaemonTest() override;
  // A sanitizer's report on the daemon's standard error (test builds instrument the program
  // too) fails the test: a data race or a memory fault in the daemon shows there.
  void TearDown() override;

  // The configuration's keys as TOML values; tests change or erase them before starting.
  std::map<std::string, std::string> keys;
  std::string config_path() const { return root.path("/etc/updater.toml"); }
  std::string socket_path() const { return root.path("/dev/socket/updater"); }
  void write_config(const std::string& extra = "");
  // A description file in the factory tree (or any other device folder).
  void add_description(const std::string& folder, const std::string& name,
                       const std::string& version, const std::string& dependencies = "");

  // Runs the program to its end with these arguments.
  htest::ProcessResult run(const std::vector<std::string>& args);
  // Starts the daemon with the configuration and waits until its socket takes connections;
  // with a descriptor limit, the daemon's RLIMIT_NOFILE is set to it before it begins.
  void start(std::optional<int> descriptor_limit = std::nullopt);
  std::vector<htest::LogRecord> log() const { return htest::read_log_file(root.log_path()); }
  bool log_has(int prio, const std::string& tag, const std::string& text) const {
    return htest::has_record(log(), prio, tag, text);
  }
  bool eventually_logged(int prio, const std::string& tag, const std::string& text,
                         std::chrono::milliseconds timeout = 10s) const {
    return htest::eventually([&] { return log_has(prio, tag, text); }, timeout);
  }

  updater_test::FakePrograms programs;
  // More "KEY=VALUE" entries of the daemon's environment.
  std::vector<std::string> extra_env;
  std::unique_ptr<htest::ChildProcess> daemon;
};

// An ip route listing of each kind.
inline const std::string wifi_routes =
    "default via 192.168.1.1 dev wlan0\n192.168.1.0/24 dev wlan0 proto kernel\n";
inline const std::string cell_routes = "10.0.0.0/8 dev rmnet0 proto kernel\n";

}  // namespace daemon_test

// --- implementation ---
namespace daemon_test {

inline FrameClient::FrameClient(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

inline FrameClient::~FrameClient() {
  if (fd_ >= 0) ::close(fd_);
}

inline void FrameClient::send_raw(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = base::retry_eintr(
        [&] { return ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The payload as one frame: its length (4 bytes, big-endian), then the payload.
inline std::string framed(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

inline void FrameClient::send(const std::string& payload) { send_raw(framed(payload)); }

inline bool FrameClient::send_passing(const std::string& bytes, int passed, size_t copies) {
  const std::vector<int> fds(copies, passed);
  return fd_ >= 0 && htest::send_with_fds(fd_, bytes.data(), bytes.size(), fds.data(), copies);
}

inline bool FrameClient::fill(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < count && !eof_ && fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = base::retry_eintr([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
    if (got <= 0) {
      eof_ = true;
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  return buffer_.size() >= count;
}

inline std::optional<std::string> FrameClient::read_frame(std::chrono::milliseconds timeout) {
  if (!fill(4, timeout)) return std::nullopt;
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(buffer_[i]));
  };
  const uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (!fill(4 + size_t{n}, timeout)) return std::nullopt;
  std::string payload = buffer_.substr(4, n);
  buffer_.erase(0, 4 + size_t{n});
  return payload;
}

inline bool FrameClient::closed_by_peer(std::chrono::milliseconds timeout) {
  fill(buffer_.size() + 1, timeout);
  return eof_;
}

inline void FrameClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// A TOML string of the text (no escapes needed in test paths).
inline std::string toml_string(const std::string& text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  return quoted;
}

inline DaemonTest::DaemonTest() {
  keys = {
      {"factory_path", toml_string(root.path("/system/updater/factory"))},
      {"running_path", toml_string(root.path("/data/updater"))},
      {"root_path", toml_string(root.path("/data/root"))},
      {"base_url", "\"https://localhost:1/repo\""},
      {"verbose", "false"},
      {"update_interval", "3600"},
      {"reconnect_interval", "1"},
      {"socket_path", toml_string(socket_path())},
      {"cert_type", "\"test\""},
      {"auto_update", "false"},
  };
  root.make_dir("/system/updater/factory");
  root.make_dir("/dev/socket");
  root.make_dir("/etc");
  programs.add("ip", "192.168.7.0/24 dev eth0 proto kernel\n");
  programs.add("start");
  programs.add("stop");
}

inline DaemonTest::~DaemonTest() { daemon.reset(); }

inline void DaemonTest::TearDown() {
  if (!daemon) return;
  const std::string err = daemon->err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

inline void DaemonTest::write_config(const std::string& extra) {
  std::string text;
  for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
  text += extra;
  std::ofstream(config_path()) << text;
}

inline void DaemonTest::add_description(const std::string& folder, const std::string& name,
                                        const std::string& version,
                                        const std::string& dependencies) {
  root.write_file(folder + "/" + name + "-" + version + ".toml",
                  "name = \"" + name + "\"\nversion = \"" + version +
                      "\"\ndownload_size = 100\ndisk_size = 200\nfiles = []\n[dependencies]\n" +
                      dependencies);
}

inline htest::ProcessResult DaemonTest::run(const std::vector<std::string>& args) {
  return htest::run_program(UPDATER_PROGRAM, args, {programs.path_env()}, 30s);
}

inline void DaemonTest::start(std::optional<int> descriptor_limit) {
  root.make_dir("/etc");
  if (!root.exists("/etc/updater.toml")) write_config();
  std::vector<std::string> env{programs.path_env()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (descriptor_limit) {
    const std::string script =
        "ulimit -n " + std::to_string(*descriptor_limit) + " && exec \"$0\" \"$1\"";
    daemon = std::make_unique<htest::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", script, UPDATER_PROGRAM, config_path()}, env);
  } else {
    daemon = std::make_unique<htest::ChildProcess>(
        UPDATER_PROGRAM, std::vector<std::string>{config_path()}, env);
  }
  const bool up = htest::eventually([&] {
    return log_has(3, "updater::client_listener", "Starting socket listener") || !daemon->running();
  });
  ASSERT_TRUE(up && daemon->running()) << daemon->err();
}

}  // namespace daemon_test
