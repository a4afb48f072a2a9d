/*
 * Plays the far ends of the program's module and device sockets. Each peer runs a thread that
 * accepts connections, records what comes in and answers it, until the destructor sets stop_ and
 * joins. HalCallPeer holds mutex_ for its whole turn on the socket, because send() uses the same
 * connection from the test's thread; RequestDevicePeer uses its socket from its own thread alone
 * and locks only the packet list. RadioPageTest starts the UI a second time on a frame buffer of
 * its own.
 */
#include "gps_fm_nfc_support.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/endian.h"
#include "core/ui.h"

namespace linecheck_test {

using namespace std::chrono_literals;

namespace {

// Makes the folder first, as a socket cannot be created in one that does not exist.
std::string socket_at(const htest::HandsetRoot& root, const std::string& node) {
  root.make_dir(std::filesystem::path(node).parent_path().string());
  return root.path(node);
}

template <typename Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

// thread_ is declared last in the class, so the mutex, the lists and stop_ exist before serve()
// starts; keep that order.
HalCallPeer::HalCallPeer(const htest::HandsetRoot& root, const std::string& name,
                         std::map<std::string, std::string> replies)
    : peer_(socket_at(root, "/dev/socket/hal-" + name), SOCK_SEQPACKET),
      replies_(std::move(replies)),
      thread_([this] { serve(); }) {}

HalCallPeer::~HalCallPeer() {
  stop_ = true;
  thread_.join();
}

void HalCallPeer::set_reply(const std::string& call, const std::string& reply) {
  std::lock_guard lock(mutex_);
  replies_[call] = reply;
}

void HalCallPeer::set_follow_up(const std::string& message, std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  follow_ups_[message] = std::move(texts);
}

void HalCallPeer::send(const std::string& text) {
  std::lock_guard lock(mutex_);
  peer_.send(text);
}

bool HalCallPeer::wait_message(const std::string& text, size_t count) {
  // Locks afresh for each look, so serve() can add messages between them.
  return wait_until([&] {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), text)) >= count;
  });
}

std::vector<std::string> HalCallPeer::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

void HalCallPeer::serve() {
  while (!stop_) {
    std::unique_lock lock(mutex_);
    peer_.accept(0ms);
    const std::optional<std::string> message =
        peer_.connection() >= 0 ? peer_.read_message(10ms) : std::nullopt;
    if (!message) {
      // Released before the sleep to give send(), messages() and the setters a chance at the
      // mutex.
      lock.unlock();
      std::this_thread::sleep_for(2ms);
      continue;
    }
    messages_.push_back(*message);
    // The reply goes by the first word, "start" for "start 1 2", or the whole message where it has
    // no space. Follow-ups below need the whole message to match.
    const auto reply = replies_.find(message->substr(0, message->find(' ')));
    if (reply != replies_.end()) peer_.send(reply->second);
    const auto follow_up = follow_ups_.find(*message);
    if (follow_up != follow_ups_.end()) {
      // Still under the lock, so a text from send() cannot fall between the reply and its
      // follow-ups.
      for (const std::string& text : follow_up->second) peer_.send(text);
    }
  }
}

RequestDevicePeer::RequestDevicePeer(const htest::HandsetRoot& root, const std::string& node,
                                     OnRequest on_request, OnWrite on_write)
    : peer_(socket_at(root, node), SOCK_SEQPACKET),
      on_request_(std::move(on_request)),
      on_write_(std::move(on_write)),
      thread_([this] { serve(); }) {}

RequestDevicePeer::~RequestDevicePeer() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> RequestDevicePeer::packets() {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::vector<std::pair<uint32_t, std::string>> RequestDevicePeer::requests() {
  std::vector<std::pair<uint32_t, std::string>> list;
  for (const std::string& p : packets()) {
    // An 'I' packet is the letter, a little-endian 32-bit request and the argument: 'I' 01 00 00
    // 00 "ab" gives {1, "ab"}. Shorter ones are left out.
    if (p.size() >= 5 && p[0] == 'I') list.emplace_back(base::load_le32(&p[1]), p.substr(5));
  }
  return list;
}

void RequestDevicePeer::serve() {
  while (!stop_) {
    peer_.accept(0ms);
    const std::optional<std::string> packet =
        peer_.connection() >= 0 ? peer_.read_message(10ms) : std::nullopt;
    if (!packet || packet->empty()) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    {
      // The lock ends before the callbacks run, so on_request_ and on_write_ may call packets() or
      // requests().
      std::lock_guard lock(mutex_);
      packets_.push_back(*packet);
    }
    try {
      if ((*packet)[0] == 'I' && packet->size() >= 5) {
        const Answer a = on_request_(base::load_le32(&(*packet)[1]), packet->substr(5));
        // The result travels as its 32-bit pattern: -1 is sent as ff ff ff ff.
        peer_.send(std::string("A") + base::le32_bytes(static_cast<uint32_t>(a.result)) + a.arg);
      } else if ((*packet)[0] == 'W' && on_write_) {
        if (const auto data = on_write_(packet->substr(1))) peer_.send("R" + *data);
      }
    } catch (const std::runtime_error&) {
      // A late answer: the program has closed the device meanwhile.
    }
  }
}

void RadioPageTest::SetUp() {
  PageTest::SetUp();
  // The base has already started the UI on its own fb0, so it is stopped before fb0 is made again.
  linecheck::ui_exit();
  display.make_fb0(720, 1280, 1);
  linecheck::ui_init();
}

}  // namespace linecheck_test
