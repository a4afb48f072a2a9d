// Round trips of transaction 1 to the service over its socket, published in this process and
// served by the binder pool (the caller is not the media user, so nothing is changed), one
// caller at a time. The anchor is the same exchange on a raw sequenced-packet socket pair: a
// server thread waiting in epoll, taking the packet with the sender's credentials and sending a
// reply of the same size. The two alternate over kRounds rounds; a round's ratio is
// transaction / anchor, and the goal (<= 1.3) holds for the median ratio. Context switches
// per round trip (the whole process's) show how many threads each one wakes.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ThreadPriorityService.h"
#include "base/endian.h"
#include "base/unique_fd.h"
#include "binder/IServiceManager.h"
#include "binder/Parcel.h"
#include "binder/ProcessState.h"
#include "htest/files.h"
#include "htest/spread.h"

namespace {

constexpr int kRounds = 11;
constexpr double kGoal = 1.3;

struct Timing {
  double seconds = 0;   // per round trip
  double cpu = 0;       // CPU time of the process per round trip
  double switches = 0;  // context switches of the process per round trip
};

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

Timing time_round_trips(const std::function<void()>& round_trip) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 100; ++i) round_trip();
  const long switches = context_switches();
  const double cpu = cpu_seconds();
  long calls = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(100)) {
    for (int i = 0; i < 50; ++i) round_trip();
    calls += 50;
    now = clock::now();
  }
  const auto n = static_cast<double>(calls);
  return {std::chrono::duration<double>(now - start).count() / n, (cpu_seconds() - cpu) / n,
          static_cast<double>(context_switches() - switches) / n};
}

// The raw exchange: a socket pair, the server end passing credentials and watched by epoll.
class RawPair {
 public:
  RawPair(size_t reply_size) : reply_(reply_size, 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_.reset(fds[0]);
    server_.reset(fds[1]);
    const int on = 1;
    setsockopt(server_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, server_.get(), &ev);
    server_thread_ = std::thread([this] { serve(); });
  }
  ~RawPair() {
    client_.reset();  // the server sees the hang-up and ends
    server_thread_.join();
  }

  void round_trip(const std::vector<uint8_t>& request) {
    uint8_t reply[256];
    if (send(client_.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
        recv(client_.get(), reply, sizeof reply, 0) <= 0) {
      std::abort();
    }
  }

 private:
  void serve() {
    std::vector<uint8_t> packet(4096);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
      epoll_event ev{};
      if (epoll_wait(epoll_.get(), &ev, 1, -1) != 1) continue;
      iovec iov{packet.data(), packet.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (recvmsg(server_.get(), &msg, MSG_CMSG_CLOEXEC) <= 0) return;
      const cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) std::abort();
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      if (send(server_.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::vector<uint8_t> reply_;
  base::unique_fd client_, server_, epoll_;
  std::thread server_thread_;
};

}  // namespace

int main() {
  htest::TempDir root;
  setenv("HANDSET_ROOT", root.path().c_str(), 1);
  android::defaultServiceManager()->addService(android::String16("scheduling_policy"),
                                               new schedpolicyd::ThreadPriorityService(), true);
  android::ProcessState::self()->startThreadPool();
  android::sp<android::IBinder> service =
      android::defaultServiceManager()->getService(android::String16("scheduling_policy"));
  if (!service) {
    std::fprintf(stderr, "service not reachable\n");
    return 1;
  }
  android::Parcel data;
  data.writeInterfaceToken(schedpolicyd::ISchedulingPolicyService::descriptor());
  data.writeInt32(getpid());
  data.writeInt32(getpid());
  data.writeInt32(2);
  const auto transaction = [&] {
    android::Parcel reply;
    if (service->transact(1, data, &reply) != android::NO_ERROR) std::abort();
  };
  // The anchor's packets have the transaction's sizes: header and parcel; a status word back.
  std::vector<uint8_t> request(8 + data.dataSize());
  base::store_le32(request.data(), 1);
  std::memcpy(request.data() + 8, data.data(), data.dataSize());
  RawPair raw(4);
  const auto anchor = [&] { raw.round_trip(request); };

  std::printf("before: %s\n", htest::load_average().c_str());
  const auto [anchor_rounds, transaction_rounds] =
      htest::alternate(kRounds, [&] { return time_round_trips(anchor); },
                       [&] { return time_round_trips(transaction); });
  std::vector<double> anchors, transactions, ratios, anchor_cpu, cpu, anchor_switches, switches;
  for (int round = 0; round < kRounds; ++round) {
    const Timing& a = anchor_rounds[round];
    const Timing& t = transaction_rounds[round];
    anchors.push_back(a.seconds);
    transactions.push_back(t.seconds);
    ratios.push_back(t.seconds / a.seconds);
    anchor_cpu.push_back(a.cpu);
    cpu.push_back(t.cpu);
    anchor_switches.push_back(a.switches);
    switches.push_back(t.switches);
  }
  const htest::Spread r = htest::spread(ratios);
  const bool met = r.median <= kGoal;
  std::printf("round trip, one caller: anchor %.2f us  transaction %.2f us  ratio %.2f "
              "(min %.2f, max %.2f)  goal <= %.1f  %s\n",
              htest::spread(anchors).median * 1e6, htest::spread(transactions).median * 1e6,
              r.median, r.min, r.max, kGoal, met ? "met" : "MISSED");
  std::printf("per round trip: CPU anchor %.2f us, transaction %.2f us; context switches "
              "anchor %.2f, transaction %.2f\n",
              htest::spread(anchor_cpu).median * 1e6, htest::spread(cpu).median * 1e6,
              htest::spread(anchor_switches).median, htest::spread(switches).median);
  std::printf("after: %s\n", htest::load_average().c_str());
  return met ? 0 : 1;
}
