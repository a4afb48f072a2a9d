#include "base/passed_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "htest/lingering_socket.h"

namespace {

using namespace std::chrono_literals;

// Whether the write end of the pipe whose read end is given has been closed everywhere.
bool write_end_closed(int read_end, int timeout_ms = 0) {
  pollfd p{read_end, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLHUP) != 0;
}

// Lets fd go on another thread; true when that returned within the time.
bool released_within(base::unique_fd fd, std::chrono::milliseconds time,
                     void (*release)(base::unique_fd) = base::release_passed) {
  auto done = std::async(std::launch::async,
                         [moved = std::move(fd), release]() mutable { release(std::move(moved)); });
  const bool in_time = done.wait_for(time) == std::future_status::ready;
  if (!in_time) done.wait();
  return in_time;
}

TEST(PassedFds, ALingeringSocketIsResetAtOnce) {
  htest::LingeringSocket lingering = htest::make_lingering_socket(30s);
  EXPECT_TRUE(released_within(std::move(lingering.socket), 5s));
  EXPECT_TRUE(htest::peer_closed(lingering, 5s));
}

TEST(PassedFds, ASocketWhoseQueueHoldsLingeringSocketsLetsThemGoPromptly) {
  // One level and two levels deep: a Unix socket holding one that holds the lingering socket.
  for (const int levels : {1, 2}) {
    SCOPED_TRACE(levels);
    htest::LingeringSocket lingering = htest::make_lingering_socket(30s);
    base::unique_fd holder = htest::socket_holding(lingering.socket.get());
    lingering.socket.reset();  // the queued copy is now the last
    if (levels == 2) {
      base::unique_fd inner = std::move(holder);
      holder = htest::socket_holding(inner.get());
    }  // inner's queued copy is now the last
    EXPECT_TRUE(released_within(std::move(holder), 5s));
    EXPECT_TRUE(htest::peer_closed(lingering, 5s));
  }
}

TEST(PassedFds, AConnectionReleasedLetsGoWhatItsPeerLeftQueued) {
  for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type);
    htest::LingeringSocket lingering = htest::make_lingering_socket(30s);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    base::unique_fd connection(sv[0]), peer(sv[1]);
    // Bytes, an empty message (which reads like the end of a stream), then the socket.
    ASSERT_TRUE(htest::send_with_fds(peer.get(), "abc", 3, nullptr, 0));
    ASSERT_TRUE(htest::send_with_fds(peer.get(), "", 0, nullptr, 0));
    const int passed = lingering.socket.get();
    ASSERT_TRUE(htest::send_with_fds(peer.get(), "x", 1, &passed, 1));
    lingering.socket.reset();  // the queued copy is now the last
    EXPECT_TRUE(released_within(std::move(connection), 5s, base::release_connection));
    EXPECT_TRUE(htest::peer_closed(lingering, 5s));
    pollfd closed{peer.get(), POLLRDHUP, 0};  // the connection is closed too
    EXPECT_EQ(poll(&closed, 1, 5000), 1);
  }
}

// Holds the background thread before its next close until let go.
std::atomic<bool> hold_background{false};
void wait_while_held() {
  while (hold_background.load()) std::this_thread::sleep_for(1ms);
}

TEST(PassedFds, BeyondTheBoundClosesAreMadeInPlaceAndStillPromptly) {
  // The background thread is held at one close; the next kMaxReleasing - 1 wait behind it, and
  // every later one is closed at once, as promptly as the thread would.
  hold_background = true;
  base::passed_detail::before_background_close = wait_while_held;
  int first[2];
  ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
  base::unique_fd first_read(first[0]);
  base::release_passed(base::unique_fd(first[1]));

  constexpr int kPipes = base::kMaxReleasing + 20;
  std::vector<base::unique_fd> read_ends;
  for (int i = 0; i < kPipes; ++i) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    read_ends.emplace_back(p[0]);
    base::release_passed(base::unique_fd(p[1]));
  }
  int closed = 0;
  for (const auto& r : read_ends) closed += write_end_closed(r.get()) ? 1 : 0;
  EXPECT_EQ(closed, kPipes - (base::kMaxReleasing - 1));
  EXPECT_FALSE(write_end_closed(first_read.get()));

  htest::LingeringSocket lingering = htest::make_lingering_socket(30s);
  base::unique_fd holder = htest::socket_holding(lingering.socket.get());
  lingering.socket.reset();
  EXPECT_TRUE(released_within(std::move(holder), 5s));
  EXPECT_TRUE(htest::peer_closed(lingering, 0ms));  // closed in place, before the return

  hold_background = false;
  EXPECT_TRUE(write_end_closed(first_read.get(), 20000));
  for (const auto& r : read_ends) EXPECT_TRUE(write_end_closed(r.get(), 20000));
  base::passed_detail::before_background_close = nullptr;
}

TEST(PassedFds, EveryDescriptorOfAMessageIsTakenAndLetGo) {
  struct Row {
    size_t count;
  };
  for (const Row row : {Row{0}, Row{1}, Row{64}, Row{base::kMaxPassedPerMessage}}) {
    SCOPED_TRACE(row.count);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    base::unique_fd reader(sv[0]), writer(sv[1]);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::unique_fd read_end(p[0]);
    {
      base::unique_fd write_end(p[1]);
      const std::vector<int> fds(row.count, write_end.get());
      ASSERT_TRUE(htest::send_with_fds(writer.get(), "abc", 3, fds.data(), fds.size()));
    }
    char buffer[8];
    base::ReceivedMessage got = base::receive_message(reader.get(), buffer, sizeof buffer);
    EXPECT_EQ(got.size, 3);
    EXPECT_EQ(got.flags & (MSG_TRUNC | MSG_CTRUNC), 0);
    ASSERT_EQ(got.fds.size(), row.count);
    for (const auto& fd : got.fds) EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    if (row.count > 0) {
      EXPECT_FALSE(write_end_closed(read_end.get()));
    }
    got.fds.clear();
    EXPECT_TRUE(write_end_closed(read_end.get(), 10000));
  }
}

TEST(PassedFds, ADescriptorTakenOverIsNoLongerLetGo) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  base::unique_fd read_end(p[0]);
  base::unique_fd kept;
  {
    base::passed_fd passed(p[1]);
    kept = passed.take();
    EXPECT_FALSE(passed.valid());
  }
  EXPECT_FALSE(write_end_closed(read_end.get(), 200));
  kept.reset();
  EXPECT_TRUE(write_end_closed(read_end.get(), 1000));
}

}  // namespace
