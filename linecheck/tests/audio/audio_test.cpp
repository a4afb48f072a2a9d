// The audio tests run in process with the real UI core: loop-backs against the fake modem,
// playback commands read from the audio test pipe, the headset followed through its state node
// or its input devices.
#include "audio/audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_pipe.h"
#include "core/config.h"
#include "core/families.h"
#include "core/input.h"
#include "core/registry.h"
#include "core/ui.h"
#include "fake_modem.h"
#include "htest/bounds.h"
#include "htest/input_device.h"
#include "htest/process.h"
#include "htest/socket_peer.h"
#include "modem/at.h"
#include "modem/modem.h"
#include "page_test.h"
#include "thread_starts.h"

namespace linecheck {
namespace {

using linecheck_test::AudioPipe;
using Commands = std::vector<std::string>;
using namespace std::chrono_literals;

// A test page run on its own thread; one left waiting by a failed assertion is ended with the
// fail key.
class Page {
 public:
  // launch::async starts the page at once on a new thread. A deferred future would not run it
  // until get(), and the key presses and peer answers that come before get() would have no page to
  // meet.
  explicit Page(int (*test)()) : result_(std::async(std::launch::async, test)) {}
  // After get() the future is no longer valid, so a test that ran to its end skips the loop.
  // Otherwise the key is pushed again every 50 ms until the page returns, because one key may not
  // be enough and the future's own destructor would block on a page that still waits.
  ~Page() {
    while (result_.valid() && result_.wait_for(50ms) != std::future_status::ready) {
      push_virtual_key(2);
    }
  }
  // Blocks until the page returns its code. It can be called once per Page, since
  // std::future::get() leaves the future invalid.
  int get() { return result_.get(); }

 private:
  std::future<int> result_;
};

// Sends the text without its terminating zero, so a full write of "out_devices_test=0" returns 18.
int send(const char* cmd) { return SendAudioTestCmd(cmd, static_cast<int>(std::strlen(cmd))); }

// Rewrites a kept-open node in place, as its driver does.
void rewrite_in_place(const std::string& path, const std::string& value) {
  // There is no O_CREAT or O_TRUNC: the file must exist already, and a descriptor the program
  // holds keeps pointing at the same file. pwrite at offset 0 leaves any longer old tail in place,
  // so callers replace a value with one of the same length, such as "1" with "0".
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, value.data(), value.size(), 0), static_cast<ssize_t>(value.size()));
  close(fd);
}

class AudioPages : public linecheck_test::PageTest {
 protected:
  // The fake channel is a member, so it stands before SetUp runs. The property has to be set
  // before modem_init_func, and the assertion stops a test at once when the modem side did not
  // come up.
  void SetUp() override {
    PageTest::SetUp();
    root.set_property("ro.modem.w.count", "1");
    modem_init_func();
    ASSERT_EQ(modem_ready, 1);
  }
  // modem_ready and the channels belong to the process, not to the fixture, so they are put back
  // here. Otherwise the next test would start with channels to a fake modem that is gone.
  void TearDown() override {
    PageTest::TearDown();
    linecheck_test::close_modem_channels();
  }
  // The loop-back commands the modem has received, in order.
  Commands loop_commands() const {
    // The prefix "AT+TKVLOOP=" is 11 characters long, so "AT+TKVLOOP=1,1,8,2,3,0" is kept as
    // "1,1,8,2,3,0". Other commands the modem got are left out, which lets tests compare the whole
    // list.
    Commands loops;
    for (const std::string& cmd : modem.commands()) {
      if (cmd.starts_with("AT+TKVLOOP=")) loops.push_back(cmd.substr(11));
    }
    return loops;
  }
  // Presses a key once the page waits for the operator.
  void answer(int key) {
    // The page's log record is the signal that it waits. A failed ASSERT here leaves this helper
    // but not the calling test; the Page destructor then ends the page.
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
    keys.press(key);
  }

  // Built from root, which the base class owns, so the channel is created after the root and
  // destroyed before it.
  linecheck_test::ModemChannel modem{root, "/dev/stty_w1"};
};

// The arguments go out in the order enable, mode, volume, type, format, delay. A volume of 12 is
// sent as 9 and 9 stays 9, while the log record still shows the 12 that was asked for.
TEST_F(AudioPages, LoopVolumeIsCappedAtNine) {
  EXPECT_EQ(at_cmd_audio_loop(1, 1, 12, 2, 3, 0), 0);
  EXPECT_EQ(at_cmd_audio_loop(1, 1, 9, 2, 3, 0), 0);
  EXPECT_EQ(loop_commands(), (Commands{"1,1,9,2,3,0", "1,1,9,2,3,0"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "at_cmd_audio_loop: mmitest en:1,mode:1,vol:12,type:2,format:3,delay:0"));
}

// One loop-back page: its entry point, the item its result is stored under, the text in row 2 and
// the full command list in order.
struct LoopbackCase {
  int (*test)();
  int item;
  const char* text;  // the page's line
  Commands commands;
};

class Loopbacks : public AudioPages, public ::testing::WithParamInterface<LoopbackCase> {};

// The command list is compared after get(), when the page has also sent its closing command.
// Comparing it earlier would race with the page's thread.
TEST_P(Loopbacks, TheLoopRunsUntilTheOperatorPasses) {
  Page code(GetParam().test);
  answer(KEY_VOLUMEDOWN);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), GetParam().commands);
  EXPECT_EQ(result(GetParam().item), RL_PASS);
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, GetParam().text}}));
}

// Each list is a reset, the start with volume 8, the eight-field "4" command and the stop, whose
// first field is 0. The pages differ in the last field of the "4" command (1 or 2) and in the mode
// of the stop (1 or 3).
INSTANTIATE_TEST_SUITE_P(
    Audio, Loopbacks,
    ::testing::Values(LoopbackCase{test_mainloopback_start,
                                   ITEM_MAINLOOPBACK,
                                   "麦克风与扬声器回路测试中...",
                                   {"0,0,0,0,0,0", "1,1,8,2,3,0", "4,,,,,,2,1", "0,1,8,2,3,0"}},
                      LoopbackCase{test_assisloopback_start,
                                   ITEM_ASSISLOOPBACK,
                                   "麦克风与SPK回路测试中...",
                                   {"0,0,0,0,0,0", "1,1,8,2,3,0", "4,,,,,,2,2", "0,3,8,2,3,0"}}));

// A loop-back command whose answer is lost costs its own wait and one of the next command on
// the channel: the later commands, the next loop-back page and the SIM test have their own answers.
TEST_F(AudioPages, ALostLoopAnswerCostsItsOwnCommandOnly) {
  // The arrival number counts how often this command came in, from 0. Only the first one gets an
  // empty reply, which means no answer; the reset sent by the second page is arrival 1 and gets
  // its OK.
  modem.script("AT+TKVLOOP=0,0,0,0,0,0", [](int arrival) {
    return arrival == 0 ? std::string() : linecheck_test::reply_lines({"OK"});
  });
  // Counts the time-outs logged since the last log.clear(), so each stage of the test can be
  // checked by itself.
  const auto time_outs = [&] {
    return htest::count_text(log.records(), "FACTORY", "modem_send_at: mmitest select time out");
  };
  {
    Page code(test_mainloopback_start);
    answer(KEY_VOLUMEDOWN);
    EXPECT_EQ(code.get(), RL_PASS);
  }
  // Two time-outs out of four commands: the unanswered reset and the start command after it. The
  // "4" command and the stop already get their own answers.
  EXPECT_EQ(time_outs(), 2u);
  log.clear();
  {
    Page code(test_mainloopback_start);
    answer(KEY_VOLUMEDOWN);
    EXPECT_EQ(code.get(), RL_PASS);
  }
  EXPECT_EQ(time_outs(), 0u);
  // The SIM pre-test needs no key, so it runs on the test's own thread. It passes only if it reads
  // its own reply and not one left over from the loop commands.
  modem.reply("AT+EUICC?", linecheck_test::reply_lines({"+EUICC: 0", "OK"}));
  EXPECT_EQ(test_sim_pretest(), RL_PASS);
  EXPECT_EQ(time_outs(), 0u);
}

TEST_F(AudioPages, TheReceiverPlaysTheSampleUntilTheOperatorDecides) {
  // The pipe must exist before the page starts, or the play command would find no reader.
  // wait_commands gives the list from the beginning, so the second check holds both the play
  // command and the stop that follows the operator's decision.
  AudioPipe pipe(root, kAudioPipePath);
  Page code(test_receiver_start);
  std::string play = "out_devices_test=1;test_stream_route=1;samplerate=44100;channels=2;filepath=";
  play += root.path("/system/media/engtest_sample.pcm") + ";";
  EXPECT_EQ(pipe.wait_commands(1), Commands{play});
  answer(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(pipe.wait_commands(2), (Commands{play, "out_devices_test=0"}));
  EXPECT_EQ(result(ITEM_RECEIVER), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "receiver_thread: write:" + play));
}

// Needs neither page nor modem. The time scale of 50 shortens the program's waits: one second of
// program time takes about 20 ms.
class AudioPipeCommands : public htest::HandsetTest {
 protected:
  linecheck_test::TimeScale scale{50};
  htest::LogCapture log;
};

// A null command and a command with no pipe to write to both give -1. Once the fallback pipe
// exists the same call returns its 18 bytes, although the first pipe is still missing.
TEST_F(AudioPipeCommands, TheFallbackPipeIsUsedWhenTheFirstIsMissing) {
  EXPECT_EQ(SendAudioTestCmd(nullptr, 3), -1);
  EXPECT_EQ(send("out_devices_test=0"), -1);
  AudioPipe fallback(root, kAudioPipeFallbackPath);
  EXPECT_EQ(send("out_devices_test=0"), 18);
  EXPECT_EQ(fallback.wait_commands(1), Commands{"out_devices_test=0"});
}

// A result of 0 means the pipe was opened but took nothing, unlike the -1 for a missing pipe. The
// 101 warnings are the first refused write and 100 repeats, which bounds the wait.
TEST_F(AudioPipeCommands, AStalledReaderIsWaitedForOneSecondAtMost) {
  AudioPipe pipe(root, kAudioPipePath);
  pipe.fill();
  EXPECT_EQ(send("out_devices_test=0"), 0);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "SendAudioTestCmd: pipe write error ,bytes read is 0"));
  EXPECT_EQ(
      htest::count_text(log.records(), "FACTORY", "SendAudioTestCmd: pipe_write_warning ret is -1"),
      101u);
}

TEST_F(AudioPipeCommands, AReaderThatReadsAgainGetsTheWholeCommand) {
  AudioPipe pipe(root, kAudioPipePath);
  pipe.fill();
  auto written = std::async(std::launch::async, send, "out_devices_test=0");
  // The warning proves that the writer has already met the full pipe. Draining before that would
  // let the first write succeed, and the retry would go untested.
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

// State "1" is a headset with a microphone. The worker passes the page by itself on the third key
// change (1, 0, 1), so no operator key is pressed. The log text "1--1" is the new state 1, a dash
// and the earlier state -1, which stands for no state read yet.
TEST_F(Headset, ThreeKeyChangesPassWithAHeadsetWithMicrophone) {
  root.write_file(kHeadsetStateNode, "1");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  // Keys sent before the program holds the device could be missed, and the count of three changes
  // would never be reached.
  ASSERT_TRUE(headset_keys.wait_open());
  headset_keys.key(KEY_MEDIA, 1);
  headset_keys.key(KEY_MEDIA, 0);
  headset_keys.key(KEY_MEDIA, 1);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), (Commands{"1,2,8,2,3,0", "4,,,,,,4,4", "0,2,8,2,3,0"}));
  EXPECT_EQ(result(ITEM_HEADSET), RL_PASS);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "check_headset_by_node: 1--1"));
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "耳机已插入!"},
                            {CL_WHITE, "耳机带有麦克风"},
                            {CL_WHITE, "麦克风与耳机回路测试中...."},
                            {CL_WHITE, "耳机按键状态:按下"}}));
}

// The worker's last pass key, queued once the operator has decided, goes with the page.
TEST_F(Headset, TheWorkersLastKeyIsNotLeftForTheNextPage) {
  root.write_file(kHeadsetStateNode, "1");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  answer(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "check_headset_by_node: 1--1"));
  // The worker has its own thread and can queue a key after the page took the operator's. A key
  // left here would answer the next page before its operator does.
  EXPECT_TRUE(queued_keys().empty());
}

// The key device hangs up while a headset is in: the worker drops it and still follows the
// state node; the operator decides.
TEST_F(Headset, AKeyDeviceThatHangsUpIsDropped) {
  root.write_file(kHeadsetStateNode, "1");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  ASSERT_TRUE(headset_keys.wait_open());
  headset_keys.hang_up();
  ASSERT_TRUE(htest::eventually(
      [&] { return log.has_containing("FACTORY", "check_headset_by_node: input device fd = "); }));
  // A descriptor that has hung up is reported as ready on every poll, so a worker that kept it
  // would loop without pause. The 300 ms sleep gives such a loop time to show.
  EXPECT_TRUE(htest::waits_without_spinning([] { std::this_thread::sleep_for(300ms); }));
  // Pulling the headset after the hang-up shows that the worker is still alive: it answers the
  // change with the all-zero reset command.
  rewrite_in_place(node(), "0");
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=0,0,0,0,0,0"));
  answer(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
}

// State "2" is a headset without a microphone. The loop starts in mode 4 instead of 2, and the "4"
// command ends in 1, as on the main loop-back page, instead of 4.
TEST_F(Headset, WithoutMicrophoneTheMainMicrophoneLoopsIntoTheHeadset) {
  root.write_file(kHeadsetStateNode, "2");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,1"));
  answer(KEY_VOLUMEDOWN);
  EXPECT_EQ(code.get(), RL_PASS);
  EXPECT_EQ(loop_commands(), (Commands{"1,4,8,2,3,0", "4,,,,,,4,1", "0,4,8,2,3,0"}));
}

TEST_F(Headset, APulledHeadsetRefusesThePassKeyAgain) {
  root.write_file(kHeadsetStateNode, "1");
  htest::InputDevice headset_keys(root, 1, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  rewrite_in_place(node(), "0");
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=0,0,0,0,0,0"));
  // The first line turns into the red prompt and the line below it is blanked, so no text about
  // the pulled headset stays on the page.
  EXPECT_TRUE(rows_show(2, {{CL_RED, "请插入耳机!"}, {CL_WHITE, ""}}));
  keys.press(KEY_VOLUMEDOWN);
  // The record shows that the page took the pass key (114) and did not end. The fail key then ends
  // it, and the stored result confirms that the pass was refused.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
  keys.press(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(result(ITEM_HEADSET), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "check_headset_by_node: 0-1"));
}

// The loop never starts without the key device, so the only loop-back command is the stop. The
// pass key is seen but refused, which leaves the fail key as the way out.
TEST_F(Headset, WithoutTheKeyDeviceOnlyFailRemains) {
  root.write_file(kHeadsetStateNode, "1");
  Page code(test_headset_start);
  ASSERT_TRUE(wait_for("check_headset_by_node: open headset-keyboard failed"));
  answer(KEY_VOLUMEDOWN);
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest key=114"));
  keys.press(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(loop_commands(), Commands{"0,2,8,2,3,0"});
}

class HeadsetEvents : public AudioPages {
 protected:
  // Waits until the worker holds the device (not only a look at its name).
  bool wait_opened(const htest::InputDevice& device) {
    // The device path tells the jack's record from the key device's. The wait ends after 1000
    // rounds of 10 ms, about 10 seconds, and then reports false.
    const std::string opened = "get_sensor_name: open '" + device.path() + "' OK";
    for (int i = 0; i < 1000; ++i) {
      if (log.has_containing("FACTORY", opened)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The tests create their input devices under these two names. No state node is written here, and
  // the worker logs as check_headset_by_event instead of check_headset_by_node.
  void SetUp() override {
    AudioPages::SetUp();
    std::strcpy(sensor_names[SENSOR_HDE], "headset-jack");
    std::strcpy(sensor_names[SENSOR_HDK], "headset-keyboard");
  }
};

class HeadsetJackSync : public HeadsetEvents, public ::testing::WithParamInterface<bool> {};

// With the jack's own synchronisation, or with the key device's: a synchronisation applies the
// jack's report and the key together.
TEST_P(HeadsetJackSync, TheJackReportSwitchesTheLoopAndKeyChangesPass) {
  htest::InputDevice jack(root, 1, "headset-jack");
  htest::InputDevice headset_keys(root, 2, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(wait_opened(jack));
  ASSERT_TRUE(wait_opened(headset_keys));
  jack.send(EV_SW, SW_HEADPHONE_INSERT, 1);
  jack.send(EV_SW, SW_MICROPHONE_INSERT, 1);
  // Without the jack's own synchronisation nothing has been applied yet, so there is no loop
  // command or key line to check. The first key then brings in both the jack's report and itself,
  // and the final command list is the same.
  if (GetParam()) {
    jack.sync();
    ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
    EXPECT_TRUE(rows_show(5, {{CL_WHITE, "耳机按键状态:释放"}}));
  }
  for (int value : {1, 0, 1}) headset_keys.key(KEY_VOLUMEUP, value);
  EXPECT_EQ(code.get(), RL_PASS);
  // Followed through events, the page begins with a reset and uses mode 1, while the state node
  // path starts directly with mode 2.
  EXPECT_EQ(loop_commands(), (Commands{"0,0,0,0,0,0", "1,1,8,2,3,0", "4,,,,,,4,4", "0,1,8,2,3,0"}));
  EXPECT_EQ(result(ITEM_HEADSET), RL_PASS);
}

INSTANTIATE_TEST_SUITE_P(Audio, HeadsetJackSync, ::testing::Bool());

// The key device hangs up: the worker drops it, and the jack's reports still switch the loop.
TEST_F(HeadsetEvents, ADeviceThatHangsUpIsDropped) {
  htest::InputDevice jack(root, 1, "headset-jack");
  htest::InputDevice headset_keys(root, 2, "headset-keyboard");
  Page code(test_headset_start);
  ASSERT_TRUE(wait_opened(jack));
  ASSERT_TRUE(wait_opened(headset_keys));
  ASSERT_TRUE(headset_keys.wait_open());  // taken by the peer too
  headset_keys.hang_up();
  ASSERT_TRUE(htest::eventually(
      [&] { return log.has_containing("FACTORY", "check_headset_by_event: input device fd = "); }));
  EXPECT_TRUE(htest::waits_without_spinning([] { std::this_thread::sleep_for(300ms); }));
  jack.send(EV_SW, SW_HEADPHONE_INSERT, 1);
  jack.send(EV_SW, SW_MICROPHONE_INSERT, 1);
  jack.sync();
  ASSERT_TRUE(modem.wait_command("AT+TKVLOOP=4,,,,,,4,4"));
  answer(KEY_POWER);
  EXPECT_EQ(code.get(), RL_FAIL);
}

// The wake-up DSP's peer: the program's writes ('W'), requests ('I') and the reports it reads.
class SoundTrigger : public linecheck_test::PageTest {
 protected:
  // The control file is the stand-by state of the mixer: the tests expect the power line to be
  // switched during a recognition and to read 0 again afterwards.
  void SetUp() override {
    PageTest::SetUp();
    root.write_file("/dev/snd/controlC0", "DAC volume=5\nmicbias2 power=0\n");
  }
  // SOCK_SEQPACKET keeps message borders, so one write of the program is one read_message here.
  // Call this before the page starts; the other helpers use dsp and need it to be set.
  void listen() { dsp.emplace(root.path(kSoundTriggerDevice), SOCK_SEQPACKET); }
  void expect_write(const std::string& bytes) { EXPECT_EQ(dsp->read_message(), "W" + bytes); }
  // Starts the recognition once the firmware is in.
  void start(const std::string& firmware) {
    ASSERT_TRUE(dsp->accept());
    expect_write("0");
    expect_write(firmware);
    ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
    keys.press(KEY_VIR_NEXT_PAGE);
    expect_write("1");
  }
  // Answers the stop request as the driver does.
  void answer_stop() {
    // The lengths are given because the messages hold zero bytes, at which a plain C string would
    // end. Request and answer are both 9 bytes: a letter, four bytes and a four-byte value.
    const std::string value(4, '\0');
    EXPECT_EQ(dsp->read_message(), std::string("I\x02\0\0\0", 5) + value);
    dsp->send(std::string("A\0\0\0\0", 5) + value);
  }
  std::string stimulus() const {
    std::string text = "out_devices_test=1;test_stream_route=0x1;samplerate=48000;channels=2;";
    return text + "filepath=" + root.path("/system/etc/linecheck/sleep.pcm") + ";";
  }

  // Empty until listen(), so a test can run with no device at all.
  std::optional<htest::SocketPeer> dsp;
};

// A missing firmware file (nullopt) and an empty one ("") are different cases with different log
// records.
struct LoadCase {
  const char* name;
  bool device;
  std::optional<std::string> firmware;
  const char* logged;
};

class FirmwareLoads : public SoundTrigger, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(FirmwareLoads, ALoadThatFailsFailsTheTest) {
  if (GetParam().firmware) root.write_file(kSoundTriggerFirmware, *GetParam().firmware);
  if (GetParam().device) listen();
  Page code(test_soundtrigger_start);
  if (GetParam().device) {
    ASSERT_TRUE(dsp->accept());
    expect_write("0");
  }
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(result(ITEM_SOUNDTRIGGER), RL_FAIL);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "test_soundtrigger_start: load dsp firmware fail!"));
  EXPECT_TRUE(log.has_containing("FACTORY", GetParam().logged)) << GetParam().logged;
  EXPECT_TRUE(rows_show(2, {{CL_WHITE, "语音唤醒正在初始化..."},
                            {CL_RED, "初始化失败,尝试重新测试!"},
                            {CL_RED, "测试失败!"}}));
  // The closing "0" is written on the failure path too. It waits in the socket, so it can be read
  // after the page has ended.
  if (GetParam().device) expect_write("0");
  // The microphone bias is switched off but never on, since the load failed before a recognition
  // could start.
  EXPECT_EQ(root.records("mixer"), (Commands{"0 0 0 micbias2 power"}));
}

// The third case has firmware on disk, so the absent device is the only thing that can fail it.
INSTANTIATE_TEST_SUITE_P(
    Audio, FirmwareLoads,
    ::testing::Values(LoadCase{"Missing", true, std::nullopt, "SMicTD1.dat failed"},
                      LoadCase{"Empty", true, "", "read firmware failed, size 0"},
                      LoadCase{"NoDevice", false, "\x01\x02", "can't open dev!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The firmware has a zero byte in the middle; the size of 3 and the logged head "5a 00 01" show
// that it is handled by length and not as a string.
TEST_F(SoundTrigger, AWakeUpPassesAndTheSilentDspDoesNotHoldTheEnd) {
  const linecheck_test::TimeScale slower{5};  // 6 s to recognise: no time-out under load
  root.write_file(kSoundTriggerFirmware, std::string("\x5a\x00\x01", 3));
  AudioPipe pipe(root, kAudioPipePath);
  listen();
  Page code(test_soundtrigger_start);
  start(std::string("\x5a\x00\x01", 3));
  // The page logs this record once before the recognition and again during it. Waiting for the
  // second one keeps the report from arriving too early.
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", 2));
  dsp->send("R\x01");
  answer_stop();
  expect_write("0");
  EXPECT_EQ(code.get(), RL_PASS);  // the DSP said nothing more and kept the connection
  EXPECT_EQ(result(ITEM_SOUNDTRIGGER), RL_PASS);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "soundtrigger_test_load_module: firmware size 3, head: 5a 00 01"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "callback_thread_loop: mmitest: soundtrigger:wake up happened"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "run_recognition: stop recogniton success!"));
  EXPECT_EQ(pipe.wait_commands(2), (Commands{stimulus(), "out_devices_test=0"}));
  // The third number is the value set: 1 for the recognition, then 0. The control file therefore
  // ends as SetUp wrote it.
  EXPECT_EQ(root.records("mixer"), (Commands{"0 0 1 micbias2 power", "0 0 0 micbias2 power"}));
  EXPECT_EQ(root.read_file("/dev/snd/controlC0"), "DAC volume=5\nmicbias2 power=0\n");
}

// Without the bias control the recognition still runs, but no mixer change is recorded. The DSP
// sends no report, so the program itself asks for the stop when its time is up.
TEST_F(SoundTrigger, ThirtySilentSecondsFailWithoutTheMixerControl) {
  root.write_file("/dev/snd/controlC0", "DAC volume=5\n");
  root.write_file(kSoundTriggerFirmware, "fw");
  listen();
  Page code(test_soundtrigger_start);
  start("fw");
  answer_stop();
  EXPECT_EQ(code.get(), RL_FAIL);
  EXPECT_EQ(result(ITEM_SOUNDTRIGGER), RL_FAIL);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "soundtrigger_test_init: can't get mixer name!"));
  EXPECT_FALSE(log.has(htest::kDebug, "FACTORY",
                       "callback_thread_loop: mmitest: soundtrigger:wake up happened"));
  EXPECT_TRUE(rows_show(5, {{CL_RED, "语音识别超时!"}, {CL_RED, "测试失败!"}}));
  EXPECT_TRUE(root.records("mixer").empty());
}

// Neither the recognition thread nor the timer can be started: the recognition fails at once
// (it could never end by itself), and the DSP is stopped and put back as after any recognition.
TEST_F(SoundTrigger, WithoutItsThreadsTheRecognitionFailsAtOnce) {
  root.write_file(kSoundTriggerFirmware, "fw");
  listen();
  Page code(test_soundtrigger_start);
  ASSERT_TRUE(dsp->accept());
  expect_write("0");
  expect_write("fw");
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key"));
  {
    // The page's own thread is already running, so just the threads it starts from here on are
    // refused. The object lives until the page has returned. Error 11 in the records is EAGAIN,
    // the usual pthread_create failure.
    const linecheck_test::ThreadStartsFail starts_fail;
    keys.press(KEY_VIR_NEXT_PAGE);
    expect_write("1");
    ASSERT_TRUE(htest::eventually([&] {
      return log.has_containing("FACTORY",
                                "run_recognition: mmitest create tik_tok thread failed.[11][");
    }));
    answer_stop();
    expect_write("0");
    EXPECT_EQ(code.get(), RL_FAIL);
  }
  EXPECT_EQ(result(ITEM_SOUNDTRIGGER), RL_FAIL);
  EXPECT_TRUE(log.has_containing("FACTORY",
                                 "soundtrigger_test_start_recognition: mmitest create "
                                 "callback_thread_loop thread failed.[11]["));
  EXPECT_TRUE(rows_show(4, {{CL_GREEN, "正在进行检测..."}, {CL_RED, "测试失败!"}}));
}

TEST_F(SoundTrigger, AnotherReportEndsTheRecognitionAndTheOperatorDecides) {
  const linecheck_test::TimeScale slower{5};  // 6 s to recognise: no time-out under load
  root.write_file(kSoundTriggerFirmware, "fw");
  listen();
  Page code(test_soundtrigger_start);
  start("fw");
  // A report of 7 ends the recognition without a verdict, whereas 1 passes the test by itself. The
  // page therefore waits a second time, and the operator's key gives the result.
  dsp->send("R\x07");
  ASSERT_TRUE(wait_for("callback_thread_loop: mmitest: soundtrigger abort 7"));
  ASSERT_TRUE(wait_for("ui_handle_button: mmitest waite key", 2));
  keys.press(KEY_VOLUMEDOWN);
  answer_stop();
  EXPECT_EQ(code.get(), RL_PASS);
}

}  // namespace
}  // namespace linecheck
