// The fakes' wire: text calls with int replies, callbacks in order on the wire's own thread.
#include "wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"

namespace {

using namespace std::chrono_literals;

class WireTest : public htest::HandsetTest {
 protected:
  void SetUp() override { root.make_dir("/dev/socket"); }
};

TEST_F(WireTest, WithoutAListenerItDoesNotConnect) {
  fakes::Wire wire("gps");
  EXPECT_FALSE(wire.connect());
  // Without a connection there is no reply to wait for, and the call returns -5.
  EXPECT_EQ(wire.call("start"), -5);
}

TEST_F(WireTest, CallsTakeRepliesAndCallbacksGoInOrderUntilClose) {
  htest::SocketPeer peer(root.path("/dev/socket/hal-bluetooth"), SOCK_SEQPACKET);
  fakes::Wire wire("bluetooth");
  ASSERT_TRUE(wire.connect());
  ASSERT_TRUE(peer.accept());

  // Callbacks arrive on the wire's own thread while the test reads the list, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::promise<void> two_delivered;
  wire.start_callbacks([&](std::string_view name, std::string_view args) {
    std::lock_guard lock(mutex);
    delivered.push_back(std::string(name) + "|" + std::string(args));
    // Equality with 2 sets the promise once; setting it a second time would throw.
    if (delivered.size() == 2) two_delivered.set_value();
  });
  auto reply = std::async(std::launch::async, [&] { return wire.call("enable 0"); });
  EXPECT_EQ(peer.read_message(), "enable 0");
  // The reply is placed between two callbacks: "7" has to reach the waiting call, and the "cb"
  // messages the handler, split at the first space into name and arguments.
  peer.send("cb adapter_state 1");
  peer.send("7");
  peer.send("cb device_found 1:0a0b 4:00");
  EXPECT_EQ(reply.get(), 7);
  // The reply says nothing about the callback sent after it, so this waits for both deliveries
  // before closing.
  ASSERT_EQ(two_delivered.get_future().wait_for(5s), std::future_status::ready);

  wire.close();
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, (std::vector<std::string>{"adapter_state|1", "device_found|1:0a0b 4:00"}));
}

TEST_F(WireTest, AHangUpEndsAWaitingCall) {
  htest::SocketPeer peer(root.path("/dev/socket/hal-nfc"), SOCK_SEQPACKET);
  fakes::Wire wire("nfc");
  ASSERT_TRUE(wire.connect());
  ASSERT_TRUE(peer.accept());
  wire.start_callbacks([](std::string_view, std::string_view) {});
  auto reply = std::async(std::launch::async, [&] { return wire.call("close"); });
  EXPECT_EQ(peer.read_message(), "close");
  // Having read the message proves the call went out, so the hang-up finds it without a reply.
  peer.hang_up();
  EXPECT_EQ(reply.get(), -5);
}

}  // namespace
