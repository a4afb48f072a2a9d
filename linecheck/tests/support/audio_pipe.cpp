/*
 * Holds both ends of a FIFO in one object and gathers what arrives in received_, which grows until
 * drain() cuts filler out of it. wait_commands() splits that whole text anew, so commands returned
 * by an earlier call come back again. After fill(), call drain() before the next wait_commands(),
 * which would otherwise keep the filler as part of the text.
 */
#include "audio_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace linecheck_test {

namespace {

constexpr std::string_view kCommandStart = "out_devices_test=";

std::vector<std::string> split_commands(const std::string& bytes) {
  std::vector<std::string> commands;
  size_t start = bytes.find(kCommandStart);
  while (start != std::string::npos) {
    // Searching from start + 1 skips the marker just found. In
    // "out_devices_test=1out_devices_test=2" the next marker is at 18, so the first command is 18
    // bytes; the last runs to the end.
    const size_t next = bytes.find(kCommandStart, start + 1);
    commands.push_back(bytes.substr(start, next == std::string::npos ? next : next - start));
    start = next;
  }
  return commands;
}

}  // namespace

AudioPipe::AudioPipe(const htest::HandsetRoot& root, const std::string& device_path) {
  const std::string path = root.path(device_path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
  // The reader has to be opened first: a non-blocking open for writing fails while a FIFO has no
  // reader.
  reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader_ < 0 || writer_ < 0) throw std::runtime_error("open " + path);
}

AudioPipe::~AudioPipe() {
  close(writer_);
  close(reader_);
}

void AudioPipe::read_available() {
  char buf[4096];
  ssize_t n;
  while ((n = read(reader_, buf, sizeof(buf))) > 0) received_.append(buf, n);
}

std::vector<std::string> AudioPipe::wait_commands(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  read_available();
  while (split_commands(received_).size() < count && std::chrono::steady_clock::now() < deadline) {
    // The short time-out lets the loop look at the deadline again when nothing arrives.
    pollfd ready{reader_, POLLIN, 0};
    poll(&ready, 1, 50);
    read_available();
  }
  return split_commands(received_);
}

void AudioPipe::fill() {
  // On Linux a non-blocking write of 4096 bytes goes in whole or not at all, so this loop can stop
  // with some room left.
  const std::string block(4096, 'x');
  while (write(writer_, block.data(), block.size()) > 0) {
  }
  // The last few bytes that fit.
  while (write(writer_, "x", 1) > 0) {
  }
}

void AudioPipe::drain() {
  const size_t kept = received_.size();
  read_available();
  // The filler is gone; a command written once there was room stays.
  const size_t filler = received_.find_first_not_of('x', kept);
  // Only the leading run of 'x' after kept goes: with 18 bytes kept and "xxxxout_devices_test=1"
  // just read, filler is 22 and 4 bytes are erased.
  received_.erase(kept, (filler == std::string::npos ? received_.size() : filler) - kept);
}

}  // namespace linecheck_test
