// What the benchmark's two clients share: the command line, the input read whole, and the
// output written as it comes (to /dev/null while timed).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace mirafon_bench {

// "encode W H FPS KBPS IN OUT" (raw frames in, H.264 out) or "decode W H IN OUT" (H.264 in,
// packed I420 frames out).
struct ClientArgs {
  bool encode = false;
  int width = 0;
  int height = 0;
  int fps = 0;
  int kbps = 0;
  std::string in;
  std::string out;

  bool parse(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    encode = mode == "encode";
    if (!(encode ? argc == 8 : mode == "decode" && argc == 6)) return false;
    width = std::atoi(argv[2]);
    height = std::atoi(argv[3]);
    if (encode) {
      fps = std::atoi(argv[4]);
      kbps = std::atoi(argv[5]);
    }
    in = argv[argc - 2];
    out = argv[argc - 1];
    return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 &&
           (!encode || (fps > 0 && kbps > 0));
  }
  size_t frame_size() const { return static_cast<size_t>(width) * height * 3 / 2; }
};

// An input file read piece by piece into memory the reader gives (the raw frames, one at a
// time, into the buffer the frame is encoded from), or whole (a stream). Both clients read
// alike; reading into memory already in use costs little on a virtual machine, where mapping
// or touching fresh memory costs a lot.
class Input {
 public:
  explicit Input(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

  bool ok() const { return fd_.valid(); }
  // Exactly size bytes; false at the end of the file (or on an error).
  bool read(void* to, size_t size) { return base::read_fully(fd_.get(), to, size); }
  std::string whole() {
    std::string bytes;
    char chunk[64 * 1024];
    for (ssize_t n; (n = ::read(fd_.get(), chunk, sizeof(chunk))) > 0;) {
      bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  base::unique_fd fd_;
};

class Output {
 public:
  explicit Output(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~Output() {
    if (file_) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool ok() const { return file_ != nullptr; }
  bool write(const void* bytes, size_t size) {
    return file_ && std::fwrite(bytes, 1, size, file_) == size;
  }
  // Flushes and closes; false when some output was not written.
  bool close() {
    FILE* file = file_;
    file_ = nullptr;
    return file && std::fclose(file) == 0;
  }

 private:
  FILE* file_;
};

}  // namespace mirafon_bench
