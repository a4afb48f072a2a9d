// Binder on this host: the parcel's bytes, and transactions between a proxy and a local
// service of this process over the service manager's socket, served by the thread pool.
#include "binder/Binder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/file_io.h"
#include "base/passed_fds.h"
#include "binder/IPCThreadState.h"
#include "binder/IServiceManager.h"
#include "binder/Parcel.h"
#include "binder/ProcessState.h"
#include "htest/bounds.h"
#include "htest/emulation.h"
#include "htest/handset_root.h"
#include "htest/lingering_socket.h"
#include "htest/process.h"

namespace {

using android::Parcel;
using android::sp;
using android::String16;

std::string bytes_of(const Parcel& p) {
  return std::string(reinterpret_cast<const char*>(p.data()), p.dataSize());
}

TEST(Parcel, WordsStringsAndTokensAsBytes) {
  Parcel p;
  p.writeInt32(-2);
  p.writeString16(String16("ab"));
  p.writeNullString16();
  p.writeInterfaceToken(String16("i"));
  const std::string expected = base::le32_bytes(0xfffffffe) + base::le32_bytes(2) +
                               std::string("a\0b\0\0\0\0\0", 8) + base::le32_bytes(0xffffffff) +
                               base::le32_bytes(0) + base::le32_bytes(1) +
                               std::string("i\0\0\0", 4);
  EXPECT_EQ(bytes_of(p), expected);

  EXPECT_EQ(p.readInt32(), -2);
  EXPECT_EQ(p.readString16(), String16("ab"));
  String16 null;
  EXPECT_EQ(p.readString16(&null), android::BAD_VALUE);
  EXPECT_TRUE(p.enforceInterface(String16("i")));
  EXPECT_EQ(p.readInt32(), 0);  // past the end
  int32_t v = 7;
  EXPECT_EQ(p.readInt32(&v), android::NOT_ENOUGH_DATA);
}

struct BadString {
  const char* name;
  std::string bytes;
};

class MalformedString16 : public ::testing::TestWithParam<BadString> {};

TEST_P(MalformedString16, ReadsAsEmptyAndFails) {
  Parcel p;
  const std::string& b = GetParam().bytes;
  p.setData(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  String16 s(String16("x"));
  EXPECT_EQ(p.readString16(&s), android::BAD_VALUE);
  EXPECT_EQ(s, String16());
}

INSTANTIATE_TEST_SUITE_P(
    Strings, MalformedString16,
    ::testing::Values(BadString{"LongerThanData", base::le32_bytes(100) + std::string(8, 'a')},
                      BadString{"NoTerminator", base::le32_bytes(1) + std::string("a\0b\0", 4)},
                      BadString{"Huge", base::le32_bytes(0x7fffffff)},
                      BadString{"CutLength", std::string("\1\0", 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// A binder that keeps the arguments of its last dump.
class DumpRecorder : public android::BBinder {
 public:
  android::status_t dump(int /*fd*/, const std::vector<String16>& args) override {
    args_ = args;
    return android::NO_ERROR;
  }
  std::vector<std::string> args() const {
    std::vector<std::string> texts;
    for (const String16& a : args_) texts.push_back(a.utf8());
    return texts;
  }

 private:
  std::vector<String16> args_;
};

std::string string16_bytes(const std::string& ascii) {
  std::string bytes = base::le32_bytes(static_cast<uint32_t>(ascii.size()));
  for (char c : ascii) bytes += std::string{c, '\0'};
  bytes += std::string(2, '\0');
  while (bytes.size() % 4 != 0) bytes += '\0';
  return bytes;
}

struct DumpCase {
  const char* name;
  std::string after_fd;  // the parcel's bytes after the descriptor index
  std::vector<std::string> args;
};

class DumpArguments : public ::testing::TestWithParam<DumpCase> {};

// The argument count is the sender's: the list ends at the first argument that is not whole.
TEST_P(DumpArguments, EndAtTheFirstMissingArgument) {
  const std::string bytes = base::le32_bytes(0xffffffff) + GetParam().after_fd;
  Parcel data, reply;
  data.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  sp<DumpRecorder> recorder(new DumpRecorder);
  EXPECT_EQ(recorder->transact(android::IBinder::DUMP_TRANSACTION, data, &reply),
            android::NO_ERROR);
  EXPECT_EQ(recorder->args(), GetParam().args);
}

const std::string kHugeCount = base::le32_bytes(0x7fffffff);

INSTANTIATE_TEST_SUITE_P(
    Parcels, DumpArguments,
    ::testing::Values(
        DumpCase{"TwoArguments",
                 base::le32_bytes(2) + string16_bytes("-a") + string16_bytes("b"),
                 {"-a", "b"}},
        DumpCase{"NullArgumentIsEmpty",
                 base::le32_bytes(2) + base::le32_bytes(0xffffffff) + string16_bytes("x"),
                 {"", "x"}},
        DumpCase{"HugeCountOneStrayByte", kHugeCount + "\x01", {}},
        DumpCase{"HugeCountThreeStrayBytes", kHugeCount + "abc", {}},
        DumpCase{"HugeCountAfterTwoArguments",
                 kHugeCount + string16_bytes("a") + string16_bytes("b") + "zz",
                 {"a", "b"}},
        DumpCase{"HugeCountEmptyArguments",
                 kHugeCount + string16_bytes("") + string16_bytes("") + "\x01",
                 {"", ""}},
        DumpCase{"CutArgument",
                 base::le32_bytes(3) + string16_bytes("a") + base::le32_bytes(100) + "abcd",
                 {"a"}},
        DumpCase{"NegativeCount", base::le32_bytes(0xfffffffb) + string16_bytes("a"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A service that reports who called it, writes its dump to the descriptor it is given, on
// code 2 holds the transaction until `expected` of them are in at once, and on code 3 until
// the gate opens or it is let through (10 s at most); code 4 opens the gate, code 5 fills the
// descriptor table but for the number of descriptors its data gives, code 6 empties it again.
class Probe : public android::BBinder {
 public:
  explicit Probe(int expected) : expected_(expected) {}
  const String16& getInterfaceDescriptor() const override { return descriptor_; }
  android::status_t dump(int fd, const std::vector<String16>& args) override {
    std::string text = "dump";
    for (const String16& a : args) {
      text += ' ';
      text += a.utf8();
    }
    return base::write_fully(fd, text) ? android::NO_ERROR : android::UNKNOWN_ERROR;
  }

 protected:
  android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                               uint32_t flags) override {
    if (code == 1) {
      reply->writeInt32(android::IPCThreadState::self()->getCallingPid());
      reply->writeInt32(static_cast<int32_t>(android::IPCThreadState::self()->getCallingUid()));
      return android::NO_ERROR;
    }
    if (code == 2) {
      std::unique_lock lock(mutex_);
      ++inside_;
      cv_.notify_all();
      const bool all =
          cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= expected_; });
      return all ? android::NO_ERROR : android::TIMED_OUT;
    }
    if (code == 4) {
      open_gate();
      return android::NO_ERROR;
    }
    if (code == 5) {
      // Fills the descriptor table but for the number of descriptors the data gives.
      std::lock_guard lock(mutex_);
      for (;;) {
        base::unique_fd filler(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!filler.valid()) break;
        fillers_.push_back(std::move(filler));
      }
      const auto left = static_cast<size_t>(std::max(0, data.readInt32()));
      fillers_.resize(fillers_.size() > left ? fillers_.size() - left : 0);
      return android::NO_ERROR;
    }
    if (code == 6) {
      std::lock_guard lock(mutex_);
      fillers_.clear();
      return android::NO_ERROR;
    }
    if (code == 3) {
      std::unique_lock lock(mutex_);
      ++held_;
      cv_.notify_all();
      const bool opened =
          cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_ || passes_ > 0; });
      if (opened && !open_) --passes_;
      return opened ? android::NO_ERROR : android::TIMED_OUT;
    }
    return BBinder::onTransact(code, data, reply, flags);
  }

 public:
  // Waits until n transactions of code 3 are held (10 s at most).
  bool holds(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Lets one held transaction of code 3 through.
  void let_one_through() {
    std::lock_guard lock(mutex_);
    ++passes_;
    cv_.notify_all();
  }

 private:
  const String16 descriptor_{"test.IProbe"};
  const int expected_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  int held_ = 0;
  int passes_ = 0;
  bool open_ = false;
  std::vector<base::unique_fd> fillers_;
};

class Binder : public htest::HandsetTest {
 protected:
  static constexpr int kConcurrent = 5;
  void SetUp() override {
    ASSERT_EQ(android::defaultServiceManager()->addService(String16("probe"), probe),
              android::NO_ERROR);
    android::ProcessState::self()->startThreadPool();
  }
  sp<Probe> probe{new Probe(kConcurrent)};
};

TEST_F(Binder, PublishesAndAnswersTheBaseTransactions) {
  EXPECT_EQ(
      root.records("service_manager"),
      std::vector<std::string>{"addService probe allowIsolated=0 pid=" + std::to_string(getpid())});
  EXPECT_FALSE(android::defaultServiceManager()->checkService(String16("absent")));
  EXPECT_FALSE(android::defaultServiceManager()->checkService(String16("../probe")));
  sp<android::IBinder> proxy = android::defaultServiceManager()->getService(String16("probe"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->pingBinder(), android::NO_ERROR);
  EXPECT_EQ(proxy->getInterfaceDescriptor(), String16("test.IProbe"));
  Parcel data, reply;
  EXPECT_EQ(proxy->transact(0x99, data, &reply), android::UNKNOWN_TRANSACTION);

  EXPECT_EQ(proxy->transact(1, data, &reply), android::NO_ERROR);
  EXPECT_EQ(reply.readInt32(), getpid());
  EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(getuid()));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  base::unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_EQ(proxy->dump(write_end.get(), {String16("-a"), String16("b")}), android::NO_ERROR);
  write_end.reset();
  char text[32] = {};
  EXPECT_EQ(read(read_end.get(), text, sizeof text), 9);
  EXPECT_STREQ(text, "dump -a b");
}

TEST_F(Binder, PoolGrowsWhileEveryThreadIsBusy) {
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kConcurrent; ++i) {
    callers.emplace_back([&] {
      sp<android::IBinder> proxy =
          android::defaultServiceManager()->checkService(String16("probe"));
      Parcel data, reply;
      if (proxy && proxy->transact(2, data, &reply) == android::NO_ERROR) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, kConcurrent);
}

TEST_F(Binder, OneWayTransactionsGetNoReply) {
  sp<android::IBinder> proxy = android::defaultServiceManager()->checkService(String16("probe"));
  ASSERT_TRUE(proxy);
  Parcel data, reply;
  EXPECT_EQ(proxy->transact(0x99, data, &reply, android::IBinder::FLAG_ONEWAY), android::NO_ERROR);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(proxy->pingBinder(), android::NO_ERROR);  // the next reply is the ping's own
}

// A client on a raw socket: one ping, its reply's status (INT32_MIN when none came within 5 s).
int32_t raw_ping(int fd) {
  const std::string packet =
      base::le32_bytes(android::IBinder::PING_TRANSACTION) + base::le32_bytes(0);
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
    return INT32_MIN;
  }
  pollfd p{fd, POLLIN, 0};
  uint8_t reply[64];
  if (poll(&p, 1, 5000) != 1 || recv(fd, reply, sizeof reply, 0) < 4) return INT32_MIN;
  return static_cast<int32_t>(base::load_le32(reply));
}

TEST_F(Binder, ConnectionsThatSendNothingAreClosedAfterTheIdleLimit) {
  const std::string path = root.path("/dev/binder/probe");
  const base::unique_fd silent = htest::connect_silently(path);
  base::unique_fd once = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(once.get(), path));
  EXPECT_EQ(raw_ping(once.get()), android::NO_ERROR);
  // 10 s without a packet, and the next look a second later at most.
  EXPECT_TRUE(htest::closed_within(silent.get(), 15000));
  EXPECT_TRUE(htest::closed_within(once.get(), 5000));
}

// Callers that ping back to back, one per pool thread and more, beside clients that go quiet
// after a ping, one that sends nothing and one that floods pings without taking the replies
// (its thread is held in the send): every caller is answered, one that comes last too, and the
// pool rests afterwards.
TEST_F(Binder, CallersAtOnceAreAllServedBesideQuietAndFloodingClients) {
  const std::string path = root.path("/dev/binder/probe");
  const base::unique_fd silent = htest::connect_silently(path);
  std::vector<base::unique_fd> quiet;
  for (int i = 0; i < 20; ++i) {
    quiet.push_back(htest::seqpacket_socket());
    ASSERT_TRUE(htest::connect_to(quiet.back().get(), path));
    ASSERT_EQ(raw_ping(quiet.back().get()), android::NO_ERROR) << i;
  }
  const base::unique_fd flood = htest::connect_silently(path);
  const std::string ping =
      base::le32_bytes(android::IBinder::PING_TRANSACTION) + base::le32_bytes(0);
  for (int i = 0; i < 100000; ++i) {
    if (send(flood.get(), ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }

  constexpr int kCallers = 20;  // more than the pool's 16 threads
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::atomic<int>> answered(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      base::unique_fd fd = htest::seqpacket_socket();
      if (!htest::connect_to(fd.get(), path)) {
        ++failures;
        return;
      }
      while (!stop) {
        if (raw_ping(fd.get()) != android::NO_ERROR) {
          ++failures;
          return;
        }
        ++answered[i];
      }
    });
  }
  // Every caller has had answers (10 s at most).
  for (int waited = 0; waited < 1000; ++waited) {
    bool all = true;
    for (const auto& n : answered) all = all && n >= 20;
    if (all || failures > 0) break;
    usleep(10 * 1000);
  }
  base::unique_fd last = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(last.get(), path));
  EXPECT_EQ(raw_ping(last.get()), android::NO_ERROR);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < kCallers; ++i) EXPECT_GE(answered[i], 20) << "caller " << i;
  EXPECT_TRUE(htest::waits_without_spinning([] { usleep(300 * 1000); }));
}

// A packet that carries `count` duplicates of fd as SCM_RIGHTS; false when it was not sent.
bool send_with_descriptors(int socket, const std::string& bytes, int fd, size_t count) {
  std::vector<base::unique_fd> copies;
  std::vector<int> raw;
  for (size_t i = 0; i < count; ++i) {
    copies.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    raw.push_back(copies.back().get());
  }
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(raw.size() * sizeof(int)), 0);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(raw.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), raw.data(), raw.size() * sizeof(int));
  return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct DescriptorCase {
  const char* name;
  std::string bytes;
  size_t descriptors;
  int32_t status;  // the reply's, or INT32_MIN when the connection is closed without one
};

class ReceivedDescriptors : public htest::HandsetTest,
                            public ::testing::WithParamInterface<DescriptorCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(android::defaultServiceManager()->addService(String16("probe"), new Probe(1)),
              android::NO_ERROR);
    android::ProcessState::self()->startThreadPool();
  }
};

// Every descriptor the service receives is closed on every path that does not hand it on: the
// write end of a pipe sent many times over, and the read end then sees every copy closed.
TEST_P(ReceivedDescriptors, AreClosedWhenNotHandedOn) {
  const DescriptorCase& c = GetParam();
  // The emulator takes a message's descriptors for the program: those beyond the program's room
  // it neither reports as cut nor closes.
  const std::string why = htest::emulator_lacks("a message's descriptors beyond its room");
  if (c.descriptors > 64 && !why.empty()) GTEST_SKIP() << why;
  const std::string path = root.path("/dev/binder/probe");
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  base::unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  for (int round = 0; round < 20; ++round) {
    base::unique_fd client = htest::seqpacket_socket();
    ASSERT_TRUE(htest::connect_to(client.get(), path));
    ASSERT_TRUE(send_with_descriptors(client.get(), c.bytes, write_end.get(), c.descriptors));
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << round;
    uint8_t reply[64];
    const ssize_t got = recv(client.get(), reply, sizeof reply, 0);
    if (c.status == INT32_MIN) {
      EXPECT_EQ(got, 0) << round;
    } else {
      ASSERT_GE(got, 4) << round;
      EXPECT_EQ(static_cast<int32_t>(base::load_le32(reply)), c.status) << round;
    }
  }
  write_end.reset();
  pollfd p{read_end.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "a received descriptor is still open";

  base::unique_fd caller = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(caller.get(), path));
  EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR);
}

const std::string kPing =
    base::le32_bytes(android::IBinder::PING_TRANSACTION) + base::le32_bytes(0);

// Each kind of packet, with `descriptors` beside it (more than a packet may carry where that is
// the kind).
std::vector<DescriptorCase> packet_kinds(size_t descriptors) {
  return {DescriptorCase{"EmptyPacket", "", descriptors, INT32_MIN},
          DescriptorCase{"ShorterThanTheHeader", "abc", descriptors, android::BAD_VALUE},
          DescriptorCase{"MoreThanTheLimit", kPing, 100, android::BAD_VALUE},
          DescriptorCase{"HandedToTheService", kPing, descriptors, android::NO_ERROR}};
}

std::string case_name(const ::testing::TestParamInfo<DescriptorCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Packets, ReceivedDescriptors, ::testing::ValuesIn(packet_kinds(64)),
                         case_name);

// The most connections the process's services hold.
constexpr size_t kMaxConnections = 64;

TEST_F(Binder, ConnectionsAreBoundedTheIdlestMakesRoom) {
  const std::string path = root.path("/dev/binder/probe");
  std::vector<base::unique_fd> silent;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    silent.push_back(htest::seqpacket_socket());
    ASSERT_TRUE(htest::connect_to(silent.back().get(), path)) << i;
  }
  base::unique_fd caller = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(caller.get(), path));
  EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR);
  EXPECT_TRUE(htest::closed_within(silent.front().get(), 5000));
  EXPECT_FALSE(htest::closed_within(silent.back().get(), 0));
}

// Sends a transaction without waiting for its reply.
void send_transaction(int fd, uint32_t code) {
  const std::string packet = base::le32_bytes(code) + base::le32_bytes(0);
  ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(packet.size()));
}

// The status of the reply that comes within ms, INT32_MIN when none does.
int32_t reply_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  uint8_t reply[64];
  if (poll(&p, 1, ms) != 1 || recv(fd, reply, sizeof reply, MSG_DONTWAIT) < 4) return INT32_MIN;
  return static_cast<int32_t>(base::load_le32(reply));
}

// True when the service has closed the connection.
bool closed_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// How many of the connections the service has closed.
size_t closed_count(const std::vector<base::unique_fd>& fds) {
  return static_cast<size_t>(
      std::count_if(fds.begin(), fds.end(), [](const auto& fd) { return closed_now(fd.get()); }));
}

// Clients that flood pings and never take the replies hold no pool thread: a reply their queue
// does not take waits beside the connection, which is not read meanwhile and is closed after
// 5 s. Another client of the same user is answered at once.
TEST_F(Binder, NeverReadingClientsHoldNoPoolThread) {
  const std::string path = root.path("/dev/binder/probe");
  std::vector<base::unique_fd> flood;
  for (int i = 0; i < 16; ++i) {
    flood.push_back(htest::seqpacket_socket(true));
    ASSERT_TRUE(htest::connect_to(flood.back().get(), path));
  }
  const std::string ping =
      base::le32_bytes(android::IBinder::PING_TRANSACTION) + base::le32_bytes(0);
  for (int round = 0; round < 20; ++round) {
    for (const base::unique_fd& fd : flood) {
      while (send(fd.get(), ping.data(), ping.size(), MSG_NOSIGNAL) > 0) {
      }
    }
    usleep(10 * 1000);
  }
  base::unique_fd caller = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(caller.get(), path));
  send_transaction(caller.get(), android::IBinder::PING_TRANSACTION);
  EXPECT_EQ(reply_within(caller.get(), 2000), android::NO_ERROR);
  EXPECT_TRUE(htest::eventually([&] { return closed_count(flood) == flood.size(); },
                                std::chrono::seconds(8)));
  EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR);
}

// A client that sends many transactions before it reads gets every reply in order: those its
// queue does not take wait until it reads.
TEST_F(Binder, AClientThatReadsLateGetsEveryReply) {
  base::unique_fd client = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(client.get(), root.path("/dev/binder/probe")));
  const timeval limit{5, 0};  // a send that finds the service not reading ends
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  // More replies than the queues hold: the service waits for the client's reads.
  constexpr int kCalls = 3000;
  std::thread sender([&] {
    for (int i = 0; i < kCalls; ++i) send_transaction(client.get(), i % 2 == 0 ? 1 : 0x99);
  });
  usleep(300 * 1000);
  for (int i = 0; i < kCalls; ++i) {
    const int32_t status = reply_within(client.get(), 5000);
    EXPECT_EQ(status, i % 2 == 0 ? android::NO_ERROR : android::UNKNOWN_TRANSACTION) << i;
    if (status == INT32_MIN) break;
  }
  sender.join();
}

// A connection whose request has arrived is never the one closed to make room: R, the idlest,
// has its ping waiting behind eight held transactions of its user while more connections than
// the user may hold come; it is served once they are done.
TEST_F(Binder, ARequestThatHasArrivedIsServedNotClosedToMakeRoom) {
  const std::string path = root.path("/dev/binder/probe");
  base::unique_fd r = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(r.get(), path));
  std::vector<base::unique_fd> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(htest::seqpacket_socket());
    ASSERT_TRUE(htest::connect_to(held.back().get(), path));
    send_transaction(held.back().get(), 3);
  }
  ASSERT_TRUE(probe->holds(8));
  send_transaction(r.get(), android::IBinder::PING_TRANSACTION);
  std::vector<base::unique_fd> more;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    more.push_back(htest::seqpacket_socket());
    ASSERT_TRUE(htest::connect_to(more.back().get(), path)) << i;
  }
  // The user may hold 48: the 25 idlest of the others made room, one each.
  const size_t over = 1 + held.size() + more.size() - 48;
  EXPECT_TRUE(htest::eventually([&] { return closed_now(more[over - 1].get()); }));
  EXPECT_FALSE(closed_now(more[over].get()));
  EXPECT_FALSE(closed_now(r.get()));
  probe->open_gate();
  for (const auto& h : held) EXPECT_EQ(reply_within(h.get(), 5000), android::NO_ERROR);
  EXPECT_EQ(reply_within(r.get(), 5000), android::NO_ERROR);
}

// Eight connections of this user each hold a transaction of code 3 with more queued behind it.
// One is let through at a time: the turn it gives up goes to the user's connection that has
// waited longest, not to the next transaction queued on the same connection.
class BinderTurns : public Binder {
 protected:
  void SetUp() override {
    Binder::SetUp();
    path = root.path("/dev/binder/probe");
    for (int i = 0; i < 8; ++i) {
      held.push_back(htest::seqpacket_socket());
      ASSERT_TRUE(htest::connect_to(held.back().get(), path));
      for (int n = 0; n < kQueued; ++n) send_transaction(held.back().get(), 3);
    }
    ASSERT_TRUE(probe->holds(8));
  }
  void TearDown() override {
    probe->open_gate();
    for (const base::unique_fd& fd : held) {
      for (int n = 0; n < kQueued; ++n) EXPECT_EQ(reply_within(fd.get(), 5000), android::NO_ERROR);
    }
    Binder::TearDown();
  }

  // A connection whose ping waits for the user's turn.
  base::unique_fd waiting_ping() const {
    base::unique_fd fd = htest::seqpacket_socket();
    EXPECT_TRUE(htest::connect_to(fd.get(), path));
    send_transaction(fd.get(), android::IBinder::PING_TRANSACTION);
    usleep(50 * 1000);  // the ping has come and waits
    return fd;
  }

  static constexpr int kQueued = 12;
  std::string path;
  std::vector<base::unique_fd> held;
};

TEST_F(BinderTurns, ADoneConnectionHandsItsTurnToTheLongestWaiting) {
  for (int round = 0; round < 10; ++round) {
    const base::unique_fd waiting = waiting_ping();
    probe->let_one_through();
    ASSERT_EQ(reply_within(waiting.get(), 5000), android::NO_ERROR) << round;
  }
}

// A connection given the turn that has hung up meanwhile hands it on at once.
TEST_F(BinderTurns, AHangUpLetsWaitingRequestsThrough) {
  for (int round = 0; round < 5; ++round) {
    base::unique_fd gone = htest::seqpacket_socket();
    ASSERT_TRUE(htest::connect_to(gone.get(), path));
    usleep(50 * 1000);  // taken: the oldest connection of the user that waits
    gone.reset();
    const base::unique_fd waiting = waiting_ping();
    probe->let_one_through();
    ASSERT_EQ(reply_within(waiting.get(), 5000), android::NO_ERROR) << round;
  }
}

// Connections shared out by user: the tests play users other than their own from child
// processes (the kernel keeps the credentials of the process that connects), so they need
// root.
class BinderUsers : public Binder {
 protected:
  static constexpr uid_t kFlooder = 61001;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: connections of other users";
    Binder::SetUp();
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);  // the other user reaches the socket
    path = root.path("/dev/binder/probe");
  }

  // count connections made as the user by a child process; none when it could not make them.
  std::vector<base::unique_fd> connect_as(uid_t uid, size_t count) const {
    std::vector<base::unique_fd> fds;
    for (size_t i = 0; i < count; ++i) fds.push_back(htest::seqpacket_socket());
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      if (setresuid(uid, uid, uid) != 0) _exit(2);
      for (const base::unique_fd& fd : fds) {
        if (!htest::connect_to(fd.get(), path)) _exit(1);
      }
      _exit(0);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fds.clear();
    }
    return fds;
  }

  std::string path;
};

// A user that holds connections, silent or pinging, never makes the service close another
// user's: it makes room among its own, three quarters of the bound at most.
TEST_F(BinderUsers, HoldingUserNeverClosesAnotherUsersConnection) {
  base::unique_fd kept = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(kept.get(), path));
  EXPECT_EQ(raw_ping(kept.get()), android::NO_ERROR);
  const std::vector<base::unique_fd> flood = connect_as(kFlooder, 80);
  ASSERT_EQ(flood.size(), 80u);
  for (size_t i = 70; i < flood.size(); ++i) EXPECT_EQ(raw_ping(flood[i].get()), android::NO_ERROR);
  EXPECT_TRUE(htest::eventually([&] { return closed_count(flood) == 80 - 48; }));
  EXPECT_FALSE(closed_now(kept.get()));
  EXPECT_EQ(raw_ping(kept.get()), android::NO_ERROR);
  base::unique_fd late = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(late.get(), path));
  EXPECT_EQ(raw_ping(late.get()), android::NO_ERROR);
  EXPECT_EQ(closed_count(flood), 80u - 48);
}

// A user that floods pings on many connections and never takes the replies holds at most
// eight pool threads (each waits up to 5 s on a full socket): another user is served at once.
TEST_F(BinderUsers, NeverReadingUserLeavesThreadsForOthers) {
  const std::vector<base::unique_fd> flood = connect_as(kFlooder, 24);
  ASSERT_EQ(flood.size(), 24u);
  const std::string ping =
      base::le32_bytes(android::IBinder::PING_TRANSACTION) + base::le32_bytes(0);
  for (const base::unique_fd& fd : flood) {
    // Room for more requests than the service has for its replies: it waits on each socket.
    const int room = 4 << 20;
    ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room), 0);
    for (int i = 0; i < 100000; ++i) {
      if (send(fd.get(), ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    }
  }
  usleep(200 * 1000);  // the pool takes the floods up
  base::unique_fd caller = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(caller.get(), path));
  send_transaction(caller.get(), android::IBinder::PING_TRANSACTION);
  EXPECT_EQ(reply_within(caller.get(), 2000), android::NO_ERROR);
}

// A user below its share whose connections all have requests waiting (it floods them and takes
// no reply) never takes room from a user holding fewer: its new connection is closed instead.
TEST_F(BinderUsers, FullServiceNeverClosesTheConnectionOfAUserHoldingFewer) {
  std::vector<base::unique_fd> kept;
  for (int i = 0; i < 17; ++i) {
    kept.push_back(htest::seqpacket_socket());
    ASSERT_TRUE(htest::connect_to(kept.back().get(), path));
  }
  const std::vector<base::unique_fd> flood = connect_as(kFlooder, 47);  // 64 held in all
  ASSERT_EQ(flood.size(), 47u);
  const std::string ping =
      base::le32_bytes(android::IBinder::PING_TRANSACTION) + base::le32_bytes(0);
  for (const base::unique_fd& fd : flood) {
    const int room = 4 << 20;
    ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room), 0);
    for (int i = 0; i < 100000; ++i) {
      if (send(fd.get(), ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    }
  }
  usleep(200 * 1000);  // the pool takes the floods up
  const std::vector<base::unique_fd> more = connect_as(kFlooder, 1);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_TRUE(htest::eventually([&] { return closed_now(more.front().get()); }));
  EXPECT_EQ(closed_count(kept), 0u);
  for (const base::unique_fd& fd : kept) EXPECT_EQ(raw_ping(fd.get()), android::NO_ERROR);
}

// A user that connects as fast as it can, holding what it gets, never closes the connection of
// another user's client that waits a little between its connect and its ping.
TEST_F(BinderUsers, ChurningUserNeverClosesAnotherUsersNewConnection) {
  std::vector<int> slots(400, -1);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    if (setresuid(kFlooder, kFlooder, kFlooder) != 0) _exit(2);
    const time_t end = time(nullptr) + 3;
    for (size_t n = 0; time(nullptr) < end; n = (n + 1) % slots.size()) {
      if (slots[n] >= 0) close(slots[n]);
      slots[n] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      htest::connect_to(slots[n], path);
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  usleep(300 * 1000);
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    base::unique_fd client = htest::seqpacket_socket();
    if (!htest::connect_to(client.get(), path)) {
      ++failures;
      continue;
    }
    usleep(10 * 1000);
    if (raw_ping(client.get()) != android::NO_ERROR) ++failures;
  }
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(failures, 0);
}

// Longer than any wait of these tests: a close that waits on it shows as a time-out.
constexpr std::chrono::seconds kLinger{30};

// Sends the packet on fd with `copies` copies of a new lingering socket, which the test gives up
// at once (the service holds the last copies); the socket's far end is kept in `lingering`.
bool send_lingering(int fd, const std::string& bytes, size_t copies,
                    std::vector<htest::LingeringSocket>* lingering) {
  lingering->push_back(htest::make_lingering_socket(kLinger));
  std::vector<base::unique_fd> dups;
  std::vector<int> raw;
  for (size_t i = 0; i < copies; ++i) {
    dups.emplace_back(fcntl(lingering->back().socket.get(), F_DUPFD_CLOEXEC, 0));
    raw.push_back(dups.back().get());
  }
  lingering->back().socket.reset();
  return htest::send_with_fds(fd, bytes.data(), bytes.size(), raw.data(), raw.size());
}

class PassedLingeringSockets : public BinderUsers,
                               public ::testing::WithParamInterface<DescriptorCase> {};

// Two users each send eight packets that carry a lingering socket, as many as the pool has
// threads: a third user is served all the same, and every socket is reset rather than left to
// linger.
TEST_P(PassedLingeringSockets, StallNoPoolThread) {
  const DescriptorCase& c = GetParam();
  const std::string why = htest::emulator_lacks("a message's descriptors beyond its room");
  if (c.descriptors > 64 && !why.empty()) GTEST_SKIP() << why;
  std::vector<base::unique_fd> senders = connect_as(kFlooder, 8);
  std::vector<base::unique_fd> second = connect_as(kFlooder + 1, 8);
  ASSERT_EQ(senders.size(), 8u);
  ASSERT_EQ(second.size(), 8u);
  for (base::unique_fd& fd : second) senders.push_back(std::move(fd));
  std::vector<htest::LingeringSocket> lingering;
  for (const base::unique_fd& fd : senders) {
    ASSERT_TRUE(send_lingering(fd.get(), c.bytes, c.descriptors, &lingering));
  }
  for (const base::unique_fd& fd : senders) {
    if (c.status == INT32_MIN) {
      EXPECT_TRUE(htest::closed_within(fd.get(), 5000));
    } else {
      EXPECT_EQ(reply_within(fd.get(), 5000), c.status);
    }
  }
  for (int i = 0; i < 12; ++i) {
    base::unique_fd caller = htest::seqpacket_socket();
    ASSERT_TRUE(htest::connect_to(caller.get(), path));
    EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR) << i;
  }
  for (const htest::LingeringSocket& l : lingering) {
    EXPECT_TRUE(htest::peer_closed(l, std::chrono::seconds(5)));
  }
}

INSTANTIATE_TEST_SUITE_P(Packets, PassedLingeringSockets, ::testing::ValuesIn(packet_kinds(1)),
                         case_name);

// A connection whose client has gone with a lingering socket still waiting in it (its user had
// eight transactions in service) is the one closed to make room when the service is full: the
// listener goes on taking connections, and another user is served. (The closes happen after
// the children that connected as the user have gone, which held copies of the service's
// sockets.)
TEST_F(BinderUsers, ConnectionClosedToMakeRoomStallsNoOne) {
  const std::vector<base::unique_fd> held = connect_as(kFlooder, 8);
  ASSERT_EQ(held.size(), 8u);
  for (const base::unique_fd& fd : held) send_transaction(fd.get(), 3);
  ASSERT_TRUE(probe->holds(8));
  // Requests waiting for their user's turn: none of these connections makes room.
  const std::vector<base::unique_fd> waiting = connect_as(kFlooder, 39);
  ASSERT_EQ(waiting.size(), 39u);
  for (const base::unique_fd& fd : waiting) {
    send_transaction(fd.get(), android::IBinder::PING_TRANSACTION);
  }
  std::vector<base::unique_fd> gone = connect_as(kFlooder, 1);
  ASSERT_EQ(gone.size(), 1u);
  std::vector<htest::LingeringSocket> lingering;
  ASSERT_TRUE(send_lingering(gone.front().get(), kPing, 1, &lingering));
  usleep(100 * 1000);  // the ping waits for its user's turn
  gone.clear();
  // 48 connections of that user and 16 of this one fill the service: the 17th closes the one
  // that has gone.
  std::vector<base::unique_fd> own;
  for (int i = 0; i < 17; ++i) {
    own.push_back(htest::seqpacket_socket());
    ASSERT_TRUE(htest::connect_to(own.back().get(), path));
    EXPECT_EQ(raw_ping(own.back().get()), android::NO_ERROR) << i;
  }
  base::unique_fd caller = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(caller.get(), path));
  EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR);
  EXPECT_EQ(closed_count(waiting), 0u);
  probe->open_gate();
  for (const base::unique_fd& fd : held) EXPECT_EQ(reply_within(fd.get(), 5000), android::NO_ERROR);
  for (const base::unique_fd& fd : waiting) {
    EXPECT_EQ(reply_within(fd.get(), 5000), android::NO_ERROR);
  }
}

TEST_F(Binder, OutOfDescriptorsTheIdlestConnectionMakesRoom) {
  const std::string path = root.path("/dev/binder/probe");
  base::unique_fd early = htest::seqpacket_socket();
  ASSERT_TRUE(htest::connect_to(early.get(), path));
  EXPECT_EQ(raw_ping(early.get()), android::NO_ERROR);
  base::unique_fd late = htest::seqpacket_socket();
  const htest::DescriptorLimit limit(0);
  ASSERT_TRUE(htest::connect_to(late.get(), path));
  EXPECT_EQ(raw_ping(late.get()), android::NO_ERROR);
  EXPECT_TRUE(htest::closed_within(early.get(), 0));
}

TEST_F(Binder, OutOfDescriptorsTheListenerWaitsWithoutSpinning) {
  base::unique_fd waiting = htest::seqpacket_socket();
  {
    const htest::DescriptorLimit limit(0);
    ASSERT_TRUE(htest::connect_to(waiting.get(), root.path("/dev/binder/probe")));
    EXPECT_TRUE(htest::waits_without_spinning([] { usleep(1500 * 1000); }));
  }
  // Taken at the next look, a second later at the most.
  EXPECT_EQ(raw_ping(waiting.get()), android::NO_ERROR);
}

// A service of another process whose descriptor table is nearly full never lets the kernel close
// a passed descriptor in a pool thread: seven transactions of code 3 hold 64 descriptors each,
// 40 connections are idle, and a packet then carries 253 descriptors, a lingering socket last,
// at a descriptor limit of 640. That packet waits until there is room for all it carries, and
// is then refused; the socket is reset rather than left to linger. Meanwhile another caller's
// ping (it carries no descriptors) is answered at once.
class NearlyFullTable : public htest::HandsetTest {
 protected:
  static constexpr rlim_t kLimit = 640;
  void SetUp() override {
    const std::string why = htest::emulator_lacks("a message's descriptors beyond its room");
    if (!why.empty()) GTEST_SKIP() << why;
    path = root.path("/dev/binder/probe");
    // The service's process: forked while this one has no other thread.
    service = fork();
    if (service == 0) {
      alarm(60);
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = kLimit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
      if (android::defaultServiceManager()->addService(String16("probe"), new Probe(1)) !=
          android::NO_ERROR) {
        _exit(3);
      }
      android::IPCThreadState::self()->joinThreadPool();
      _exit(4);
    }
    ASSERT_GT(service, 0);
    ASSERT_TRUE(htest::eventually([&] {
      base::unique_fd probe = htest::seqpacket_socket();
      return htest::connect_to(probe.get(), path);
    }));
  }
  void TearDown() override {
    if (service <= 0) return;
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
  }

  // A new connection to the service.
  base::unique_fd connection() const {
    base::unique_fd fd = htest::seqpacket_socket();
    EXPECT_TRUE(htest::connect_to(fd.get(), path));
    return fd;
  }

  // Sends the packet with 252 copies of a file and the last copy of a new lingering socket.
  static void send_with_lingering(int fd, const std::string& packet,
                                  htest::LingeringSocket* lingering) {
    const base::unique_fd null_file(open("/dev/null", O_RDONLY | O_CLOEXEC));
    *lingering = htest::make_lingering_socket(kLinger);
    std::vector<base::unique_fd> copies;
    std::vector<int> passed;
    for (size_t i = 0; i < base::kMaxPassedPerMessage - 1; ++i) {
      copies.emplace_back(fcntl(null_file.get(), F_DUPFD_CLOEXEC, 0));
      passed.push_back(copies.back().get());
    }
    passed.push_back(lingering->socket.get());
    ASSERT_TRUE(
        htest::send_with_fds(fd, packet.data(), packet.size(), passed.data(), passed.size()));
    lingering->socket.reset();
  }

  // The CPU time the service's process has spent, in clock ticks.
  long cpu_ticks() const {
    std::ifstream file("/proc/" + std::to_string(service) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  std::string path;
  pid_t service = -1;
};

TEST_F(NearlyFullTable, APassedDescriptorWaitsForRoomAndStallsNoOne) {
  std::vector<base::unique_fd> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connection());
  const base::unique_fd null_file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_file.valid());
  std::vector<base::unique_fd> holders;
  const std::string hold = base::le32_bytes(3) + base::le32_bytes(0);
  for (int i = 0; i < 7; ++i) {
    holders.push_back(connection());
    ASSERT_TRUE(send_with_descriptors(holders.back().get(), hold, null_file.get(), 64));
  }
  usleep(300 * 1000);  // the pool takes the holders up

  const base::unique_fd sender = connection();
  htest::LingeringSocket lingering;
  send_with_lingering(sender.get(), kPing, &lingering);
  usleep(200 * 1000);  // the packet has come

  const base::unique_fd caller = connection();
  send_transaction(caller.get(), android::IBinder::PING_TRANSACTION);
  EXPECT_EQ(reply_within(caller.get(), 2000), android::NO_ERROR);

  const base::unique_fd opener = connection();
  send_transaction(opener.get(), 4);
  EXPECT_EQ(reply_within(opener.get(), 2000), android::NO_ERROR);
  for (const base::unique_fd& fd : holders) {
    EXPECT_EQ(reply_within(fd.get(), 5000), android::NO_ERROR);
  }
  EXPECT_EQ(reply_within(sender.get(), 5000), android::BAD_VALUE);
  EXPECT_TRUE(htest::peer_closed(lingering, std::chrono::seconds(5)));
  EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR);
}

// When the table lacks room all the same (the service itself has filled it), a packet that
// carries descriptors is left queued: its connection is not looked at again until the next
// sweep, so nothing spins, and other callers are served; once there is room it is taken whole.
TEST_F(NearlyFullTable, APacketWithoutRoomInTheTableWaitsWithoutSpinning) {
  const base::unique_fd filler = connection();
  const std::string fill = base::le32_bytes(5) + base::le32_bytes(0) + base::le32_bytes(16);
  ASSERT_EQ(send(filler.get(), fill.data(), fill.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(fill.size()));
  ASSERT_EQ(reply_within(filler.get(), 5000), android::NO_ERROR);

  const base::unique_fd sender = connection();
  htest::LingeringSocket lingering;
  send_with_lingering(sender.get(), kPing, &lingering);
  const long before = cpu_ticks();
  usleep(1500 * 1000);
  // Less than a fifth of the time on the CPU (clock ticks are 10 ms).
  EXPECT_LT(cpu_ticks() - before, 30);
  EXPECT_EQ(reply_within(sender.get(), 0), INT32_MIN);

  const base::unique_fd caller = connection();
  EXPECT_EQ(raw_ping(caller.get()), android::NO_ERROR);
  send_transaction(filler.get(), 6);
  EXPECT_EQ(reply_within(filler.get(), 2000), android::NO_ERROR);
  EXPECT_EQ(reply_within(sender.get(), 3000), android::BAD_VALUE);
  EXPECT_TRUE(htest::peer_closed(lingering, std::chrono::seconds(5)));
}

}  // namespace
