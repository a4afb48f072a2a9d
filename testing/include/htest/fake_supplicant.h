// The supplicant's end of the Wi-Fi stand-in: listens on a sequenced-packet socket and serves
// every connection on its own thread. A connection that sends "ATTACH" is a monitor: it gets the
// attach answer (after the attach delay) and from then on every event. Any other packet is a
// command: it is recorded and answered as the handler says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "htest/socket_peer.h"

namespace htest {

class FakeSupplicant {
 public:
  struct Answer {
    std::optional<std::string> reply;  // none: the command is left unanswered
    std::optional<std::string> event;  // sent to every monitor after the reply
  };
  using Handler = std::function<Answer(const std::string& command)>;

  // Listens at path (replacing what is there); throws when that fails. Commands get "OK" until
  // a handler is set.
  explicit FakeSupplicant(const std::string& path);
  ~FakeSupplicant();
  FakeSupplicant(const FakeSupplicant&) = delete;
  FakeSupplicant& operator=(const FakeSupplicant&) = delete;

  void on_command(Handler handler);
  // What a monitor's "ATTACH" gets ("OK" by default), and after how long.
  void set_attach(std::string answer, std::chrono::milliseconds delay = {});
  // Sends an event to every monitor; returns how many got it.
  size_t send_event(const std::string& text);
  // Every command received so far, in order.
  std::vector<std::string> commands() const;
  // Waits until count commands equal to command have arrived.
  bool wait_commands(std::string_view command, size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How many monitors have attached so far.
  size_t attaches() const;
  // Closes every connection held (new ones are still accepted).
  void hang_up();

 private:
  struct Client {
    base::unique_fd fd;
    bool monitor = false;
  };
  void serve();
  void take(Client& client, const std::string& packet);
  bool pause(std::chrono::milliseconds time);

  SocketPeer listener_;  // only its listening socket: the connections are kept here
  base::unique_fd wake_read_, wake_write_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Client> clients_;
  Handler handler_;
  std::string attach_answer_ = "OK";
  std::chrono::milliseconds attach_delay_{};
  std::vector<std::string> commands_;
  size_t attaches_ = 0;
  bool stopping_ = false;
  bool hang_up_ = false;
  std::thread thread_;
};

}  // namespace htest
