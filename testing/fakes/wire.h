// The wire between a fake hardware module (or library) and the test's peer: a sequenced-packet
// connection to "<root>/dev/socket/hal-<name>". The fake sends text calls ("<call> <args>");
// a call that waits for a reply takes the next packet that is not a callback, a decimal int.
// The peer may send "cb <name> <args>" at any time: once callbacks are started, they are
// delivered in order on the wire's own thread, and none after close() has returned.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace fakes {

class Wire {
 public:
  // Called with the callback's name and the rest of its text.
  using Callback = std::function<void(std::string_view name, std::string_view args)>;

  explicit Wire(std::string name) : name_(std::move(name)) {}
  ~Wire() { close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Connects (when not connected yet); false when nobody listens.
  bool connect();
  bool connected() const { return fd_ >= 0; }
  // Sends one text; false when it does not go.
  bool send(std::string_view text);
  // Sends one text and waits for its reply: the int it holds, or -5 when the connection closed
  // (or the text could not be sent).
  int call(std::string_view text);
  // The next packet that is not a callback; 1 with it in packet, 0 when the connection closed,
  // -1 when a signal interrupted the wait (only while callbacks are not started).
  int receive(std::string& packet);
  // The next packet when one is waiting now; false when none is.
  bool receive_waiting(std::string& packet);
  // Starts the reader and the delivery thread: from now on callbacks go to on_callback.
  void start_callbacks(Callback on_callback);
  // Stops both threads (a callback running finishes first) and closes the connection. Never
  // called from a callback.
  void close();

 private:
  void read_loop();
  void deliver_loop();

  std::string name_;
  int fd_ = -1;
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> replies_, callbacks_;
  bool ended_ = false;    // the connection closed (threaded) or close() was called
  bool closing_ = false;  // close() was called: no more callbacks
  Callback on_callback_;
  std::thread reader_, deliverer_;
};

// Parses a decimal int reply; -5 when the text is not one.
int reply_value(std::string_view text);

}  // namespace fakes
