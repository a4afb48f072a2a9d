/*
 * Runs the simulated secure world as real processes that meet in one root folder. Peers and
 * applications get their settings from files under "secure", and tests read results back from the
 * kernel model, the journals and the log file there. A test normally starts the peers first, then
 * an application, then sends requests through a client script or a command through the control
 * socket. The fixture owns the process handles until teardown or until a newer process takes the
 * slot.
 */
#include "secure_world.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/endian.h"
#include "base/unique_fd.h"
#include "htest/files.h"
#include "htest/log_capture.h"
#include "trusty/host.h"

namespace trusted_test {

namespace {

const std::vector<std::string> kPythonEnv = {"PYTHONDONTWRITEBYTECODE=1"};

std::string peer(const std::string& script) { return std::string(TRUSTED_PEERS) + "/" + script; }

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after "<tag>: <digits>: ", or the whole text when it has no such prefix.
std::string without_prefix(const std::string& tag, const std::string& text) {
  const std::string head = tag + ": ";
  if (text.rfind(head, 0) != 0) return text;
  size_t at = head.size();
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  // With tag "app" and text "app: 42: ready", the digits end at index 7, ": " matches there and
  // the result starts at index 9, "ready". When the digits run to the end of the text, compare
  // sees an empty rest and the text comes back whole.
  if (text.compare(at, 2, ": ") != 0) return text;
  return text.substr(at + 2);
}

}  // namespace

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into digits. Byte
  // 0xaf gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The low byte comes first, so 1 becomes "01000000".
std::string le32hex(uint32_t value) { return hex(base::le32_bytes(value)); }

// Clients go before the application and the application before the peers, so no process outlives
// the handle of one it depends on.
void SecureWorldTest::TearDown() {
  held_client_.reset();
  app_.reset();
  peers_.clear();
  trusty::host::reset();
}

std::string SecureWorldTest::secure(const std::string& name) const {
  return (root.dir() / "secure" / name).string();
}

void SecureWorldTest::start_peer(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {peer(script), root.dir().string()};
  all.insert(all.end(), args.begin(), args.end());
  // Stored before the wait, so the fixture still owns the process when the wait fails and throws.
  peers_.push_back(std::make_unique<htest::ChildProcess>(TRUSTED_PYTHON3, all, kPythonEnv));
  if (!peers_.back()->wait_for_out("ready", std::chrono::seconds(10))) {
    throw std::runtime_error(script + " did not start: " + peers_.back()->err());
  }
}

// Replaces the whole model file, so keys left out of the new model are gone.
void SecureWorldTest::set_kernel(const std::string& model) const {
  std::filesystem::create_directories(root.dir() / "secure");
  htest::write_file(secure("kernel.json"), model);
}

std::string SecureWorldTest::kernel_state(const std::string& key) const {
  const std::string model = htest::read_file(secure("kernel.json"));
  // A plain text search, not a JSON parser: it needs exactly one space after the colon and takes
  // the first match. In {"a": 12, "b": 3}, key a gives "12". The value ends at the first comma or
  // brace, so this suits numbers, booleans and simple strings, which keep their quotes. A missing
  // key gives an empty string.
  const std::string quoted = "\"" + key + "\": ";
  const size_t at = model.find(quoted);
  if (at == std::string::npos) return {};
  const size_t start = at + quoted.size();
  return model.substr(start, model.find_first_of(",}", start) - start);
}

void SecureWorldTest::start_kernel(const std::string& model) {
  // Written first, so that the model is in place when the peer starts.
  set_kernel(model);
  start_peer("secure_kernel.py", {});
}

void SecureWorldTest::start_hwkey(const std::vector<std::string>& args) {
  start_peer("hwkey_service.py", args);
}

void SecureWorldTest::set_imgversion(const std::string& settings) const {
  std::filesystem::create_directories(root.dir() / "secure");
  htest::write_file(secure("imgversion.json"), settings);
}

void SecureWorldTest::start_imgversion(const std::string& settings) {
  set_imgversion(settings);
  start_peer("imgversion_service.py", {});
}

htest::ChildProcess& SecureWorldTest::start_app(const std::string& program, const std::string& port,
                                                const std::vector<std::string>& env,
                                                unsigned descriptor_limit) {
  if (descriptor_limit == 0) {
    app_ = std::make_unique<htest::ChildProcess>(program, std::vector<std::string>{program}, env);
  } else {
    // The shell takes the argument after the script as $0, here the program path. Because of exec
    // the application replaces the shell and keeps its process id, so app_ watches the application
    // itself.
    const std::string limited = "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\"";
    app_ = std::make_unique<htest::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", limited, program}, env);
  }
  const std::string ctl = secure("ctl/" + port);
  // Also ends when the application exits early, so a test of a failing start needn't wait for a
  // socket; callers can check running() on the result.
  htest::eventually([&] { return std::filesystem::exists(ctl) || !app_->running(); });
  return *app_;
}

std::vector<std::string> SecureWorldTest::client(const std::string& port,
                                                 const std::vector<std::string>& requests,
                                                 const std::vector<std::string>& options) {
  std::vector<std::string> args = {peer("ns_client.py"), root.dir().string(), port};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), requests.begin(), requests.end());
  const htest::ProcessResult result =
      htest::run_program(TRUSTED_PYTHON3, args, kPythonEnv, std::chrono::seconds(30));
  if (result.exit_code != 0) throw std::runtime_error("ns_client failed: " + result.err);
  return split_lines(result.out);
}

// Returns without waiting for replies. The reference holds until the next start_client or
// teardown.
htest::ChildProcess& SecureWorldTest::start_client(const std::string& port,
                                                   const std::vector<std::string>& requests) {
  std::vector<std::string> args = {peer("ns_client.py"), root.dir().string(), port, "--hold"};
  args.insert(args.end(), requests.begin(), requests.end());
  held_client_ = std::make_unique<htest::ChildProcess>(TRUSTED_PYTHON3, args, kPythonEnv);
  return *held_client_;
}

std::string SecureWorldTest::control(const std::string& port, const std::string& command) {
  const std::string path = secure("ctl/" + port);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte is left alone and stays zero from the initialisation, which keeps the path
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  base::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sa_family_t unnamed = AF_UNIX;  // an autobound address, so that the answer can come back
  // Passing only the family's size is what makes Linux choose the address. Connecting then lets
  // send go without a destination and limits answers to that peer.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&unnamed), sizeof unnamed) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd.get(), command.data(), command.size(), 0) != static_cast<ssize_t>(command.size())) {
    return "no control socket";
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "no answer";
  char answer[256];
  // One datagram is one answer, so a single read is enough; bytes beyond 256 are dropped.
  const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
  return n > 0 ? std::string(answer, static_cast<size_t>(n)) : "no answer";
}

std::vector<std::string> SecureWorldTest::journal(const std::string& name) const {
  return split_lines(htest::read_file(secure(name + ".journal")));
}

std::vector<std::string> SecureWorldTest::log_lines(const std::string& tag) const {
  std::vector<std::string> lines;
  for (const htest::LogRecord& r : htest::read_log_file(root.log_path())) {
    if (r.tag == tag) lines.push_back(without_prefix(tag, r.text));
  }
  return lines;
}

bool SecureWorldTest::logged(const std::string& tag, const std::string& text) const {
  // Priority 0 counts as found, since only -1 means no match.
  return priority_of(tag, text) >= 0;
}

bool SecureWorldTest::logged_starting(const std::string& tag, const std::string& start) const {
  for (const std::string& line : log_lines(tag)) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

int SecureWorldTest::priority_of(const std::string& tag, const std::string& text) const {
  for (const htest::LogRecord& r : htest::read_log_file(root.log_path())) {
    if (r.tag == tag && without_prefix(tag, r.text) == text) return r.prio;
  }
  return -1;
}

}  // namespace trusted_test
