// The secure-world stand-in, seen from a raw socket peer written here from the frame layout.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/passed_fds.h"
#include "base/unique_fd.h"
#include "htest/bounds.h"
#include "htest/emulation.h"
#include "htest/handset_root.h"
#include "htest/lingering_socket.h"
#include "htest/log_capture.h"
#include "htest/socket_peer.h"
#include "trusty/host.h"
#include "trusty/ioctl.h"
#include "trusty/ipc.h"
#include "trusty/log.h"
#include "trusty/manifest.h"

const trusty::AppManifest trusty_app_manifest = {
    {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}, 0x1000, 0x1000};

namespace {

using namespace trusty;
using base::le32_bytes;
using htest::closed_within;
using htest::connect_silently;

std::string greeting(uint32_t type, uint32_t flags, uint32_t bufs, uint32_t size) {
  return le32_bytes(type) + le32_bytes(flags) + std::string(16, '\0') + le32_bytes(bufs) +
         le32_bytes(size);
}

std::string data(const std::string& bytes) { return le32_bytes(3) + bytes; }

// A client of the non-secure world, or a peer that owns a port, on raw sockets.
class RawPeer {
 public:
  static RawPeer client(const std::string& path, uint32_t bufs, uint32_t size, uint32_t flags = 1) {
    RawPeer peer = connected(path);
    peer.send(greeting(1, flags, bufs, size));
    return peer;
  }
  // A connection that has sent nothing yet.
  static RawPeer connected(const std::string& path) {
    RawPeer peer;
    peer.fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(peer.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return peer;
  }
  void send(const std::string& frame) {
    ASSERT_EQ(::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
  // The next frame; "" on hang-up or when nothing comes within the time.
  std::string receive(int ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[8192];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  base::unique_fd fd_;
};

class SecureWorld : public htest::HandsetTest {
 protected:
  void SetUp() override { host::reset(); }
  void TearDown() override { host::reset(); }

  std::string port_path(const std::string& name) const {
    return (root.dir() / "secure" / "port" / name).string();
  }

  // A port with one accepted non-secure client of the given buffers.
  handle_t accept_client(RawPeer* peer, uint32_t bufs, uint32_t size) {
    port_ = port_create("test.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
    EXPECT_GT(port_, 0);
    *peer = RawPeer::client(port_path("test.port"), bufs, size);
    uevent_t event{};
    EXPECT_EQ(wait(port_, &event, 5000), NO_ERROR);
    EXPECT_EQ(event.event, IPC_HANDLE_POLL_READY);
    uuid_t uuid{};
    const int chan = accept(port_, &uuid);
    EXPECT_GT(chan, 0);
    EXPECT_EQ(peer->receive(),
              greeting(2, 0, 0, 0).substr(0, 8) +
                  std::string(reinterpret_cast<const char*>(&trusty_app_manifest.uuid), 16) +
                  le32_bytes(1) + le32_bytes(64));
    return chan;
  }

  int send_text(handle_t chan, std::string text) {
    iovec_t piece{text.data(), text.size()};
    ipc_msg_t msg{1, &piece, 0, nullptr};
    return send_msg(chan, &msg);
  }

  handle_t port_ = INVALID_IPC_HANDLE;
};

TEST_F(SecureWorld, MessageAndHangUpArriveTogether) {
  RawPeer peer;
  const handle_t chan = accept_client(&peer, 1, 64);
  peer.send(data("hello"));
  peer.close();
  uevent_t event{};
  ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_MSG | IPC_HANDLE_POLL_HUP);
  ipc_msg_info_t info{};
  ASSERT_EQ(get_msg(chan, &info), NO_ERROR);
  char buf[16] = {};
  iovec_t piece{buf, sizeof buf};
  ipc_msg_t msg{1, &piece, 0, nullptr};
  EXPECT_EQ(read_msg(chan, info.id, 1, &msg), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(put_msg(chan, info.id), NO_ERROR);
  EXPECT_EQ(get_msg(chan, &info), ERR_NO_MSG);
  ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_HUP);
}

TEST_F(SecureWorld, OversizedMessageIsRefused) {
  RawPeer peer;
  const handle_t chan = accept_client(&peer, 2, 8);
  EXPECT_EQ(send_text(chan, "123456789"), ERR_INVALID_ARGS);
  EXPECT_EQ(send_text(chan, "12345678"), 8);
  EXPECT_EQ(peer.receive(), data("12345678"));
}

TEST_F(SecureWorld, CreditsBoundSendsAndUnblock) {
  RawPeer peer;
  const handle_t chan = accept_client(&peer, 1, 64);
  EXPECT_EQ(send_text(chan, "one"), 3);
  EXPECT_EQ(send_text(chan, "two"), ERR_NOT_ENOUGH_BUFFER);
  uevent_t event{};
  EXPECT_EQ(wait(chan, &event, 50), ERR_TIMED_OUT);
  peer.send(le32_bytes(4) + le32_bytes(1));
  ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  EXPECT_EQ(send_text(chan, "two"), 3);
  EXPECT_EQ(peer.receive(), data("one"));
  EXPECT_EQ(peer.receive(), data("two"));
}

TEST_F(SecureWorld, TakenMessagesAreBoundedByTheBuffers) {
  RawPeer peer;
  const handle_t chan = accept_client(&peer, 1, 64);
  peer.send(data("a"));
  peer.send(data("b"));
  uevent_t event{};
  ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
  ipc_msg_info_t info{};
  ASSERT_EQ(get_msg(chan, &info), NO_ERROR);
  // The port has one buffer: "b" waits until "a" is released, which sends a credit.
  EXPECT_EQ(wait(chan, &event, 50), ERR_TIMED_OUT);
  EXPECT_EQ(put_msg(chan, info.id), NO_ERROR);
  EXPECT_EQ(peer.receive(), le32_bytes(4) + le32_bytes(1));
  ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_MSG);
  ASSERT_EQ(get_msg(chan, &info), NO_ERROR);
  EXPECT_EQ(info.len, 1u);
}

TEST_F(SecureWorld, PortOwnershipAndClientClasses) {
  const int port = port_create("owned", 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
  ASSERT_GT(port, 0);
  EXPECT_EQ(port_create("owned", 1, 64, IPC_PORT_ALLOW_TA_CONNECT), ERR_ALREADY_EXISTS);
  // A non-secure client may not connect to this port: closed without an ACCEPT.
  RawPeer peer = RawPeer::client(port_path("owned"), 1, 64);
  uevent_t event{};
  EXPECT_EQ(wait(port, &event, 200), ERR_TIMED_OUT);
  EXPECT_EQ(peer.receive(), "");
  EXPECT_EQ(trusty::close(port), NO_ERROR);
  EXPECT_FALSE(std::filesystem::exists(port_path("owned")));
  EXPECT_FALSE(std::filesystem::exists(port_path("owned") + ".lock"));
  EXPECT_EQ(connect("owned", 0), ERR_NOT_FOUND);
}

TEST_F(SecureWorld, InjectedEventsAndFaults) {
  const int port = port_create("ctl.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port, 0);
  EXPECT_EQ(host::control("event port 2"), "ok");
  EXPECT_EQ(host::control("fail get_msg -20 2"), "ok");
  EXPECT_EQ(host::control("fail frobnicate -1"), "error unknown call");
  EXPECT_EQ(host::control("event chan last 2"), "error no such handle");
  uevent_t event{};
  ASSERT_EQ(wait_any(&event, 5000), NO_ERROR);
  EXPECT_EQ(event.handle, port);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_ERROR);
  ipc_msg_info_t info{};
  EXPECT_EQ(get_msg(port, &info), -20);
  EXPECT_EQ(get_msg(port, &info), -20);
  EXPECT_EQ(get_msg(port, &info), ERR_INVALID_ARGS);  // a port has no messages
  EXPECT_EQ(wait_any(&event, 20), ERR_TIMED_OUT);
}

TEST_F(SecureWorld, IoctlGoesToTheKernelPeer) {
  uint32_t word = 0;
  EXPECT_EQ(trusty::ioctl(4, 4, &word), ERR_NOT_FOUND);
  EXPECT_EQ(trusty::ioctl(7, 7, &word), ERR_INVALID_ARGS);
  std::filesystem::create_directories(root.dir() / "secure");
  htest::SocketPeer kernel((root.dir() / "secure" / "kernel").string(), SOCK_SEQPACKET);
  std::thread serve([&] {
    ASSERT_TRUE(kernel.accept());
    // In-out: the record goes out whole and comes back rewritten.
    const auto call = kernel.read_message();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(*call, le32_bytes(9) + le32_bytes(1) + le32_bytes(36) + le32_bytes(6) +
                         std::string(32, '\0'));
    kernel.send(le32_bytes(0) + le32_bytes(4) + le32_bytes(1));
    // Out: nothing goes out; the peer's result comes back.
    EXPECT_EQ(kernel.read_message(), le32_bytes(5) + le32_bytes(3) + le32_bytes(0));
    kernel.send(le32_bytes(static_cast<uint32_t>(-5)) + le32_bytes(0));
    EXPECT_TRUE(kernel.read_message().has_value());
    kernel.hang_up();
  });
  uint8_t record[36] = {6};
  EXPECT_EQ(trusty::ioctl(9, 1, record), 0);
  EXPECT_EQ(base::load_le32(record), 1u);
  EXPECT_EQ(trusty::ioctl(5, 3, &word), -5);
  EXPECT_EQ(trusty::ioctl(6, 1, nullptr), ERR_IO);
  serve.join();
}

TEST_F(SecureWorld, ConnectionWithoutHelloIsClosedAfterTheLimit) {
  port_ = port_create("quiet.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port_, 0);
  const base::unique_fd silent = connect_silently(port_path("quiet.port"));
  uevent_t event{};
  EXPECT_EQ(wait(port_, &event, 3000), ERR_TIMED_OUT);  // closed on the way, after 2 s
  EXPECT_TRUE(closed_within(silent.get(), 0));
}

TEST_F(SecureWorld, ConnectionsWithoutHelloAreBounded) {
  port_ = port_create("crowded.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port_, 0);
  std::vector<base::unique_fd> silent;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) silent.push_back(connect_silently(port_path("crowded.port")));
    uevent_t event{};
    EXPECT_EQ(wait(port_, &event, 20), ERR_TIMED_OUT);
  }
  // 16 are kept: the 8 oldest have been closed, the 8 newest are still open.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(closed_within(silent[i].get(), 0)) << i;
  for (int i = 16; i < 24; ++i) EXPECT_FALSE(closed_within(silent[i].get(), 0)) << i;
  RawPeer peer = RawPeer::client(port_path("crowded.port"), 1, 64);
  uevent_t event{};
  ASSERT_EQ(wait(port_, &event, 5000), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_READY);
  uuid_t uuid{};
  EXPECT_GT(accept(port_, &uuid), 0);
}

// The ports' clients hold at most host::connection_bound() connections: past it, the accepted
// channel idle longest is closed to make room (its client sees the close, the application a
// hang-up), never one with a message waiting, and the new client is served.
TEST_F(SecureWorld, ChannelsAreBoundedTheIdlestMakesRoom) {
  port_ = port_create("full.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port_, 0);
  const std::string path = port_path("full.port");
  std::vector<RawPeer> peers;
  std::vector<int> channels;
  auto take = [&](RawPeer peer) {
    uevent_t event{};
    EXPECT_EQ(wait(port_, &event, 5000), NO_ERROR);
    uuid_t uuid{};
    channels.push_back(accept(port_, &uuid));
    EXPECT_GT(channels.back(), 0);
    EXPECT_EQ(peer.receive().substr(0, 4), le32_bytes(2));
    peers.push_back(std::move(peer));
  };
  const size_t bound = host::connection_bound();
  for (size_t i = 0; i < bound; ++i) take(RawPeer::client(path, 1, 64));
  peers[0].send(data("x"));
  take(RawPeer::client(path, 1, 64));
  EXPECT_TRUE(closed_within(peers[1].fd(), 0));
  EXPECT_FALSE(closed_within(peers[0].fd(), 0));
  EXPECT_FALSE(closed_within(peers[2].fd(), 0));
  uevent_t event{};
  ASSERT_EQ(wait(channels[1], &event, 0), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_HUP);
  ASSERT_EQ(wait(channels[0], &event, 0), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_MSG);
  EXPECT_EQ(send_text(channels.back(), "hi"), 2);
  EXPECT_EQ(peers.back().receive(), data("hi"));
}

// Clients that greet a little after they connect, among a flood of silent ones: one whose
// HELLO has arrived is never closed to make room (one whose HELLO has not may be: the bound).
// A HELLO sent on a connection still open has arrived, so such a client gets ACCEPT. The port
// looks for a HELLO and then closes: one landing between the two (a microsecond) is lost, which
// the count allows for twice in 3000 (looking only at the start of each round of accepts, as
// before, lost one in a few hundred).
TEST_F(SecureWorld, GreetingThatHasArrivedIsNeverClosedToMakeRoom) {
  port_ = port_create("busy.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port_, 0);
  const std::string path = port_path("busy.port");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::deque<base::unique_fd> silent;
    while (!done) {
      silent.push_back(connect_silently(path));
      if (silent.size() > 200) silent.pop_front();
    }
  });
  std::atomic<int> accepted{0}, closed{0};
  std::thread greeters([&] {
    const std::string hello = greeting(1, 1, 1, 64);
    for (int i = 0; i < 3000; ++i) {
      base::unique_fd fd = htest::seqpacket_socket();
      if (!htest::connect_to(fd.get(), path)) continue;
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(hello.size())) {
        continue;  // closed before it greeted
      }
      pollfd p{fd.get(), POLLIN, 0};
      char frame[64];
      const bool answered = ::poll(&p, 1, 5000) == 1 && ::recv(fd.get(), frame, sizeof frame, 0) >= 4 &&
                            base::load_le32(reinterpret_cast<uint8_t*>(frame)) == 2;
      ++(answered ? accepted : closed);
    }
    done = true;
  });
  while (!done) {
    uevent_t event{};
    if (wait(port_, &event, 20) != NO_ERROR) continue;
    uuid_t uuid{};
    for (int chan; (chan = accept(port_, &uuid)) > 0;) trusty::close(chan);
  }
  greeters.join();
  flood.join();
  EXPECT_LE(closed, 2);
  EXPECT_GT(accepted, 0);
}

TEST_F(SecureWorld, OutOfDescriptorsTheSilentMakeRoomAndNothingSpins) {
  port_ = port_create("scarce.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port_, 0);
  const std::string path = port_path("scarce.port");
  std::vector<base::unique_fd> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_silently(path));
  std::vector<RawPeer> greeting;
  for (int i = 0; i < 6; ++i) greeting.push_back(RawPeer::client(path, 1, 64));
  {
    // Room for four connections.
    const htest::DescriptorLimit limit(4);
    uevent_t event{};
    // The silent ones are taken first; the greeting ones take their places.
    ASSERT_EQ(wait(port_, &event, 1000), NO_ERROR);
    EXPECT_EQ(event.event, IPC_HANDLE_POLL_READY);
    uuid_t uuid{};
    std::vector<int> channels;
    for (int chan; (chan = accept(port_, &uuid)) > 0;) channels.push_back(chan);
    EXPECT_EQ(channels.size(), 4u);
    for (const base::unique_fd& fd : silent) EXPECT_TRUE(closed_within(fd.get(), 0));
    // Every descriptor is a channel now; the two left wait without the port looking again at
    // once.
    EXPECT_TRUE(htest::waits_without_spinning(
        [&] { EXPECT_EQ(wait(port_, &event, 500), ERR_TIMED_OUT); }));
    for (int chan : channels) trusty::close(chan);
  }
  uevent_t event{};
  ASSERT_EQ(wait(port_, &event, 5000), NO_ERROR);
  EXPECT_EQ(event.event, IPC_HANDLE_POLL_READY);
}

// Longer than any wait of these tests: a close that waits on it shows as a time-out.
constexpr std::chrono::seconds kLinger{30};

using Lingering = std::vector<htest::LingeringSocket>;

// Sends the frame on fd with a new lingering socket beside it, whose last copy is then the one
// sent.
void send_lingering(int fd, const std::string& frame, Lingering* lingering) {
  lingering->push_back(htest::make_lingering_socket(kLinger));
  const int passed = lingering->back().socket.get();
  EXPECT_TRUE(htest::send_with_fds(fd, frame.data(), frame.size(), &passed, 1));
  lingering->back().socket.reset();
}

class PassedDescriptors;

struct PassedCase {
  const char* name;
  // Plays the application and a peer that passes lingering sockets in one kind of packet.
  std::function<void(PassedDescriptors&, Lingering*)> play;
  bool taken;  // the application takes the packet: the socket is reset at once
};

// No packet of the protocol carries descriptors: those a peer passes in any of them, or leaves
// in a connection that the application closes, are let go where no close waits on them, and
// the application goes on serving.
class PassedDescriptors : public SecureWorld, public ::testing::WithParamInterface<PassedCase> {
 public:
  handle_t open_port(uint32_t flags = IPC_PORT_ALLOW_NS_CONNECT) {
    port_ = port_create("test.port", 1, 64, flags);
    EXPECT_GT(port_, 0);
    return port_;
  }
  handle_t accept_client(RawPeer* peer, uint32_t bufs, uint32_t size) {
    return SecureWorld::accept_client(peer, bufs, size);
  }
  std::string port_path(const std::string& name) const { return SecureWorld::port_path(name); }
  // The path of a socket below the secure folder, its folder made.
  std::string secure_socket(const std::string& rest) const {
    const std::filesystem::path path = root.dir() / "secure" / rest;
    std::filesystem::create_directories(path.parent_path());
    return path.string();
  }
  void close_port() {
    EXPECT_EQ(trusty::close(port_), NO_ERROR);
    port_ = INVALID_IPC_HANDLE;
  }

  // A new client of the port (made anew when it is gone) greets and is accepted.
  void serve_another_client() {
    if (port_ == INVALID_IPC_HANDLE) open_port();
    RawPeer peer = RawPeer::client(port_path("test.port"), 1, 64);
    uevent_t event{};
    ASSERT_EQ(wait(port_, &event, 5000), NO_ERROR);
    uuid_t uuid{};
    const int chan = accept(port_, &uuid);
    EXPECT_GT(chan, 0);
    EXPECT_EQ(peer.receive().substr(0, 4), le32_bytes(2));
  }
};

// Runs the steps on another thread; false when they have not ended within 10 s (they are waited
// for all the same, and what they throw is thrown here).
bool ends_in_time(const std::function<void()>& steps) {
  std::future<void> done = std::async(std::launch::async, steps);
  const bool in_time = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  done.get();
  return in_time;
}

TEST_P(PassedDescriptors, StallNothing) {
  Lingering lingering;
  EXPECT_TRUE(ends_in_time([&] { GetParam().play(*this, &lingering); }));
  EXPECT_TRUE(ends_in_time([&] { serve_another_client(); }));
  ASSERT_FALSE(lingering.empty());
  if (GetParam().taken) {
    for (const auto& l : lingering) EXPECT_TRUE(htest::peer_closed(l, std::chrono::seconds(5)));
  }
}

// A peer that owns a port or plays the secure kernel: it takes the application's connection and
// its first packet, then answers with `answer` and a lingering socket.
void answer_lingering(htest::SocketPeer* peer, const std::string& answer, Lingering* lingering) {
  ASSERT_TRUE(peer->accept());
  ASSERT_TRUE(peer->read_message().has_value());
  send_lingering(peer->connection(), answer, lingering);
}

const PassedCase kPassedCases[] = {
    {"Hello",
     [](PassedDescriptors& t, Lingering* lingering) {
       const handle_t port = t.open_port();
       RawPeer peer = RawPeer::connected(t.port_path("test.port"));
       send_lingering(peer.fd(), greeting(1, 1, 1, 64), lingering);
       uevent_t event{};
       ASSERT_EQ(wait(port, &event, 5000), NO_ERROR);
       uuid_t uuid{};
       EXPECT_GT(accept(port, &uuid), 0);
     },
     true},
    {"FrameInPlaceOfHello",
     [](PassedDescriptors& t, Lingering* lingering) {
       const handle_t port = t.open_port();
       RawPeer peer = RawPeer::connected(t.port_path("test.port"));
       send_lingering(peer.fd(), data("x"), lingering);
       uevent_t event{};
       EXPECT_EQ(wait(port, &event, 200), ERR_TIMED_OUT);
       EXPECT_EQ(peer.receive(), "");
     },
     true},
    {"Data",
     [](PassedDescriptors& t, Lingering* lingering) {
       RawPeer peer;
       const handle_t chan = t.accept_client(&peer, 1, 64);
       send_lingering(peer.fd(), data("x"), lingering);
       uevent_t event{};
       ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
       EXPECT_EQ(event.event, IPC_HANDLE_POLL_MSG);
     },
     true},
    {"Credit",
     [](PassedDescriptors& t, Lingering* lingering) {
       RawPeer peer;
       const handle_t chan = t.accept_client(&peer, 1, 64);
       send_lingering(peer.fd(), le32_bytes(4) + le32_bytes(1), lingering);
       uevent_t event{};
       EXPECT_EQ(wait(chan, &event, 200), ERR_TIMED_OUT);
     },
     true},
    {"Accept",
     [](PassedDescriptors& t, Lingering* lingering) {
       htest::SocketPeer owner(t.secure_socket("port/owner.port"), SOCK_SEQPACKET);
       std::thread answer([&] { answer_lingering(&owner, greeting(2, 0, 1, 64), lingering); });
       const int chan = connect("owner.port", 0);
       answer.join();
       EXPECT_GT(chan, 0);
     },
     true},
    {"KernelAnswer",
     [](PassedDescriptors& t, Lingering* lingering) {
       htest::SocketPeer kernel(t.secure_socket("kernel"), SOCK_SEQPACKET);
       std::thread answer([&] {
         answer_lingering(&kernel, le32_bytes(0) + le32_bytes(4) + le32_bytes(7), lingering);
       });
       uint32_t word = 0;
       EXPECT_EQ(trusty::ioctl(4, 4, &word), 0);
       answer.join();
       EXPECT_EQ(word, 7u);
     },
     true},
    {"ControlCommand",
     [](PassedDescriptors& t, Lingering* lingering) {
       const handle_t port = t.open_port();
       base::unique_fd control(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
       sockaddr_un addr{};
       addr.sun_family = AF_UNIX;
       // An autobound address, to hear the answer.
       ASSERT_EQ(::bind(control.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)), 0);
       std::strncpy(addr.sun_path, t.secure_socket("ctl/test.port").c_str(),
                    sizeof addr.sun_path - 1);
       ASSERT_EQ(::connect(control.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       send_lingering(control.get(), "fail frobnicate -1", lingering);
       uevent_t event{};
       EXPECT_EQ(wait(port, &event, 200), ERR_TIMED_OUT);
       char answer[64] = {};
       EXPECT_GT(::recv(control.get(), answer, sizeof answer - 1, MSG_DONTWAIT), 0);
       EXPECT_STREQ(answer, "error unknown call");
     },
     true},
    {"QueuedWhenAChannelCloses",
     [](PassedDescriptors& t, Lingering* lingering) {
       // The channel has one buffer: the second message waits in the socket.
       RawPeer peer;
       const handle_t chan = t.accept_client(&peer, 1, 64);
       peer.send(data("a"));
       send_lingering(peer.fd(), data("b"), lingering);
       uevent_t event{};
       ASSERT_EQ(wait(chan, &event, 5000), NO_ERROR);
       EXPECT_EQ(trusty::close(chan), NO_ERROR);
     },
     false},
    {"QueuedWhenAClientIsRefused",
     [](PassedDescriptors& t, Lingering* lingering) {
       // A client of the non-secure world at a port for secure clients only.
       const handle_t port = t.open_port(IPC_PORT_ALLOW_TA_CONNECT);
       RawPeer peer = RawPeer::client(t.port_path("test.port"), 1, 64);
       send_lingering(peer.fd(), data("x"), lingering);
       uevent_t event{};
       EXPECT_EQ(wait(port, &event, 200), ERR_TIMED_OUT);
       EXPECT_EQ(peer.receive(), "");
       t.close_port();
     },
     false},
    {"QueuedWhenThePortCloses",
     [](PassedDescriptors& t, Lingering* lingering) {
       t.open_port();
       RawPeer peer = RawPeer::connected(t.port_path("test.port"));
       send_lingering(peer.fd(), greeting(1, 1, 1, 64), lingering);
       t.close_port();
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Packets, PassedDescriptors, ::testing::ValuesIn(kPassedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A command that comes with descriptors the table has no room for waits, unread, while the
// application waits on (nothing spins), and is answered once there is room; a lingering socket
// among them is reset. The application is a child process whose table is full.
TEST_F(SecureWorld, ACommandWithoutRoomForItsDescriptorsWaitsWithoutSpinning) {
  const std::string why = htest::emulator_lacks("a message's descriptors beyond its room");
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string ctl = (root.dir() / "secure" / "ctl" / "full.port").string();
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  base::unique_fd ready_read(ready[0]), ready_write(ready[1]);
  const pid_t app = fork();
  if (app == 0) {
    alarm(20);
    const handle_t port = port_create("full.port", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
    if (port < 0) _exit(2);
    bool calm = false;
    {
      const htest::DescriptorLimit limit(0);
      if (write(ready_write.get(), "r", 1) != 1) _exit(3);
      calm = htest::waits_without_spinning([&] {
        uevent_t event{};
        wait(port, &event, 1500);
      });
    }
    uevent_t event{};
    wait(port, &event, 500);  // the command is taken now
    _exit(calm ? 0 : 1);
  }
  ASSERT_GT(app, 0);
  ready_write.reset();
  char byte;
  ASSERT_EQ(read(ready_read.get(), &byte, 1), 1);

  base::unique_fd control(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_EQ(::bind(control.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)), 0);
  std::strncpy(addr.sun_path, ctl.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(control.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // 252 copies of a file and a lingering socket: no room for them in the table.
  Lingering lingering;
  lingering.push_back(htest::make_lingering_socket(kLinger));
  const base::unique_fd null_file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<int> passed(base::kMaxPassedPerMessage - 1, null_file.get());
  passed.push_back(lingering.back().socket.get());
  const std::string command = "fail frobnicate -1";
  ASSERT_TRUE(htest::send_with_fds(control.get(), command.data(), command.size(), passed.data(),
                                   passed.size()));
  lingering.back().socket.reset();

  int status = -1;
  ASSERT_EQ(waitpid(app, &status, 0), app);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pollfd p{control.get(), POLLIN, 0};
  char answer[64] = {};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_GT(::recv(control.get(), answer, sizeof answer - 1, MSG_DONTWAIT), 0);
  EXPECT_STREQ(answer, "error unknown call");
  EXPECT_TRUE(htest::peer_closed(lingering.front(), std::chrono::seconds(5)));
}

TEST_F(SecureWorld, LogLinesAndPrintedLines) {
  htest::LogCapture capture;
  log_line(LogStream::error, "trusty_test", 12, "failed (%d)", -7);
  log_print("trusty_test", "label");
  log_print("trusty_test", "\n%04x", 0);
  log_print("trusty_test", " %02x\n", 0xa);
  EXPECT_EQ(capture.records(),
            (std::vector<htest::LogRecord>{{6, "trusty_test", "trusty_test: 12: failed (-7)"},
                                           {4, "trusty_test", "label"},
                                           {4, "trusty_test", "0000 0a"}}));
}

}  // namespace
