// Peers for the GPS, FM and NFC tests: a fake module's wire peer that answers its calls, a
// request-device peer that plays a driver, and the page on one screen of memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"
#include "page_test.h"

namespace linecheck_test {

// The peer of a fake module on "/dev/socket/hal-<name>": every message the module sends is
// kept; a call whose first word has a reply gets it, and a message with follow-ups is followed
// by those texts (callbacks the module plays). Connections made later replace the first.
class HalCallPeer {
 public:
  HalCallPeer(const htest::HandsetRoot& root, const std::string& name,
              std::map<std::string, std::string> replies);
  ~HalCallPeer();
  HalCallPeer(const HalCallPeer&) = delete;
  HalCallPeer& operator=(const HalCallPeer&) = delete;

  void set_reply(const std::string& call, const std::string& reply);
  void set_follow_up(const std::string& message, std::vector<std::string> texts);
  // Sends a callback text ("cb sv_status 4 35 ...") on the current connection.
  void send(const std::string& text);
  // Waits (up to 10 s) until `count` messages equal text.
  bool wait_message(const std::string& text, size_t count = 1);
  std::vector<std::string> messages();

 private:
  void serve();

  htest::SocketPeer peer_;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::vector<std::string>> follow_ups_;
  std::vector<std::string> messages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peer of a request device at a node ("/dev/fm"): answers each request with on_request's
// result and argument bytes, and each write with on_write's read data, if any. Every 'W' and
// 'I' packet is kept.
class RequestDevicePeer {
 public:
  struct Answer {
    int32_t result;
    std::string arg;  // the argument bytes as the driver leaves them
  };
  using OnRequest = std::function<Answer(uint32_t request, const std::string& arg)>;
  using OnWrite = std::function<std::optional<std::string>(const std::string& bytes)>;

  RequestDevicePeer(const htest::HandsetRoot& root, const std::string& node, OnRequest on_request,
                    OnWrite on_write = {});
  ~RequestDevicePeer();
  RequestDevicePeer(const RequestDevicePeer&) = delete;
  RequestDevicePeer& operator=(const RequestDevicePeer&) = delete;

  std::vector<std::string> packets();
  // The requests with their argument bytes, in order.
  std::vector<std::pair<uint32_t, std::string>> requests();

 private:
  void serve();

  htest::SocketPeer peer_;
  OnRequest on_request_;
  OnWrite on_write_;
  std::mutex mutex_;
  std::vector<std::string> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A test page on one screen of frame-buffer memory: every flip copies the whole drawing, so the
// screen shows every line the page has drawn.
class RadioPageTest : public PageTest {
 protected:
  void SetUp() override;
};

}  // namespace linecheck_test
