#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/file_io.h"
#include "base/huge_pages.h"
#include "base/retry_eintr.h"
#include "base/unique_fd.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnScopeExitResetAndMoveAssignment) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    base::unique_fd a(p[0]);
    base::unique_fd b(p[1]);
    EXPECT_TRUE(a.valid());
    base::unique_fd c(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(c.get(), p[0]);
    c = std::move(b);  // closes p[0]
    EXPECT_FALSE(is_open(p[0]));
    EXPECT_TRUE(is_open(p[1]));
  }
  EXPECT_FALSE(is_open(p[1]));

  ASSERT_EQ(pipe(p), 0);
  base::unique_fd r(p[0]);
  EXPECT_EQ(r.release(), p[0]);
  EXPECT_FALSE(r.valid());
  EXPECT_TRUE(is_open(p[0]));
  r.reset(p[0]);
  EXPECT_TRUE(r.reset());
  EXPECT_FALSE(is_open(p[0]));
  close(p[1]);
}

TEST(FileIo, WholeTransfersAcrossShortReadsAndWrites) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::unique_fd a(sv[0]), b(sv[1]);
  int small = 4096;
  setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got(data.size(), '\0');
  std::thread reader([&] { EXPECT_TRUE(base::read_fully(b.get(), got.data(), got.size())); });
  EXPECT_TRUE(base::write_fully(a.get(), data));
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FileIo, EndOfFileAndErrorsAreFailures) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  base::unique_fd r(p[0]), w(p[1]);
  ASSERT_TRUE(base::write_fully(w.get(), "abc"));
  w.reset();
  char buf[8];
  EXPECT_FALSE(base::read_fully(r.get(), buf, sizeof buf));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(buf, 3), "abc");

  ASSERT_EQ(pipe(p), 0);
  base::unique_fd r2(p[0]), w2(p[1]);
  r2.reset();
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(base::write_fully(w2.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(base::read_fully(-1, buf, 1));
  EXPECT_EQ(errno, EBADF);
}

// Each row: what the call gives on its successive tries (-1 with the errno beside it); the
// helper returns the first result that is not an EINTR failure, after that many calls.
struct Try {
  int result;
  int error;
};
struct RetryRow {
  const char* name;
  std::vector<Try> tries;
  int result;
  int error;
  size_t calls;
};

TEST(RetryEintr, RestartsOnlyCallsInterruptedBySignals) {
  const RetryRow rows[] = {
      {"at once", {{7, 0}}, 7, 0, 1},
      {"zero", {{0, 0}}, 0, 0, 1},
      {"two interruptions, then data", {{-1, EINTR}, {-1, EINTR}, {12, 0}}, 12, 0, 3},
      {"interruption, then another error", {{-1, EINTR}, {-1, EAGAIN}}, -1, EAGAIN, 2},
      {"another error at once", {{-1, EBADF}, {5, 0}}, -1, EBADF, 1},
      {"a negated errno is a result", {{-EINTR, EINTR}, {5, 0}}, -EINTR, EINTR, 1},
  };
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    size_t calls = 0;
    const int result = base::retry_eintr([&] {
      const Try& t = row.tries.at(calls++);
      errno = t.error;
      return t.result;
    });
    const int error = errno;
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(calls, row.calls);
  }
  // The call's own type comes back: a byte count stays a ssize_t.
  static_assert(std::is_same_v<decltype(base::retry_eintr([] { return ssize_t{3}; })), ssize_t>);
}

std::atomic<int> signals_taken{0};
extern "C" void take_signal(int) { signals_taken.fetch_add(1); }

// A read blocked on a pipe is interrupted by a signal whose handler does not restart calls; the
// helper reads again and returns the bytes written after the interruption.
TEST(RetryEintr, ABlockedReadInterruptedBySignalsGoesOnToTheData) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = take_signal;  // no SA_RESTART: the read fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  base::unique_fd r(p[0]), w(p[1]);

  std::atomic<int> reads{0};
  char byte = 0;
  ssize_t got = 0;
  std::thread reader([&] {
    got = base::retry_eintr([&] {
      reads.fetch_add(1);
      return ::read(r.get(), &byte, 1);
    });
  });
  // Signal the reader until it has been interrupted and has read again (at most 10 s).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reads.load() < 2 && std::chrono::steady_clock::now() < limit) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(reads.load(), 2);
  ASSERT_TRUE(base::write_fully(w.get(), "z"));
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'z');
  EXPECT_GE(signals_taken.load(), 1);
}

TEST(Endian, LoadsAndStoresAtAnyAlignment) {
  uint8_t buf[11] = {};
  base::store_le16(buf + 1, 0xBEEF);
  EXPECT_EQ(buf[1], 0xEF);
  EXPECT_EQ(buf[2], 0xBE);
  EXPECT_EQ(base::load_le16(buf + 1), 0xBEEF);
  base::store_le32(buf + 3, 0x12345678u);
  EXPECT_EQ(buf[3], 0x78);
  EXPECT_EQ(buf[6], 0x12);
  EXPECT_EQ(base::load_le32(buf + 3), 0x12345678u);
  base::store_le64(buf + 3, 0x0102030405060708ull);
  EXPECT_EQ(buf[3], 0x08);
  EXPECT_EQ(buf[10], 0x01);
  EXPECT_EQ(base::load_le64(buf + 3), 0x0102030405060708ull);
  EXPECT_EQ(base::load_le32("\xff\xff\xff\xff"), 0xFFFFFFFFu);
  EXPECT_EQ(base::le32_bytes(0x41424344), "DCBA");
  EXPECT_EQ(base::le16_bytes(0x4142), "BA");
  EXPECT_EQ(base::le64_bytes(0x4142), std::string("BA\0\0\0\0\0\0", 8));
}

// Memory that starts on a huge page, zero-filled and writable to its last byte, whatever the
// size asked for; a size that cannot be mapped gives nothing.
TEST(HugePages, ZeroedMemoryFromAHugePageBoundary) {
  for (const size_t bytes :
       {size_t(0), size_t(1), size_t(4097), base::kHugePage, 3 * base::kHugePage + 5}) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<unsigned char*>(base::map_huge(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % base::kHugePage, 0u);
    const size_t last = bytes == 0 ? 0 : bytes - 1;
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[last], 0);
    memory[last] = 0xA5;
    EXPECT_EQ(memory[last], 0xA5);
    base::HugeUnmap{bytes}(memory);
  }
  EXPECT_EQ(base::map_huge(SIZE_MAX), nullptr);
  base::HugeUnmap{}(nullptr);  // nothing to give back
}

}  // namespace
