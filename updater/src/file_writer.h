// Writes the pieces of one file on a thread of its own, one piece at a time, so that the caller
// can fill its next buffer while the last one goes to disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace updater {

class FileWriter {
 public:
  // Writes to fd, which must stay open while the writer lives.
  explicit FileWriter(int fd);
  // Finishes the piece being written, then ends the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Waits until the piece handed over last is written; false when a write has failed since the
  // writer started (error() then tells why).
  bool wait();
  // Hands over the next piece: the bytes must stay unchanged until wait() returns. Call wait()
  // first.
  void write(const char* data, std::size_t size);
  // The errno of the first failed write, 0 when none failed.
  int error();

 private:
  void run();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace updater
