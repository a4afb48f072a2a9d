// The voice wake-up test: the DSP's firmware is loaded, the operator starts the recognition,
// the wake-up stimulus is played, and a wake-up reported by the DSP within 30 s passes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"
#include "platform/mixer.h"

namespace linecheck {

namespace {

// Runs the wake-up test on three threads: the page waits for a button code while one thread reads
// the DSP and another keeps the time limit. Both threads answer the page through virtual keys, 1
// for a wake-up and 2 for the time-out. They share the file's static state with the page, so
// run_recognition stops and joins them before test_soundtrigger_start closes the DSP and the
// mixer.
constexpr const char* kWakeUpStimulus = "/system/etc/linecheck/sleep.pcm";
constexpr unsigned long kStopRecognition = 2;
// Bounds each DSP read, so that the reading thread looks at recognition_stop regularly and can be
// joined.
constexpr int kReadLimitMs = 100;
constexpr auto kRecognitionTime = std::chrono::seconds(30);

// The test's state, reset at its start. Steps on a resource that did not open are skipped.
int dsp_fd = -1;
mixer* dsp_mixer = nullptr;
mixer_ctl* micbias = nullptr;
// Holds a joinable thread only while recognition_started is true.
pthread_t recognition_thread;
bool recognition_started = false;
std::atomic<int> recognition_stop{0};
// 1 while the time limit runs; stop_timer sets it to 0 to end the timer early.
std::atomic<int> timeout_flag{0};
std::mutex timeout_mutex;
std::condition_variable timeout_cleared;
int row = 2;

// Success is a count of 1, so the text must be a single character, as "0" and "1" are.
void write_dsp(const char* text) {
  if (dsp_fd < 0) return;
  if (platform::device_write(dsp_fd, text, std::strlen(text)) != 1) {
    FLOG("%s: write dsp  error!\n");
  }
}

void set_micbias(int value) {
  if (micbias != nullptr) mixer_ctl_set_value(micbias, 0, value);
}

void show_line(int colour, const char* text) {
  ui_set_color(colour);
  row = ui_show_text(row, 0, text);
  gr_flip();
}

void soundtrigger_test_init() {
  const std::string device = platform::handset_path(kSoundTriggerDevice);
  dsp_fd = platform::device_open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (dsp_fd < 0) FLOG("%s: can't open dev!\n");
  dsp_mixer = mixer_open(0);
  if (dsp_mixer == nullptr) {
    FLOG("%s: can't open mixer!\n");
  } else {
    micbias = mixer_get_ctl_by_name(dsp_mixer, kSoundTriggerControl);
    if (micbias == nullptr) FLOG("%s: can't get mixer name!\n");
  }
  write_dsp("0");
}

// 0 when the whole firmware went to the DSP in one write.
int soundtrigger_test_load_module() {
  const std::string path = platform::handset_path(kSoundTriggerFirmware);
  base::unique_fd firmware(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!firmware.valid() || fstat(firmware.get(), &st) != 0) {
    FLOG("%s: open %s failed[%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno), __LINE__);
    return -1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::vector<unsigned char> data(size);
  // An empty file is refused before anything is sent to the DSP.
  if (size == 0 || !base::read_fully(firmware.get(), data.data(), size)) {
    FLOG("%s: read firmware failed, size %zu\n", size);
    return -1;
  }
  // Three characters for each of up to six bytes, plus the terminator: 19. The bytes 0x01 and 0xa0
  // give " 01 a0".
  char head[3 * 6 + 1] = {};
  for (size_t i = 0; i < size && i < 6; ++i) {
    std::snprintf(head + 3 * i, sizeof(head) - 3 * i, " %02x", data[i]);
  }
  FLOG("%s: firmware size %zu, head:%s\n", size, head);
  // Without the DSP the load fails, so the recognition is not offered.
  if (dsp_fd < 0) return -1;
  if (platform::device_write(dsp_fd, data.data(), size) != static_cast<ssize_t>(size)) return -1;
  FLOG("%s: load dsp firmware success!\n");
  return 0;
}

void send_pipe_command(const std::string& cmd) {
  SendAudioTestCmd(cmd.c_str(), static_cast<int>(cmd.size()));
}

void stop_timer() {
  {
    // Clearing the flag under the mutex keeps the change from falling between the timer's check
    // and its wait, where the notification would be lost and the join would last until the
    // time-out.
    std::lock_guard lock(timeout_mutex);
    timeout_flag = 0;
  }
  timeout_cleared.notify_all();
}

// From the operator's start to the end of the recognition: the button code.
int run_recognition() {
  show_line(CL_GREEN, "正在进行检测...");
  char cmd[256];
  std::snprintf(cmd, sizeof(cmd),
                "out_devices_test=%d;test_stream_route=0x1;samplerate=48000;channels=2;"
                "filepath=%s;",
                1, platform::handset_path(kWakeUpStimulus).c_str());
  send_pipe_command(cmd);
  soundtrigger_test_start_recognition();
  // Set before the timer starts: with 0 tik_tok would return at once and the test would have no
  // time limit.
  timeout_flag = 1;
  pthread_t timer;
  const bool timing = start_pthread(&timer, tik_tok, nullptr, __func__, "tik_tok");
  // Without the recognition thread or the timer the test cannot end by itself: it fails.
  const int ret =
      timing && recognition_started ? ui_handle_button("成功", nullptr, "失败") : RL_FAIL;
  // The timer is stopped first, so that a button pressed in time is not followed by the time-out
  // line and its fail key.
  stop_timer();
  if (dsp_fd >= 0 && platform::device_ioctl_value(dsp_fd, kStopRecognition, 0) == 0) {
    FLOG("%s: stop recogniton success!\n");
  }
  send_pipe_command("out_devices_test=0");
  // The reader sees this after its current read at the latest. Both joins must come before the
  // caller closes dsp_fd and uses the row again.
  recognition_stop = 1;
  if (recognition_started) pthread_join(recognition_thread, nullptr);
  recognition_started = false;
  if (timing) pthread_join(timer, nullptr);
  return ret;
}

}  // namespace

// Without the DSP no thread starts and recognition_started stays false, which run_recognition
// turns into a fail.
void soundtrigger_test_start_recognition() {
  set_micbias(1);
  if (dsp_fd < 0) return;
  write_dsp("1");
  // Reset before the thread starts, since the previous run left it at 1 and the loop would end at
  // once.
  recognition_stop = 0;
  recognition_started = start_pthread(&recognition_thread, callback_thread_loop, nullptr, __func__,
                                      "callback_thread_loop");
}

// A read time-out only leads to another look at the stop flag. The end of the data, another error
// or a report other than 1 ends the loop without a key, which leaves the result to the operator or
// the timer.
void* callback_thread_loop(void*) {
  while (recognition_stop == 0) {
    unsigned char report = 0;
    const ssize_t n = platform::device_read(dsp_fd, &report, 1, kReadLimitMs);
    if (n < 0 && errno == ETIMEDOUT) continue;
    if (n <= 0) {
      FLOG("%s: mmitest: soundtrigger read end %d\n", static_cast<int>(n));
      break;
    }
    if (report != 1) {
      FLOG("%s: mmitest: soundtrigger abort %d\n", report);
      break;
    }
    FLOG("%s: mmitest: soundtrigger:wake up happened\n");
    // The loop goes on after a wake-up; it ends when run_recognition sets the stop flag.
    push_virtual_key(1);
  }
  return nullptr;
}

void* tik_tok(void*) {
  {
    std::unique_lock lock(timeout_mutex);
    // True means the flag was cleared within the limit, so no key is pushed. The predicate also
    // keeps a spurious wake-up from ending the wait.
    if (timeout_cleared.wait_for(lock, platform::real_duration(kRecognitionTime),
                                 [] { return timeout_flag == 0; })) {
      return nullptr;
    }
  }
  // The main thread reads the row only after joining this thread.
  show_line(CL_RED, "语音识别超时!");
  platform::sleep(1);
  push_virtual_key(2);
  return nullptr;
}

int test_soundtrigger_start() {
  row = 2;
  recognition_started = false;
  ui_clear_screen();
  ui_show_title("- 语音唤醒");
  show_line(CL_WHITE, "语音唤醒正在初始化...");
  soundtrigger_test_init();
  int ret = RL_FAIL;
  if (soundtrigger_test_load_module() != 0) {
    FLOG("%s: load dsp firmware fail!\n");
    show_line(CL_RED, "初始化失败,尝试重新测试!");
    platform::sleep(1);
  } else {
    show_line(CL_GREEN, "初始化完成,按“开始”按键,开始语音识别...");
    int key;
    do {
      // Only the middle button is offered, and its code is RL_NEXT_PAGE. A pass code is ignored,
      // and any other code leaves the result at RL_FAIL.
      key = ui_handle_button(nullptr, "开始", nullptr);
    } while (key == RL_PASS);
    if (key == RL_NEXT_PAGE) ret = run_recognition();
  }
  show_line(ret == RL_PASS ? CL_GREEN : CL_RED, ret == RL_PASS ? "测试成功!" : "测试失败!");
  platform::sleep(1);
  // The bias is switched off while its control still belongs to an open mixer. The pointers and
  // the descriptor are then reset, so that later calls skip them.
  set_micbias(0);
  write_dsp("0");
  mixer_close(dsp_mixer);
  dsp_mixer = nullptr;
  micbias = nullptr;
  if (dsp_fd >= 0) close(dsp_fd);
  dsp_fd = -1;
  save_result(ITEM_SOUNDTRIGGER, ret);
  platform::usleep(500 * 1000);
  return ret;
}

}  // namespace linecheck
