// The client table, the notices and the command texts.
#include "clients.h"
#include "commands.h"
#include "fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "htest/lingering_socket.h"
#include "htest/process.h"

namespace {

using namespace std::chrono_literals;
using skybridge::g_manager;
using skybridge::kClientCommand;
using skybridge::kClientLog;

// One end of a socket pair stands for a client connection in the table; the test keeps the other.
struct Peer {
  int ours = -1;
  int theirs = -1;
  Peer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      theirs = sv[0];
      ours = sv[1];
    }
  }
  ~Peer() {
    if (ours >= 0) close(ours);
  }
  // What the daemon sent, and whether it has closed its end.
  std::string received(bool& closed) const {
    std::string got;
    char buf[256];
    for (;;) {
      const ssize_t n = recv(ours, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      closed = n == 0;
      return got;
    }
  }
  // True once the daemon has closed its end, within the time (the close may run on another
  // thread); what it sent stays to be received.
  bool hung_up(std::chrono::milliseconds timeout = 5s) const {
    pollfd p{ours, POLLRDHUP, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLRDHUP) != 0;
  }
};

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The daemon's descriptor of a client has gone, within the time.
bool closed_soon(int fd) {
  return htest::eventually([&] { return !is_open(fd); }, 5s);
}

class ClientTableTest : public skytest::SkybridgeTest {
 protected:
  std::vector<int> table() const {
    std::vector<int> fds;
    for (const auto& slot : g_manager.client_fds) fds.push_back(slot.sockfd);
    return fds;
  }
  void add(const Peer& p, int type) {
    skybridge::store_client_fd(&g_manager, p.theirs, type);
    if (type == kClientLog) g_manager.log_client_present = true;
  }
};

TEST_F(ClientTableTest, SecondLogClientReplacesTheFirst) {
  Peer command, first_log, second_log;
  add(command, kClientCommand);
  add(first_log, kClientLog);
  add(second_log, kClientLog);
  EXPECT_EQ(table()[0], command.theirs);
  EXPECT_EQ(table()[1], second_log.theirs);
  EXPECT_EQ(table()[2], -1);
  EXPECT_TRUE(first_log.hung_up());
  EXPECT_FALSE(is_open(first_log.theirs));
  bool closed = false;
  first_log.received(closed);
  EXPECT_TRUE(closed);
}

TEST_F(ClientTableTest, AFullTableMakesRoomWithAClientThatHasNoCommandWaiting) {
  // Ten clients fill the table in order; an eleventh comes. The one that makes room is one that
  // hung up, else the one there longest without a command waiting; a log client stays, and so
  // does a silent client that has only just come (its command may still be on its way). With
  // none that can go, the newcomer is closed.
  struct Row {
    const char* what;
    std::vector<int> waiting;  // clients with a command waiting to be read
    int hung_up = -1;          // a client that hung up
    int log_client = -1;       // a log client
    int serving = -1;          // the client whose command is being carried out
    int pushed_out;            // the client closed to make room, -1 for the newcomer
    int just_came = -1;        // a client that came a moment ago (the others long ago)
  };
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Row rows[] = {
      {"all silent: the one there longest", {}, -1, -1, -1, 0},
      {"the first two have commands waiting", {0, 1}, -1, -1, -1, 2},
      {"a log client is no command client", {}, -1, 0, -1, 1},
      {"the one being served stays", {}, -1, -1, 0, 1},
      {"one hung up", {}, 6, -1, -1, 6},
      {"every one has a command waiting", all, -1, -1, -1, -1},
      {"the only silent one has just come", {0, 1, 2, 3, 4, 5, 6, 7, 8}, -1, -1, -1, -1, 9},
      {"one that has just come hung up", {}, 6, -1, -1, 6, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    skybridge::manager_init();
    std::vector<Peer> peers(11);
    for (int i = 0; i < 10; ++i) {
      add(peers[i], i == row.log_client ? kClientLog : kClientCommand);
      if (i != row.just_came) g_manager.client_since[i] -= 1h;
    }
    for (const int i : row.waiting) ASSERT_EQ(send(peers[i].ours, "x", 1, MSG_NOSIGNAL), 1);
    g_manager.serving_slot = row.serving;
    if (row.hung_up >= 0) {
      close(peers[row.hung_up].ours);
      peers[row.hung_up].ours = -1;
    }
    EXPECT_EQ(skybridge::client_table_has_room(&g_manager, kClientCommand), row.pushed_out >= 0);
    add(peers[10], kClientCommand);
    EXPECT_TRUE(logged(3, "ERRORR::store_client_fd: client_fds is FULL"));
    if (row.pushed_out < 0) {
      EXPECT_TRUE(peers[10].hung_up());
      EXPECT_TRUE(closed_soon(peers[10].theirs));
      for (int i = 0; i < 10; ++i) EXPECT_EQ(table()[i], peers[i].theirs);
      continue;
    }
    EXPECT_EQ(table()[row.pushed_out], peers[10].theirs);
    if (row.hung_up < 0) {
      EXPECT_TRUE(peers[row.pushed_out].hung_up());
    }
    EXPECT_TRUE(closed_soon(peers[row.pushed_out].theirs));
    for (int i = 0; i < 10; ++i) {
      if (i != row.pushed_out) {
        EXPECT_EQ(table()[i], peers[i].theirs) << i;
      }
    }
  }
}

TEST_F(ClientTableTest, SameDescriptorTwiceChangesNothing) {
  Peer a, b;
  add(a, kClientCommand);
  add(b, kClientCommand);
  skybridge::store_client_fd(&g_manager, b.theirs, kClientLog);
  EXPECT_EQ(table()[1], b.theirs);
  EXPECT_EQ(g_manager.client_fds[1].type, kClientCommand);
  EXPECT_EQ(table()[2], -1);
  EXPECT_TRUE(logged(3, "store_client_fd: Somethine error happens. restore the same fd:" +
                            std::to_string(b.theirs)));
}

TEST_F(ClientTableTest, NoticesReachTheirKindAndCloseCommandClients) {
  Peer command, log_client, other_command;
  add(command, kClientCommand);
  add(log_client, kClientLog);
  add(other_command, kClientCommand);

  EXPECT_EQ(skybridge::send_notify_to_client(&g_manager, "startgnss-ok", kClientCommand), 0);
  EXPECT_EQ(skybridge::send_notify_to_client(&g_manager, "startgnss-ok", kClientLog), 0);
  EXPECT_TRUE(command.hung_up());
  EXPECT_TRUE(other_command.hung_up());
  bool closed = false;
  EXPECT_EQ(command.received(closed), std::string("startgnss-ok", 13));
  EXPECT_TRUE(closed);
  EXPECT_EQ(other_command.received(closed), std::string("startgnss-ok", 13));
  EXPECT_TRUE(closed);
  EXPECT_EQ(log_client.received(closed), std::string("startgnss-ok", 13));
  EXPECT_FALSE(closed);
  EXPECT_EQ(table(), (std::vector<int>{-1, log_client.theirs, -1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_TRUE(logged(3, "send_notify_to_client:startgnss-ok"));
  EXPECT_TRUE(logged(3, "client_fds[1].sockfd=" + std::to_string(log_client.theirs)));
  EXPECT_TRUE(logged(3, "client_fds[9].sockfd=-1"));
  EXPECT_TRUE(logged(6, "close gnss client_fds[0]=-1"));
  EXPECT_TRUE(logged(6, "close gnss client_fds[2]=-1"));
}

TEST_F(ClientTableTest, ClientThatCannotBeWrittenIsDropped) {
  Peer log_client, command;
  add(log_client, kClientLog);
  add(command, kClientCommand);
  for (Peer* peer : {&log_client, &command}) {
    close(peer->ours);
    peer->ours = -1;
  }
  EXPECT_EQ(skybridge::send_notify_to_client(&g_manager, "rebootgnss-ok", kClientLog), 0);
  EXPECT_EQ(table()[0], -1);
  EXPECT_TRUE(logged(6, "reset client_fds[0]=-1"));
  EXPECT_FALSE(logged(6, "close gnss client_fds[0]=-1"));  // log clients are only dropped
  EXPECT_EQ(skybridge::send_notify_to_client(&g_manager, "rebootgnss-ok", kClientCommand), 0);
  EXPECT_EQ(table()[1], -1);
  EXPECT_TRUE(closed_soon(command.theirs));
  EXPECT_TRUE(logged(6, "reset client_fds[1]=-1"));
  EXPECT_TRUE(logged(6, "close gnss client_fds[1]=-1"));  // a command client is done in any case
  EXPECT_EQ(skybridge::send_notify_to_client(nullptr, "x", kClientLog), -1);
  EXPECT_EQ(skybridge::send_notify_to_client(&g_manager, nullptr, kClientLog), -1);
}

// A client may queue descriptors that the daemon never reads (a log client, or a command client
// closed before its next read). Each way a client is closed lets such a lingering socket go
// without waiting for it.
TEST_F(ClientTableTest, AClientClosedWithALingeringSocketQueuedHoldsUpNoThread) {
  struct Row {
    const char* what;
    int type;         // the holder's
    int added_first;  // command clients in the table before the holder, each with a command
    std::function<void(Peer& holder, int slot)> close;
    bool holder_added = true;  // false: the holder is a newcomer, added by close
  };
  Peer next;
  const Row rows[] = {
      {"a log client that the next one replaces", kClientLog, 0,
       [&](Peer&, int) { add(next, kClientLog); }},
      {"a newcomer to a full table whose clients all have commands waiting", kClientCommand,
       skybridge::kMaxClients, [&](Peer& holder, int) { add(holder, kClientCommand); }, false},
      {"a command client told its notice", kClientCommand, 0,
       [](Peer&, int) {
         skybridge::send_notify_to_client(&g_manager, "startgnss-ok", kClientCommand);
       }},
      {"a client whose notice cannot be written", kClientLog, 0,
       [](Peer& holder, int) {
         close(holder.ours);
         holder.ours = -1;
         skybridge::send_notify_to_client(&g_manager, "startgnss-ok", kClientLog);
       }},
      {"a client dropped", kClientCommand, 0,
       [](Peer& holder, int slot) { skybridge::drop_client(&g_manager, slot, holder.theirs); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    skybridge::manager_init();
    std::vector<Peer> first(static_cast<size_t>(row.added_first));
    for (const Peer& peer : first) {
      add(peer, kClientCommand);
      ASSERT_EQ(send(peer.ours, "x", 1, MSG_NOSIGNAL), 1);
    }
    Peer holder;
    htest::LingeringSocket lingering = htest::make_lingering_socket(20s);
    const int passed = lingering.socket.get();
    ASSERT_TRUE(htest::send_with_fds(holder.ours, "x", 1, &passed, 1));
    lingering.socket.reset();
    if (row.holder_added) add(holder, row.type);

    auto closing = std::async(std::launch::async, [&] { row.close(holder, row.added_first); });
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
    closing.wait();
    EXPECT_TRUE(closed_soon(holder.theirs));
    EXPECT_TRUE(htest::peer_closed(lingering, 5s));
  }
}

TEST(CommandText, Parse) {
  using skybridge::CommandKind;
  struct Row {
    const char* text;
    CommandKind kind;
    const char* path;
  };
  const Row rows[] = {
      {"rebootgnss", skybridge::kCommandReboot, nullptr},
      {"rebootgnss\n", skybridge::kCommandNone, nullptr},
      {"dumpgnss", skybridge::kCommandDump, nullptr},
      {"dumpgnssXYZ path=/tmp/fdl.bin", skybridge::kCommandDump, "/tmp/fdl.bin"},
      {"startgnss", skybridge::kCommandStart, nullptr},
      {"startgnss\n", skybridge::kCommandStart, nullptr},
      {"startgnss path=/data/fw.bin", skybridge::kCommandStart, "/data/fw.bin"},
      {"startgnss gnss_status", skybridge::kCommandStatus, nullptr},
      {"startgnss_gnss_status path=/x", skybridge::kCommandStatus, nullptr},
      {"stopgnss", skybridge::kCommandStop, nullptr},
      {"stopgnss\n", skybridge::kCommandNone, nullptr},
      {"startgns", skybridge::kCommandNone, nullptr},
      {"hello", skybridge::kCommandNone, nullptr},
      {"", skybridge::kCommandNone, nullptr},
  };
  for (const Row& row : rows) {
    const skybridge::Command c = skybridge::parse_command(row.text);
    EXPECT_EQ(c.kind, row.kind) << row.text;
    if (row.path == nullptr) {
      EXPECT_EQ(c.path, nullptr) << row.text;
    } else {
      ASSERT_NE(c.path, nullptr) << row.text;
      EXPECT_STREQ(c.path, row.path);
    }
  }
}

}  // namespace
