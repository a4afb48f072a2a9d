// What the benchmark's two clients share: the command line, the input read whole, and the
// output written as it comes (to /dev/null while timed).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// A whole input file, mapped: both clients read their input alike, without copying it first
// (on a virtual machine, filling fresh memory costs far more than mapping the cached file).
class Input {
 public:
  explicit Input(const std::string& path) {
    const base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_size <= 0) return;
    const auto size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map != MAP_FAILED) bytes_ = {static_cast<const char*>(map), size};
  }
  ~Input() {
    if (!bytes_.empty()) munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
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
