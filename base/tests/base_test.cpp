#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "base/endian.h"
#include "base/file_io.h"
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

}  // namespace
