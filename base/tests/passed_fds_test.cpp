#include "base/passed_fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "htest/lingering_socket.h"
#include "htest/process.h"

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

// The descriptors this process has open.
int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 3;  // ".", ".." and the directory's own
}

// A peer that keeps refilling a Unix socket's queue: every message carries
// kMaxPassedPerMessage copies of that same socket, sent until the socket takes no more.
class Refiller {
 public:
  explicit Refiller(int type) {
    int sv[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) return;
    socket_.reset(sv[0]);
    peer_.reset(sv[1]);
    copy_.reset(fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
    thread_ = std::thread([this] { refill(); });
  }
  ~Refiller() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The refilled socket, to release; the refiller keeps a copy of its own.
  base::unique_fd take() { return std::move(socket_); }
  bool refused() const { return refused_; }
  int sent() const { return sent_; }

 private:
  void refill() {
    const std::vector<int> copies(base::kMaxPassedPerMessage, copy_.get());
    while (!stop_) {
      if (htest::send_with_fds(peer_.get(), "r", 1, copies.data(), copies.size())) {
        ++sent_;
      } else if (errno == EPIPE) {
        refused_ = true;
        return;
      } else {
        std::this_thread::sleep_for(100us);  // the queue is full until it is received
      }
    }
  }

  base::unique_fd socket_, peer_, copy_;
  std::atomic<bool> stop_{false}, refused_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST(PassedFds, ARefilledSocketIsReleasedInBoundedTimeWithBoundedDescriptors) {
  // Let go by the background thread, and in place (as beyond the bound of waiting closes).
  struct Row {
    const char* how;
    int type;
    bool in_place;
  };
  for (const Row row : {Row{"background, stream", SOCK_STREAM, false},
                        Row{"background, packets", SOCK_SEQPACKET, false},
                        Row{"in place, stream", SOCK_STREAM, true},
                        Row{"in place, datagrams", SOCK_DGRAM, true}}) {
    SCOPED_TRACE(row.how);
    const int before = open_descriptors();
    Refiller refiller(row.type);
    ASSERT_TRUE(htest::eventually([&] { return refiller.sent() >= 4; }));
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watch([&] {
      while (!done) {
        most = std::max(most.load(), open_descriptors());
        std::this_thread::sleep_for(1ms);
      }
    });
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::unique_fd after_read(p[0]);
    if (row.in_place) {
      EXPECT_TRUE(released_within(refiller.take(), 10s, base::passed_detail::close_promptly));
      base::passed_detail::close_promptly(base::unique_fd(p[1]));
    } else {
      // The background thread closes in order: the pipe's end goes once the socket has.
      base::release_passed(refiller.take());
      base::release_passed(base::unique_fd(p[1]));
    }
    EXPECT_TRUE(write_end_closed(after_read.get(), 10000));
    done = true;
    watch.join();
    // Nothing more could be queued once the release began.
    EXPECT_TRUE(htest::eventually([&] { return refiller.refused(); }, 5s));
    EXPECT_LE(most.load(), before + 8 + static_cast<int>(base::kMaxHeldSockets +
                                                         base::kMaxPassedPerMessage));
  }
}

// Runs check in a child process and returns its exit status (-1 when it did not end in time).
int in_child(const std::function<int()>& check, std::chrono::seconds within) {
  const pid_t child = fork();
  if (child == 0) _exit(check());
  if (child < 0) return -1;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills this process's descriptor table below a lowered limit, leaving `room` free; the
// filling descriptors are returned, to make more room by closing them.
std::vector<base::unique_fd> fill_table(size_t room) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<base::unique_fd> filling;
  for (;;) {
    const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    filling.emplace_back(fd);
  }
  for (size_t i = 0; i < room && !filling.empty(); ++i) filling.pop_back();
  return filling;
}

TEST(PassedFds, AMessageWithoutRoomInTheTableIsLeftQueuedUntilThereIsRoom) {
  // A message carrying a lingering socket between two pipe ends; the reader has room for one
  // descriptor. It is refused whole and at once, still queued; with room it comes whole.
  for (const int type : {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    htest::LingeringSocket lingering = htest::make_lingering_socket(30s);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    base::unique_fd reader(sv[0]), writer(sv[1]);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::unique_fd read_end(p[0]), write_end(p[1]);
    const int fds[] = {write_end.get(), lingering.socket.get(), write_end.get()};
    ASSERT_TRUE(htest::send_with_fds(writer.get(), "hello", 5, fds, 3));
    ASSERT_TRUE(htest::send_with_fds(writer.get(), "next", 4, nullptr, 0));
    lingering.socket.reset();  // the queued copy is now the last
    write_end.reset();
    const int status = in_child(
        [&] {
          // A socket whose queued message carries two descriptors, to release without room.
          int hv[2];
          if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, hv) != 0) return 9;
          base::unique_fd holder(hv[0]);
          const int two[] = {hv[1], hv[1]};
          if (!htest::send_with_fds(hv[1], "h", 1, two, 2)) return 9;
          close(hv[1]);
          std::vector<base::unique_fd> filling = fill_table(1);
          char buffer[16];
          base::ReceivedMessage got =
              base::receive_message(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (got.size != -1 || got.error != EMFILE || !got.fds.empty()) return 10;
          // Releasing a socket whose queue cannot be received for lack of room ends at once.
          base::passed_detail::close_promptly(std::move(holder));
          filling.resize(filling.size() > 8 ? filling.size() - 8 : 0);
          got = base::receive_message(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (got.size != 5 || std::memcmp(buffer, "hello", 5) != 0) return 11;
          if (got.fds.size() != 3 || (got.flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) return 12;
          // They go as the child ends (no thread is started in it, and an ending process's
          // sockets do not linger).
          for (base::passed_fd& fd : got.fds) fd.take().release();
          got = base::receive_message(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (got.size != 4 || std::memcmp(buffer, "next", 4) != 0 || !got.fds.empty()) return 13;
          return 0;
        },
        20s);
    EXPECT_EQ(status, 0);
    // The child's copies are gone with it; the pipe's end was held by nothing else.
    EXPECT_TRUE(write_end_closed(read_end.get(), 10000));
  }
}

}  // namespace
