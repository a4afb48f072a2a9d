// The Wi-Fi control stand-in and interface control against a fake supplicant.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "htest/fake_supplicant.h"
#include "htest/handset_root.h"
#include "platform/ifc.h"
#include "platform/wifi.h"

namespace {

using Lines = std::vector<std::string>;

// Sends a command with room bytes for the reply; "(failed)" stands for any -1, whatever errno
// says.
std::string command(const char* text, size_t room = 64) {
  std::string reply(room, '\0');
  size_t len = room;
  if (wifi_command(text, reply.data(), &len) != 0) return "(failed)";
  reply.resize(len);
  return reply;
}

// The small buffer makes long events get cut. The closed text is cut to 31 characters too, but
// "TERMINATING" ends at the 22nd and survives.
std::string next_event() {
  char event[32];
  const int n = wifi_wait_for_event(event, sizeof event);
  EXPECT_EQ(n, static_cast<int>(std::strlen(event)));
  return event;
}

// The connections are globals of the library and outlast a test, so TearDown closes them to keep
// one test from reaching the next.
class WifiTest : public htest::HandsetTest {
 protected:
  void SetUp() override { root.make_dir("/dev/socket"); }
  void TearDown() override { wifi_close_supplicant_connection(); }
  std::string socket_path() const { return root.path("/dev/socket/supplicant"); }
};

TEST_F(WifiTest, DriverSupplicantAndInterfaceCallsAreRecordedAndListedFailuresPlayed) {
  EXPECT_EQ(wifi_load_driver(), 0);
  EXPECT_EQ(is_wifi_driver_loaded(), 1);
  EXPECT_EQ(wifi_start_supplicant(0), 0);
  EXPECT_EQ(wifi_stop_supplicant(1), 0);
  EXPECT_EQ(wifi_unload_driver(), 0);
  EXPECT_EQ(is_wifi_driver_loaded(), 0);
  EXPECT_EQ(root.records("wifi"),
            (Lines{"load_driver", "start_supplicant 0", "stop_supplicant 1", "unload_driver"}));
  EXPECT_EQ(ifc_init(), 0);
  EXPECT_EQ(ifc_down("wlan0"), 0);
  ifc_close();
  EXPECT_EQ(root.records("ifc"), (Lines{"init", "down wlan0", "close"}));

  // The first entry names no error and is expected to give EIO; the other two name their own.
  root.write_file("/.platform/fail", "wifi_load_driver\nwifi_start_supplicant EPERM\nifc_down "
                                     "ENODEV\n");
  errno = 0;
  EXPECT_EQ(wifi_load_driver(), -1);
  EXPECT_EQ(errno, EIO);
  // The driver was unloaded above, and a failed load must not set the flag.
  EXPECT_EQ(is_wifi_driver_loaded(), 0);
  EXPECT_EQ(wifi_start_supplicant(0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ifc_down("wlan0"), -1);
  EXPECT_EQ(errno, ENODEV);
  // Still the counts from before the failures: a failed call adds no line.
  EXPECT_EQ(root.records("wifi").size(), 4u);
  EXPECT_EQ(root.records("ifc").size(), 3u);
}

TEST_F(WifiTest, CommandsGetTheirRepliesAndEventsLoseTheirLevel) {
  htest::FakeSupplicant supplicant(socket_path());
  supplicant.on_command([](const std::string& text) {
    // The scan answer carries a reply for the control connection and an event for the monitor
    // connection, so the two checks below show that they do not mix.
    if (text == "IFNAME=wlan0 SCAN")
      return htest::FakeSupplicant::Answer{"OK\n", "<3>SCAN-RESULTS"};
    return htest::FakeSupplicant::Answer{"0123456789", std::nullopt};
  });
  ASSERT_EQ(wifi_connect_to_supplicant(), 0);
  EXPECT_EQ(supplicant.attaches(), 1u);
  EXPECT_EQ(command("IFNAME=wlan0 SCAN"), "OK\n");
  EXPECT_EQ(next_event(), "SCAN-RESULTS");
  EXPECT_EQ(command("STATUS", 4), "0123");  // cut to the room given
  // 40 characters remain once "<12>" is off, more than the 31 that fit.
  supplicant.send_event("<12>CTRL-EVENT-A-VERY-LONG-EVENT-TEXT-INDEED");
  EXPECT_EQ(next_event(), "CTRL-EVENT-A-VERY-LONG-EVENT-TE");  // 31 characters and the NUL
  // Not a number between the brackets, so the text must come through unchanged.
  supplicant.send_event("<x>odd");
  EXPECT_EQ(next_event(), "<x>odd");
  EXPECT_EQ(supplicant.commands(), (Lines{"IFNAME=wlan0 SCAN", "STATUS"}));

  wifi_close_supplicant_connection();
  EXPECT_EQ(command("STATUS"), "(failed)");
  // Neither commands nor events are recorded, only the opening and the closing.
  EXPECT_EQ(root.records("wifi"), (Lines{"connect", "close"}));
}

TEST_F(WifiTest, ConnectFailsWithoutAnAttachedMonitor) {
  EXPECT_EQ(wifi_connect_to_supplicant(), -1);  // nobody listens
  htest::FakeSupplicant supplicant(socket_path());
  supplicant.set_attach("FAIL");
  EXPECT_EQ(wifi_connect_to_supplicant(), -1);
  // The control connection did open, but the refused ATTACH kept it from being published, so there
  // is nothing to send on.
  EXPECT_EQ(command("PING"), "(failed)");
  EXPECT_TRUE(root.records("wifi").empty());
  // A late answer is accepted as long as it comes within the 5 s limit.
  supplicant.set_attach("OK", std::chrono::milliseconds(300));
  EXPECT_EQ(wifi_connect_to_supplicant(), 0);
}

TEST_F(WifiTest, AClosedConnectionGivesTerminatingAndWakesAWaitingReader) {
  char event[64];
  ASSERT_GT(wifi_wait_for_event(event, sizeof event), 0);  // never connected
  EXPECT_NE(std::strstr(event, "TERMINATING"), nullptr);

  htest::FakeSupplicant supplicant(socket_path());
  ASSERT_EQ(wifi_connect_to_supplicant(), 0);
  auto waiting = std::async(std::launch::async, next_event);
  // Still blocked after 100 ms, so it is the close below that ends the wait.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  wifi_close_supplicant_connection();
  EXPECT_NE(waiting.get().find("TERMINATING"), std::string::npos);

  ASSERT_EQ(wifi_connect_to_supplicant(), 0);
  // Here the far end goes away and the library's pointers stay set, so the command below fails on
  // the socket itself, not for want of a connection.
  supplicant.hang_up();
  EXPECT_NE(next_event().find("TERMINATING"), std::string::npos);
  EXPECT_EQ(command("PING"), "(failed)");
}

}  // namespace
