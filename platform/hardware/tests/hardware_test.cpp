// Hardware modules: the look-up of hw_get_module, and the fake sensors module and fingerprint
// library against a socket peer in the handset root.
#include "platform/hardware.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/socket_peer.h"
#include "platform/hw/sensors.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies a fake from the build into the handset root.
void install_fake(const htest::HandsetRoot& root, const std::string& fake,
                  const std::string& device_path) {
  const fs::path target = root.path(device_path);
  fs::create_directories(target.parent_path());
  fs::copy_file(fs::path(FAKES_DIR) / fake, target, fs::copy_options::overwrite_existing);
}

// Asks the dynamic linker which file an address was loaded from. Two copies of the same fake have
// the same contents and id, so the file name is what tells the variant from the default.
std::string loaded_file(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).filename().string();
}

// One look-up: the files to install, the id to ask for and the outcome. A fake called "garbage" is
// written as plain text instead of being copied, and loaded is compared only when result is 0.
struct LookupCase {
  const char* name;
  const char* hardware;                                    // ro.hardware, nullptr for none
  std::vector<std::pair<const char*, const char*>> files;  // fake -> name in system/lib/hw/
  const char* id;
  int result;
  const char* loaded;
};

class HwGetModule : public htest::HandsetTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(HwGetModule, LooksUpTheVariantThenTheDefault) {
  const LookupCase& c = GetParam();
  if (c.hardware != nullptr) root.set_property("ro.hardware", c.hardware);
  for (const auto& [fake, name] : c.files) {
    if (std::strcmp(fake, "garbage") == 0) {
      root.write_file(std::string("/system/lib/hw/") + name, "not a shared object");
    } else {
      install_fake(root, fake, std::string("/system/lib/hw/") + name);
    }
  }
  const hw_module_t* module = nullptr;
  ASSERT_EQ(hw_get_module(c.id, &module), c.result);
  // A failed look-up leaves no record to inspect, so the remaining checks apply to result 0 alone.
  if (c.result != 0) return;
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(module->id, c.id);
  EXPECT_NE(module->dso, nullptr);
  EXPECT_EQ(loaded_file(module), c.loaded);
}

// The error codes separate two stages: -ENOENT when no candidate file exists, -EINVAL when a file
// was chosen but is unusable. In "other_id", for example, lights.default.so is found and loads,
// but its record says "sensors", so the comparison with "lights" rejects it.
INSTANTIATE_TEST_SUITE_P(
    Lookup, HwGetModule,
    ::testing::Values(
        LookupCase{"none", nullptr, {}, "sensors", -ENOENT, ""},
        LookupCase{"default",
                   nullptr,
                   {{"sensors.default.so", "sensors.default.so"}},
                   "sensors",
                   0,
                   "sensors.default.so"},
        LookupCase{"variant",
                   "fake",
                   {{"sensors.default.so", "sensors.default.so"},
                    {"sensors.default.so", "sensors.fake.so"}},
                   "sensors",
                   0,
                   "sensors.fake.so"},
        LookupCase{"variant_missing",
                   "fake",
                   {{"sensors.default.so", "sensors.default.so"}},
                   "sensors",
                   0,
                   "sensors.default.so"},
        LookupCase{"variant_not_plain",
                   "../x",
                   {{"sensors.default.so", "sensors.default.so"},
                    {"sensors.default.so", "sensors../x.so"}},
                   "sensors",
                   0,
                   "sensors.default.so"},
        LookupCase{"variant_not_plain_only",
                   "../x",
                   {{"sensors.default.so", "sensors../x.so"}},
                   "sensors",
                   -ENOENT,
                   ""},
        LookupCase{
            "not_loadable", nullptr, {{"garbage", "sensors.default.so"}}, "sensors", -EINVAL, ""},
        LookupCase{"no_record",
                   nullptr,
                   {{"libfactorylib.so", "sensors.default.so"}},
                   "sensors",
                   -EINVAL,
                   ""},
        LookupCase{"other_id",
                   nullptr,
                   {{"sensors.default.so", "lights.default.so"}},
                   "lights",
                   -EINVAL,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One 104-byte event as the peer sends it.
std::string event_packet(int handle, int type, float x, float y, float z) {
  // Value-initialised, so the reserved fields, flags and unused floats go out as zeros.
  sensors_event_t event{};
  event.version = sizeof(event);
  event.sensor = handle;
  event.type = type;
  event.timestamp = 123456789;
  event.data[0] = x;
  event.data[1] = y;
  event.data[2] = z;
  // The length is passed explicitly because the bytes contain zeros, which would otherwise end the
  // string early.
  return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}

// Loads the fake sensors module and listens on its socket. The peer plays the other end: tests
// read the calls the module sends and feed it events or errors.
class FakeSensors : public htest::HandsetTest {
 protected:
  // The list file is written before the module is loaded, and its lines read handle, type, name:
  // "7 6 Pressure" is handle 7 of type 6. The socket's folder must exist before the peer can bind
  // there.
  void SetUp() override {
    install_fake(root, "sensors.default.so", "/system/lib/hw/sensors.default.so");
    root.write_file("/.platform/hal/sensors.list",
                    "0 1 Accelerometer Sensor\n4 4 Gyroscope Sensor\n7 6 Pressure\n");
    ASSERT_EQ(hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module_), 0);
    root.make_dir("/dev/socket");
    // SOCK_SEQPACKET keeps message boundaries, so each send arrives as one event or one text
    // without any framing.
    peer_.emplace(root.path("/dev/socket/hal-sensors"), SOCK_SEQPACKET);
  }
  sensors_module_t* sensors() {
    // The cast holds because hw_module_t is the first member of sensors_module_t; the const is
    // dropped because get_sensors_list takes a mutable module.
    return reinterpret_cast<sensors_module_t*>(const_cast<hw_module_t*>(module_));
  }
  // Opens the poll device against a listening peer and takes its connection.
  sensors_poll_device_t* open_device() {
    sensors_poll_device_t* device = nullptr;
    // Opening returns before the peer accepts, since a listening socket completes the connection
    // by itself; one thread can therefore do both in turn. The checks are EXPECTs because gtest's
    // ASSERTs need a void function, so callers test the result for null.
    EXPECT_EQ(sensors_open(module_, &device), 0);
    EXPECT_TRUE(peer().accept());
    // Taking this message off the socket leaves the next read_message with the call under test.
    EXPECT_EQ(peer().read_message(), "open poll");
    return device;
  }

  const hw_module_t* module_ = nullptr;
  // Optional because the peer can only be built in SetUp, once its folder exists.
  std::optional<htest::SocketPeer> peer_;
  htest::SocketPeer& peer() { return *peer_; }
};

TEST_F(FakeSensors, ListsTheSensorsOfTheListFile) {
  const sensor_t* list = nullptr;
  ASSERT_EQ(sensors()->get_sensors_list(sensors(), &list), 3);
  EXPECT_STREQ(list[0].name, "Accelerometer Sensor");
  EXPECT_EQ(list[0].handle, 0);
  EXPECT_EQ(list[0].type, SENSOR_TYPE_ACCELEROMETER);
  EXPECT_STREQ(list[1].name, "Gyroscope Sensor");
  EXPECT_EQ(list[1].handle, 4);
  EXPECT_STREQ(list[2].name, "Pressure");
  EXPECT_EQ(list[2].type, SENSOR_TYPE_PRESSURE);
}

TEST_F(FakeSensors, SendsCallsAndPollsEventsKeepingTheRest) {
  sensors_poll_device_t* device = open_device();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->activate(device, 4, 1), 0);
  EXPECT_EQ(peer().read_message(), "activate 4 1");
  EXPECT_EQ(device->setDelay(device, 4, 50000000), 0);
  EXPECT_EQ(peer().read_message(), "delay 4 50000000");

  // Three events wait before the first poll, which has room for two. It returns 2 and the third
  // must survive for the next poll, which returns 1 without waiting to fill the array.
  peer().send(event_packet(4, 0, 0, 0, 0));
  peer().send(event_packet(4, 4, 0.1f, 0.2f, 0.3f));
  peer().send(event_packet(4, 4, 4.2f, -3.9f, 0));
  sensors_event_t events[2];
  ASSERT_EQ(device->poll(device, events, 2), 2);
  EXPECT_EQ(events[0].version, 104);
  EXPECT_EQ(events[0].type, SENSOR_TYPE_META_DATA);
  EXPECT_EQ(events[1].sensor, 4);
  EXPECT_EQ(events[1].timestamp, 123456789);
  EXPECT_FLOAT_EQ(events[1].data[2], 0.3f);
  ASSERT_EQ(device->poll(device, events, 2), 1);
  EXPECT_FLOAT_EQ(events[0].data[0], 4.2f);
  EXPECT_FLOAT_EQ(events[0].data[1], -3.9f);

  // The peer sends the errno as a positive number and poll returns it negated: "ERR 22" becomes
  // -22.
  peer().send("ERR 22");
  EXPECT_EQ(device->poll(device, events, 2), -22);
  // A failure behind an event comes with the next poll.
  peer().send(event_packet(7, 6, 1013.2f, 0, 0));
  peer().send("ERR 5");
  ASSERT_EQ(device->poll(device, events, 2), 1);
  // pressure shares its storage with data[0], where event_packet put x.
  EXPECT_FLOAT_EQ(events[0].pressure, 1013.2f);
  EXPECT_EQ(device->poll(device, events, 2), -5);

  EXPECT_EQ(sensors_close(device), 0);
  EXPECT_EQ(peer().read_message(), "close");
}

TEST_F(FakeSensors, PollEndsOnHangUpAndOnASignal) {
  sensors_poll_device_t* device = open_device();
  ASSERT_NE(device, nullptr);
  struct sigaction action {};
  struct sigaction saved {};
  // An empty handler is enough to interrupt the wait, whereas the default action of SIGUSR2 would
  // end the process.
  action.sa_handler = [](int) {};
  sigaction(SIGUSR2, &action, &saved);  // no SA_RESTART: the signal ends the wait
  sensors_event_t event;
  // Carries the polling thread's id out to this thread, which needs it to aim the signal.
  std::promise<pthread_t> poller;
  auto interrupted = std::async(std::launch::async, [&] {
    poller.set_value(pthread_self());
    return device->poll(device, &event, 1);
  });
  // The signal is repeated every 10 ms because one that lands before poll has begun to wait would
  // run the handler and interrupt nothing.
  const pthread_t thread = poller.get_future().get();
  while (interrupted.wait_for(10ms) != std::future_status::ready) pthread_kill(thread, SIGUSR2);
  EXPECT_EQ(interrupted.get(), -EINTR);
  // The device is still usable after the interruption; the closed connection then gives -EIO
  // instead of an endless wait.
  peer().hang_up();
  EXPECT_EQ(device->poll(device, &event, 1), -EIO);
  sigaction(SIGUSR2, &saved, nullptr);
  sensors_close(device);
}

TEST_F(FakeSensors, OpenFailsWithoutAListener) {
  // The peer object still exists, but without its path the module finds nothing to connect to.
  fs::remove(root.path("/dev/socket/hal-sensors"));
  sensors_poll_device_t* device = nullptr;
  EXPECT_EQ(sensors_open(module_, &device), -ENODEV);
}

class FakeFingerprint : public htest::HandsetTest {
 protected:
  // Either variant is installed under the same name, libfactorylib.so, the one a test program
  // would load.
  void* load(const std::string& fake) {
    install_fake(root, fake, "/system/lib/libfactorylib.so");
    void* lib = dlopen(root.path("/system/lib/libfactorylib.so").c_str(), RTLD_NOW);
    EXPECT_NE(lib, nullptr) << dlerror();
    return lib;
  }
};

TEST_F(FakeFingerprint, EveryEntryPointIsACallWithAnIntReply) {
  void* lib = load("libfactorylib.so");
  ASSERT_NE(lib, nullptr);
  using Call = int (*)();
  const auto spi_test = reinterpret_cast<Call>(dlsym(lib, "spi_test"));
  ASSERT_NE(spi_test, nullptr);
  // The same entry succeeds in the loop below, so a failed connection must not be remembered: a
  // later call tries again.
  EXPECT_EQ(spi_test(), -19);  // nobody listens yet

  root.make_dir("/dev/socket");
  htest::SocketPeer peer(root.path("/dev/socket/hal-fingerprint"), SOCK_SEQPACKET);
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"factory_init", "0"}, {"spi_test", "0"},      {"interrupt_test", "1"}, {"reset_test", "0"},
      {"bubble_test", "-3"}, {"finger_detect", "3"}, {"factory_deinit", "0"}};
  for (const auto& [name, reply] : calls) {
    const auto entry = reinterpret_cast<Call>(dlsym(lib, name));
    ASSERT_NE(entry, nullptr) << name;
    // The entry blocks until its reply arrives, and this thread has to send that reply, so the
    // call runs on another one.
    auto result = std::async(std::launch::async, entry);
    // Only the first call connects; the later ones share that connection, and deadpixel_test still
    // uses it after factory_deinit.
    if (peer.connection() < 0) {
      ASSERT_TRUE(peer.accept());
    }
    EXPECT_EQ(peer.read_message(), name);
    peer.send(reply);
    EXPECT_EQ(result.get(), std::stoi(reply)) << name;
  }
  // Kept out of the table because it takes an argument, which follows the name in the message.
  const auto deadpixel = reinterpret_cast<int (*)(int)>(dlsym(lib, "deadpixel_test"));
  ASSERT_NE(deadpixel, nullptr);
  auto result = std::async(std::launch::async, deadpixel, 0);
  EXPECT_EQ(peer.read_message(), "deadpixel_test 0");
  // Hanging up in place of a reply turns the waiting call into -5.
  peer.hang_up();
  EXPECT_EQ(result.get(), -5);
}

TEST_F(FakeFingerprint, TheNoBubbleVariantLacksOnlyTheBubbleTest) {
  void* lib = load("libfactorylib-nobubble.so");
  ASSERT_NE(lib, nullptr);
  // The entry is absent, not a stub that fails, so looking it up by name yields null.
  EXPECT_EQ(dlsym(lib, "bubble_test"), nullptr);
  for (const char* name : {"factory_init", "factory_deinit", "spi_test", "interrupt_test",
                           "reset_test", "deadpixel_test", "finger_detect"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
}

}  // namespace
