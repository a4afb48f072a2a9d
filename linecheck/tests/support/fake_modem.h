// The fake modem: each channel is a raw pty whose slave the handset's node links to ("/dev/stty_w1"
// -> the slave), so the program opens it as a tty. A thread reads the commands (text and CR),
// records them and answers each with its scripted reply, by default "OK". It answers in order:
// an answer given a delay holds back the answers to the commands after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "htest/handset_root.h"
#include "htest/pty.h"

namespace linecheck_test {

// A reply as bytes on the wire, already framed: reply_lines({"+CGMR: 1", "OK"}) gives
// "\r\n+CGMR: 1\r\n\r\nOK\r\n".
std::string reply_lines(const std::vector<std::string>& lines);

class ModemChannel {
 public:
  // Links node (a device path such as "/dev/stty_w1") in the root to a new pty's slave.
  ModemChannel(const htest::HandsetRoot& root, const std::string& node);
  ~ModemChannel();
  ModemChannel(const ModemChannel&) = delete;
  ModemChannel& operator=(const ModemChannel&) = delete;

  // The bytes sent after a command (exactly as received, without its CR). A script called with
  // the count of earlier arrivals of that command gives the bytes each time.
  void reply(const std::string& command, const std::string& bytes);
  void script(const std::string& command, std::function<std::string(int arrival)> bytes);
  // Sends the answers to a command this long (in the program's time) after it arrives.
  void delay(const std::string& command, std::chrono::milliseconds program_time);
  // The reply to commands without one of their own ("OK" unless changed; "" sends nothing).
  void default_reply(const std::string& bytes);
  // Bytes sent at once, unasked.
  void send(const std::string& bytes);

  std::vector<std::string> commands() const;
  // Waits until the command has arrived `times` times.
  bool wait_command(const std::string& command, int times = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Bytes the program has not read yet from the channel (what the modem sent).
  int unread() const;

 private:
  // An answer waiting for its time.
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };

  void run();
  void answer(const std::string& command);
  // Sends the answers whose time has come; returns the poll time-out until the next (-1 none).
  int send_due();

  htest::PtyPair pty_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::function<std::string(int)>> scripts_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::deque<Due> due_;  // the reader thread's own
  std::string default_reply_;
  std::vector<std::string> commands_;
  std::string pending_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Closes the program's modem channels (forgetting what each holds and owes) and clears its
// modem state (ready flag, version, calibration lists, IMEIs), so that the next test opens them
// anew and finds what a new process finds.
void close_modem_channels();

}  // namespace linecheck_test
