// The sensor wrapper against the fake sensors module and a socket peer in the handset root.
// The module is opened once per process, so the whole life of the wrapper is one test.
#include "sensors/sensor_hal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_module.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/socket_peer.h"

namespace {

using namespace std::chrono_literals;

// Takes the sensor wrapper through two failed loads, a good one, switching by name, switching of
// the whole list and one poll, as a single ordered sequence. What the wrapper does to the module
// is read back as text messages on the socket peer; what it decided is read from the captured log.
// Each step relies on the state left by the one before. The messages of a call must be read before
// the next call, or later comparisons would see old ones.
class SensorHal : public htest::HandsetTest {
 protected:
  void TearDown() override { linecheck::sensor_hal_reset_for_tests(); }
  void install_module() { linecheck_test::install_fake(root, "sensors.default.so"); }
  // Waits up to 5 s for each message and stops at the first one missing, so a lost message gives a
  // short vector and a failed comparison instead of a hang. Messages beyond count stay unread for
  // the next call.
  std::vector<std::string> messages(htest::SocketPeer& peer, size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      auto message = peer.read_message(5s);
      if (!message) break;
      got.push_back(*message);
    }
    return got;
  }
  htest::LogCapture log;
};

TEST_F(SensorHal, LoadsOnceRetryingFailuresFindsAndSwitchesSensors) {
  root.write_file("/.platform/hal/sensors.list",
                  "0 1 BMA Accelerometer Sensor\n4 4 Gyroscope Sensor\n7 6 Pressure\n");
  // The list exists but no module does, so the lookup itself fails.
  EXPECT_EQ(linecheck::sensor_load(), -1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "sensor_load: mmitest hw_get_module() failed (No such file or directory)"));
  install_module();
  // Now the module is found but nothing listens on its socket, so the open fails. The earlier
  // failure was not kept: the lookup was made again.
  EXPECT_EQ(linecheck::sensor_load(), -1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "sensor_load: mmitest sensors_open() failed (No such device)"));

  root.make_dir("/dev/socket");
  // The peer has to listen before the load, since opening the module connects to it.
  // SOCK_SEQPACKET keeps message boundaries, so one read gives one whole command.
  htest::SocketPeer peer(root.path("/dev/socket/hal-sensors"), SOCK_SEQPACKET);
  ASSERT_EQ(linecheck::sensor_load(), 0);
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(peer.read_message(), "open poll");
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "sensor_load: sensor open success"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "sensor_load: sensor list get success!!count = 3!"));
  EXPECT_EQ(linecheck::sensor_load(), 0);
  EXPECT_TRUE(peer.quiet(100ms));  // no second open

  // Part of the name is enough to find the sensor. The log gives its place in the list (1) while
  // the messages carry its handle (4). The sensor is switched off before on, then gets a period of
  // 50000000 ns, which is 50 ms.
  EXPECT_EQ(linecheck::sensor_enable("Gyroscope"), 1);
  EXPECT_EQ(messages(peer, 3),
            (std::vector<std::string>{"activate 4 0", "activate 4 1", "delay 4 50000000"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "getSensorId: get sensorname = Gyroscope, ID = 0, sensor name = BMA "
                      "Accelerometer Sensor!!"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "getSensorId: get sensor success! ID = 1, sensor name = Gyroscope Sensor, "
                      "type = 4!!"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "sensor_enable: activate_sensors(ON) for 'Gyroscope Sensor'"));
  EXPECT_EQ(linecheck::sensor_disable("Gyroscope Sensor"), 1);
  EXPECT_EQ(messages(peer, 1), std::vector<std::string>{"activate 4 0"});

  // Names that match no list entry give -1 and must send nothing, which the quiet check below
  // confirms.
  EXPECT_EQ(linecheck::sensor_enable("Magnetic field Sensor"), -1);
  EXPECT_EQ(linecheck::sensor_disable("Light Sensor"), -1);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "getSensorId: failed to get the sensor ID!!"));
  EXPECT_TRUE(peer.quiet(100ms));

  // Three messages for each of the three listed sensors make nine, in list order; the period here
  // is 1 ms.
  linecheck::enable_sensor();
  EXPECT_EQ(messages(peer, 9),
            (std::vector<std::string>{"activate 0 0", "activate 0 1", "delay 0 1000000",
                                      "activate 4 0", "activate 4 1", "delay 4 1000000",
                                      "activate 7 0", "activate 7 1", "delay 7 1000000"}));
  linecheck::sensor_stop();
  EXPECT_EQ(messages(peer, 3),
            (std::vector<std::string>{"activate 0 0", "activate 4 0", "activate 7 0"}));

  // The event travels as the raw bytes of the struct in one packet, and version holds the struct's
  // size as the sensors HAL defines it.
  sensors_event_t sent{};
  sent.version = sizeof(sent);
  sent.sensor = 7;
  sent.type = SENSOR_TYPE_PRESSURE;
  sent.pressure = 1013.2f;
  peer.send(std::string(reinterpret_cast<const char*>(&sent), sizeof(sent)));
  sensors_event_t got[16];
  ASSERT_EQ(linecheck::sensor_poll(got, 16), 1);
  EXPECT_FLOAT_EQ(got[0].pressure, 1013.2f);
  // Sensors are indexed by list position, not by handle: index 2 is the entry with handle 7, and
  // index 3 is one past the end.
  EXPECT_EQ(linecheck::sensor_at(2)->type, SENSOR_TYPE_PRESSURE);
  EXPECT_EQ(linecheck::sensor_at(3), nullptr);
}

}  // namespace
