// The sound paths of the audio tests: loop-backs switched in the modem with AT+TKVLOOP, and
// playback requested from the audio service through its test pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio/audio.h"
#include "base/unique_fd.h"
#include "core/log.h"
#include "modem/at.h"
#include "platform/clock.h"
#include "platform/handset_root.h"

namespace linecheck {

namespace {

// Builds AT+TKVLOOP lines for the modem and writes text commands to the audio service's pipe. The
// two at_cmd functions drop the result of modem_send_at and return 0. SendAudioTestCmd opens and
// closes the pipe on each call, so no state is kept between calls.
constexpr int kMaxVolume = 9;
constexpr int kStallPauseUs = 10 * 1000;
constexpr int kStallPauses = 100;  // 1 s of pauses for a reader that does not read

// With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, so the fallback
// path gets its turn. The caller owns the descriptor.
int open_audio_pipe() {
  for (const char* path : {kAudioPipePath, kAudioPipeFallbackPath}) {
    const std::string node = platform::handset_path(path);
    const int fd = platform::device_open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    FLOG("%s: open %s failed[%d][%s][%d]\n", node.c_str(), errno, std::strerror(errno), __LINE__);
  }
  return -1;
}

}  // namespace

int at_cmd_audio_loop(int enable, int mode, int volume, int type, int format, int delay) {
  FLOG("%s: mmitest en:%d,mode:%d,vol:%d,type:%d,format:%d,delay:%d\n", enable, mode, volume, type,
       format, delay);
  if (volume > kMaxVolume) volume = kMaxVolume;
  // Six ints of up to 11 characters, the 11-character prefix, five commas and the terminator take
  // 83 bytes at most.
  char cmd[96];
  std::snprintf(cmd, sizeof(cmd), "AT+TKVLOOP=%d,%d,%d,%d,%d,%d", enable, mode, volume, type,
                format, delay);
  modem_send_at(-1, cmd, nullptr, 0, kAtDefaultTimeout);
  return 0;
}

int at_cmd_change_outindevice(int out_device, int in_device) {
  FLOG("%s: mmitest:outdevice:%d,indevice:%d\n", out_device, in_device);
  char cmd[64];
  std::snprintf(cmd, sizeof(cmd), "AT+TKVLOOP=4,,,,,,%d,%d", out_device, in_device);
  modem_send_at(-1, cmd, nullptr, 0, kAtDefaultTimeout);
  return 0;
}

// Returns the bytes written, which can be fewer than asked, or -1 without a command or a pipe.
int SendAudioTestCmd(const char* cmd, int bytes) {
  if (cmd == nullptr) return -1;
  base::unique_fd pipe(open_audio_pipe());
  if (!pipe.valid()) return -1;
  int written = 0;
  int pauses = 0;
  while (written < bytes) {
    const ssize_t ret = write(pipe.get(), cmd + written, bytes - written);
    // Saved before the logging below can change errno.
    const int error = errno;
    if (ret > 0) {
      written += static_cast<int>(ret);
      continue;
    }
    if (ret < 0 && (error == EAGAIN || error == EINTR)) {
      FLOG("%s: pipe_write_warning ret is %d\n", static_cast<int>(ret));
      if (error == EINTR) continue;
      // The pauses are counted over the whole command and not reset by progress; interrupted
      // writes do not count.
      if (pauses++ < kStallPauses) {
        platform::usleep(kStallPauseUs);
        continue;
      }
    }
    if (ret < 0) FLOG("%s: pipe write error ,bytes read is %d\n", written);
    break;
  }
  return written;
}

}  // namespace linecheck
