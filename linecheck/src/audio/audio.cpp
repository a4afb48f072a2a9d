// Audio tests judged by ear: the two microphone-to-speaker loop-backs switched in the modem,
// and the receiver playing the test file through the audio service.
#include "audio/audio.h"

#include <pthread.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>

#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/handset_root.h"

namespace linecheck {

namespace {

constexpr int kReceiverMode = 1;
constexpr const char* kReceiverSample = "/system/media/engtest_sample.pcm";

// Starts at 0 for each receiver test: test_receiver_start posts it once the operator has decided,
// and receiver_thread keeps the sample playing until then.
sem_t receiver_sem;

// One loop-back page: the microphone's loop into the speaker until the operator decides.
int loopback_case(const char* title, const char* text, int in_device, int off_mode, int item) {
  ui_clear_screen();
  ui_show_title(title);
  ui_clear_rows(2, 2);
  ui_set_color(CL_WHITE);
  ui_show_text(2, 0, text);
  gr_flip();
  // Enable 0 goes out first, so a loop still running is switched off before the new one is set up.
  at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
  platform::usleep(5 * 1000);
  at_cmd_audio_loop(1, 1, 8, 2, 3, 0);
  at_cmd_change_outindevice(kOutSpeaker, in_device);
  const int ret = ui_handle_button("成功", nullptr, "失败");
  // Both pages switch on with mode 1 but off with their own mode: the main page sends
  // "AT+TKVLOOP=0,1,8,2,3,0", the auxiliary one "AT+TKVLOOP=0,3,8,2,3,0".
  at_cmd_audio_loop(0, off_mode, 8, 2, 3, 0);
  save_result(item, ret);
  return ret;
}

}  // namespace

void* receiver_thread(void* mode) {
  const int t_mode = *static_cast<const int*>(mode);
  // Returning here skips the wait; the caller's later post then goes unused and its join still
  // succeeds.
  if (t_mode != kReceiverMode) {
    FLOG("%s: not receiver type t_mode=%d\n", t_mode);
    return nullptr;
  }
  char cmd[256];
  const std::string sample = platform::handset_path(kReceiverSample);
  std::snprintf(cmd, sizeof(cmd),
                "out_devices_test=1;test_stream_route=%d;samplerate=44100;channels=2;filepath=%s;",
                1, sample.c_str());
  FLOG("%s: write:%s\n", cmd);
  SendAudioTestCmd(cmd, static_cast<int>(std::strlen(cmd)));
  // A post made before this wait is counted, so an early decision is not lost and the stop command
  // still follows.
  sem_wait(&receiver_sem);
  const char stop[] = "out_devices_test=0";
  SendAudioTestCmd(stop, static_cast<int>(std::strlen(stop)));
  return nullptr;
}

int test_mainloopback_start() {
  return loopback_case("- 回环主路测试", "麦克风与扬声器回路测试中...",
                       kInMainMic, 1, ITEM_MAINLOOPBACK);
}

int test_assisloopback_start() {
  return loopback_case("- 回环辅路测试", "麦克风与SPK回路测试中...", kInAuxMic, 3,
                       ITEM_ASSISLOOPBACK);
}

int test_receiver_start() {
  static int mode;
  mode = kReceiverMode;
  // Must come before the thread starts, since the thread waits on it.
  sem_init(&receiver_sem, 0, 0);
  ui_clear_screen();
  ui_show_title("- 听筒");
  ui_set_color(CL_WHITE);
  ui_show_text(2, 0, "听筒中正在播放...");
  gr_flip();
  pthread_t thread;
  int ret = RL_FAIL;  // no sample played without the thread
  if (start_pthread(&thread, receiver_thread, &mode, __func__, "receiver_thread")) {
    platform::usleep(10 * 1000);
    ret = ui_handle_button("成功", nullptr, "失败");
    sem_post(&receiver_sem);
    // The join lets the stop command go out and ensures that nobody still uses the semaphore when
    // it is destroyed.
    pthread_join(thread, nullptr);
  }
  sem_destroy(&receiver_sem);
  save_result(ITEM_RECEIVER, ret);
  platform::usleep(500 * 1000);
  return ret;
}

}  // namespace linecheck
