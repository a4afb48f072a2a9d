// Which held connection makes room when the bound is reached.
#include "connection_registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace updater {
namespace {

struct Held {
  const char* name;
  int idle_seconds;  // since a byte was last read from it or written to it
  std::size_t calls;
  std::size_t unsent;
};

struct RoomCase {
  const char* description;
  std::vector<Held> held;
  std::string closed;  // "" when none may be closed
};

class MakingRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(MakingRoom, ClosesTheIdlestThatMayGo) {
  const RoomCase& c = GetParam();
  ConnectionRegistry registry(c.held.size());
  std::vector<std::shared_ptr<HeldConnection>> connections;
  std::vector<std::string> closed;
  for (const Held& h : c.held) {
    auto connection = std::make_shared<HeldConnection>();
    connection->calls = h.calls;
    connection->unsent = h.unsent;
    connection->last_active =
        (HeldConnection::Clock::now() - std::chrono::seconds(h.idle_seconds)).time_since_epoch()
            .count();
    connection->make_room = [&closed, name = std::string(h.name)] { closed.push_back(name); };
    ASSERT_TRUE(registry.admit(connection));
    connections.push_back(connection);
  }
  auto newcomer = std::make_shared<HeldConnection>();
  newcomer->make_room = [&closed] { closed.push_back("newcomer"); };
  EXPECT_EQ(registry.admit(newcomer), !c.closed.empty());
  EXPECT_EQ(closed, c.closed.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.closed});
  EXPECT_EQ(registry.size(), c.held.size());
}

INSTANTIATE_TEST_SUITE_P(
    Registry, MakingRoom,
    ::testing::Values(
        RoomCase{"the idlest goes", {{"a", 5, 0, 0}, {"b", 50, 0, 0}, {"c", 1, 0, 0}}, "b"},
        RoomCase{"never one with a call in progress",
                 {{"a", 5, 0, 0}, {"b", 50, 1, 0}, {"c", 1, 0, 0}},
                 "a"},
        // Its call has ended and its reply is on its way: closing it would lose the reply.
        RoomCase{"one with a reply unsent goes after one with none",
                 {{"a", 5, 0, 0}, {"b", 50, 0, 1}, {"c", 1, 0, 2}},
                 "a"},
        // A client that reads no replies keeps them unsent for ever: it still goes.
        RoomCase{"with every one holding unsent replies, the idlest",
                 {{"a", 5, 0, 3}, {"b", 50, 0, 1}, {"c", 1, 0, 2}},
                 "b"},
        RoomCase{"none when every one has a call in progress",
                 {{"a", 5, 1, 0}, {"b", 50, 2, 1}},
                 ""}),
    [](const auto& info) {
      // "the idlest goes" -> "TheIdlestGoes"
      std::string name;
      bool word = true;
      for (const char* p = info.param.description; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) {
          word = true;
          continue;
        }
        name += word ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        word = false;
      }
      return name;
    });

}  // namespace
}  // namespace updater
