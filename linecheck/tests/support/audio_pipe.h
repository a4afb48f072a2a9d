// The audio service's end of the audio test pipe: a FIFO in the handset root, held open for
// reading (and by a writer of its own, so that the program's commands never meet a hung-up
// pipe). Commands arrive back to back; each begins with "out_devices_test=".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "htest/handset_root.h"

namespace linecheck_test {

class AudioPipe {
 public:
  // Makes the FIFO at the device path ("/dev/pipe/mmi.audio.ctrl") and opens both ends.
  AudioPipe(const htest::HandsetRoot& root, const std::string& device_path);
  ~AudioPipe();
  AudioPipe(const AudioPipe&) = delete;
  AudioPipe& operator=(const AudioPipe&) = delete;

  // Reads until `count` commands have arrived in all (up to 10 s); returns all read so far.
  std::vector<std::string> wait_commands(size_t count);
  // Fills the pipe with bytes of its own until a write would block (the service stalls).
  void fill();
  // Reads the pipe again, dropping the filler (the service reads again).
  void drain();

 private:
  void read_available();

  int reader_ = -1;
  int writer_ = -1;
  std::string received_;
};

}  // namespace linecheck_test
