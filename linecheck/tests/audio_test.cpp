// The audio tests run in process with the real UI core: loop-backs against the fake modem,
// playback commands read from the audio test pipe, the headset followed through its state node
// or its input devices.
#include "audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "at.h"
#include "audio_pipe.h"
#include "config.h"
#include "fake_modem.h"
#include "families.h"
#include "htest/input_device.h"
#include "modem.h"
#include "page_test.h"
#include "registry.h"
#include "ui.h"

namespace linecheck {
namespace {

using linecheck_test::AudioPipe;
using linecheck_test::kPageRed;
using Commands = std::vector<std::string>;

// The colour of normal page text. Tests look for its pixels in a row, which shows that a line is
// drawn but not what it says.
constexpr htest::Rgb kPageWhite{255, 255, 255};

// Passes the length without the terminating zero, so the return value can be compared with the
// visible characters of the command.
int send(const char* cmd) { return SendAudioTestCmd(cmd, static_cast<int>(std::strlen(cmd))); }

// Rewrites a kept-open node in place, as its driver does.
void rewrite_in_place(const std::string& path, const std::string& value) {
  // Opened without O_TRUNC, so the program's open descriptor never sees an empty file between two
  // values. Only as many bytes as the new value has are replaced.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, value.data(), value.size(), 0), static_cast<ssize_t>(value.size()));
  close(fd);
}

class AudioPages : public linecheck_test::PageTest {
 protected:
  // The count property comes before modem_init_func, and the fake channel, being a member, exists
  // even earlier. Without a ready modem the loop-back checks would have nothing to read.
  void SetUp() override {
    PageTest::SetUp();
    root.set_property("ro.modem.w.count", "1");
    modem_init_func();
    ASSERT_EQ(modem_ready, 1);
  }
  // The descriptors, their count and the ready flag are globals that outlive the fixture. Each
  // closed slot is set to -1 so that it is not closed twice and a reused number is not taken for a
  // channel.
  void TearDown() override {
    PageTest::TearDown();
    for (int& fd : modem_fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    modem_fd_count = 0;
    modem_ready = 0;
  }
  // The loop-back commands the modem has received, in order.
  Commands loop_commands() const {
    // Keeps the text after the 11 characters of "AT+TKVLOOP=", so expected lists hold just the
    // fields.
    Commands loops;
    for (const std::string& cmd : modem.commands()) {
      if (cmd.starts_with("AT+TKVLOOP=")) loops.push_back(cmd.substr(11));
    }
    return loops;
  }
  int result(int item) { return get_result_item(item)->result; }
  // Presses a key once the page waits for the operator.
  void answer(int key) {
    // Waits for the page's log record first, so the key goes to a page that is ready for it.
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
    keys.press(key);
  }

  linecheck_test::ModemChannel modem{root, "/dev/stty_w1"};
};

// The cap changes the command and not the log: 12 is logged as 12 and sent as 9. The second call
// shows that 9 itself is still allowed.
TEST_F(AudioPages, LoopVolumeIsCappedAtNine) {
  EXPECT_EQ(at_cmd_audio_loop(1, 1, 12, 2, 3, 0), 0);
  EXPECT_EQ(at_cmd_audio_loop(1, 1, 9, 2, 3, 0), 0);
  EXPECT_EQ(loop_commands(), (Commands{"1,1,9,2,3,0", "1,1,9,2,3,0"}));
  EXPECT_TRUE(log.has(3, "FACTORY",
                      "at_cmd_audio_loop: mmitest en:1,mode:1,vol:12,type:2,format:3,delay:0"));
}

// The page to run, the number its result is stored under and the commands it must send, in order.
struct LoopbackCase {
  int (*test)();
  int item;
  Commands commands;
};

class Loopbacks : public AudioPages, public ::testing::WithParamInterface<LoopbackCase> {};

// The commands are read after get(), so the stop sent at the end of the page is in the list.
TEST_P(Loopbacks, TheLoopRunsUntilTheOperatorPasses) {
  auto code = std::async(std::launch::async, GetParam().test);
  answer(KEY_VOLUMEDOWN);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), GetParam().commands);
  EXPECT_EQ(result(GetParam().item), RL_PASS);
  EXPECT_GT(in_row(kPageWhite, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Audio, Loopbacks,
    ::testing::Values(LoopbackCase{test_mainloopback_start,
                                   9,
                                   {"0,0,0,0,0,0", "1,1,8,2,3,0", "4,,,,,,2,1", "0,1,8,2,3,0"}},
                      LoopbackCase{test_assisloopback_start,
                                   10,
                                   {"0,0,0,0,0,0", "1,1,8,2,3,0", "4,,,,,,2,2", "0,3,8,2,3,0"}}));

// The pipe is made before the page starts. The first wait proves that playing began before the
// operator's key, the second that the decision also stopped it with "out_devices_test=0".
TEST_F(AudioPages, TheReceiverPlaysTheSampleUntilTheOperatorDecides) {
  AudioPipe pipe(root, kAudioPipePath);
  auto code = std::async(std::launch::async, test_receiver_start);
  const std::string play =
      "out_devices_test=1;test_stream_route=1;samplerate=44100;channels=2;"
      "filepath=" +
      root.path("/system/media/engtest_sample.pcm") + ";";
  EXPECT_EQ(pipe.wait_commands(1), Commands{play});
  answer(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(pipe.wait_commands(2), (Commands{play, "out_devices_test=0"}));
  EXPECT_EQ(result(12), RL_FAIL);
  EXPECT_TRUE(log.has(3, "FACTORY", "receiver_thread: write:" + play));
}

// Just the pipe writer is under test, so there is no page or modem. The scale of 50 keeps the
// program's one-second wait short.
class AudioPipeCommands : public htest::HandsetTest {
 protected:
  linecheck_test::TimeScale scale{50};
  htest::LogCapture log;
};

TEST_F(AudioPipeCommands, TheFallbackPipeIsUsedWhenTheFirstIsMissing) {
  EXPECT_EQ(SendAudioTestCmd(nullptr, 3), -1);
  EXPECT_EQ(send("out_devices_test=0"), -1);
  AudioPipe fallback(root, kAudioPipeFallbackPath);
  EXPECT_EQ(send("out_devices_test=0"), 18);
  EXPECT_EQ(fallback.wait_commands(1), Commands{"out_devices_test=0"});
}

// The full pipe refuses every write: one first try and 100 repeats make 101 warnings. The call
// then returns 0, for no bytes written.
TEST_F(AudioPipeCommands, AStalledReaderIsWaitedForOneSecondAtMost) {
  AudioPipe pipe(root, kAudioPipePath);
  pipe.fill();
  EXPECT_EQ(send("out_devices_test=0"), 0);
  EXPECT_TRUE(log.has(3, "FACTORY", "SendAudioTestCmd: pipe write error ,bytes read is 0"));
  EXPECT_EQ(
      htest::count_text(log.records(), "FACTORY", "SendAudioTestCmd: pipe_write_warning ret is -1"),
      101u);
}

TEST_F(AudioPipeCommands, AReaderThatReadsAgainGetsTheWholeCommand) {
  AudioPipe pipe(root, kAudioPipePath);
  pipe.fill();
  auto written = std::async(std::launch::async, send, "out_devices_test=0");
  // The pipe is drained only after a refused write was logged, so the command must get through on
  // a later try.
  ASSERT_TRUE(
      linecheck_test::wait_for_record(log, "SendAudioTestCmd: pipe_write_warning ret is -1"));
  pipe.drain();
  EXPECT_EQ(written.get(), 18);
  EXPECT_EQ(pipe.wait_commands(1), Commands{"out_devices_test=0"});
}

class Headset : public AudioPages {
 protected:
  std::string node() const { return root.path(kHeadsetStateNode); }
};

// Three key changes pass the page with no operator key. In "1--1" the state is 1 and the one
// before it -1; the four text lines are rows 2 to 5.
TEST_F(Headset, ThreeKeyChangesPassWithAHeadsetWithMicrophone) {
  root.write_file(kHeadsetStateNode, "1");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  auto code = std::async(std::launch::async, test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  ASSERT_TRUE(headset_keys.wait_open());
  headset_keys.key(KEY_MEDIA, 1);
  headset_keys.key(KEY_MEDIA, 0);
  headset_keys.key(KEY_MEDIA, 1);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), (Commands{"1,2,8,2,3,0", "4,,,,,,4,4", "0,2,8,2,3,0"}));
  EXPECT_EQ(result(13), RL_PASS);
  EXPECT_TRUE(log.has(3, "FACTORY", "check_headset_by_node: 1--1"));
  for (int row = 2; row <= 5; ++row) EXPECT_GT(in_row(kPageWhite, row), 0u) << row;
}

// State "2" has no microphone of its own: the loop uses mode 4, and the last field of the "4"
// command is 1 instead of 4.
TEST_F(Headset, WithoutMicrophoneTheMainMicrophoneLoopsIntoTheHeadset) {
  root.write_file(kHeadsetStateNode, "2");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  auto code = std::async(std::launch::async, test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,1"));
  answer(KEY_VOLUMEDOWN);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), (Commands{"1,4,8,2,3,0", "4,,,,,,4,1", "0,4,8,2,3,0"}));
}

TEST_F(Headset, APulledHeadsetRefusesThePassKeyAgain) {
  root.write_file(kHeadsetStateNode, "1");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  auto code = std::async(std::launch::async, test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  rewrite_in_place(node(), "0");
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=0,0,0,0,0,0"));
  EXPECT_GT(in_row(kPageRed, 2), 0u);  // "请插入耳机!"
  // No white pixel is left in row 3, so the line about the microphone was wiped when the headset
  // was pulled.
  EXPECT_EQ(in_row(kPageWhite, 3), 0u);
  keys.press(KEY_VOLUMEDOWN);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
  keys.press(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(result(13), RL_FAIL);
  EXPECT_TRUE(log.has(3, "FACTORY", "check_headset_by_node: 0-1"));
}

// The worker cannot open the key device and starts no loop; the stop command is the only one sent.
// The pass key (114) is logged but does not end the page.
TEST_F(Headset, WithoutTheKeyDeviceOnlyFailRemains) {
  root.write_file(kHeadsetStateNode, "1");
  auto code = std::async(std::launch::async, test_headset_start);
  ASSERT_TRUE(wait_for("check_headset_by_node: open headset-keyboard failed"));
  answer(KEY_VOLUMEDOWN);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
  keys.press(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(loop_commands(), Commands{"0,2,8,2,3,0"});
}

class HeadsetEvents : public AudioPages {
 protected:
  void SetUp() override {
    AudioPages::SetUp();
    std::strcpy(sensor_names[SENSOR_HDE], "headset-jack");
    std::strcpy(sensor_names[SENSOR_HDK], "headset-keyboard");
  }
  // sensor_names is shared by the whole process. The names are emptied so that a later test does
  // not look for devices that existed only here.
  void TearDown() override {
    sensor_names[SENSOR_HDE][0] = '\0';
    sensor_names[SENSOR_HDK][0] = '\0';
    AudioPages::TearDown();
  }
};

TEST_F(HeadsetEvents, TheJackReportSwitchesTheLoopAndKeyChangesPass) {
  htest::InputDevice jack(root, 1, "headset-jack");
  htest::InputDevice headset_keys(root, 2, "headset-keyboard");
  auto code = std::async(std::launch::async, test_headset_start);
  ASSERT_TRUE(jack.wait_open());
  ASSERT_TRUE(headset_keys.wait_open());
  jack.send(EV_SW, SW_HEADPHONE_INSERT, 1);
  jack.send(EV_SW, SW_MICROPHONE_INSERT, 1);
  // The two switch reports take effect together at this synchronisation, so the page sees a
  // headset with a microphone and not first one without.
  jack.sync();
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  EXPECT_GT(in_row(kPageWhite, 5), 0u);  // the key-state line
  // Three changes of the volume key (1, 0, 1) pass the page, just as the media key does in the
  // state node test.
  for (int value : {1, 0, 1}) headset_keys.key(KEY_VOLUMEUP, value);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), (Commands{"0,0,0,0,0,0", "1,1,8,2,3,0", "4,,,,,,4,4", "0,1,8,2,3,0"}));
  EXPECT_EQ(result(13), RL_PASS);
}

}  // namespace
}  // namespace linecheck
