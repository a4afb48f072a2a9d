/*
 * Runs a worker thread that shares one piece with the caller under mutex_: write() stores it and
 * sets busy_, run() writes it with the lock released and clears busy_, and wait() blocks until
 * then.
 */
#include "file_writer.h"

#include <cerrno>

#include "base/file_io.h"

namespace updater {

// thread_ is the last member, so the mutex, condition and flags are initialized before run() uses
// them.
FileWriter::FileWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool FileWriter::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  return error_ == 0;
}

void FileWriter::write(const char* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    data_ = data;
    size_ = size;
    busy_ = true;
  }
  changed_.notify_all();
}

int FileWriter::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void FileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A piece handed over before the stop is still written.
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    if (!busy_) return;
    const char* data = data_;
    const std::size_t size = size_;
    const bool skip = error_ != 0;  // after a failure the file is not written any further
    lock.unlock();
    const bool written = skip || base::write_fully(fd_, data, size);
    // errno is taken before locking again, since later calls may change it.
    const int error = written ? 0 : errno;
    lock.lock();
    if (!written) error_ = error;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace updater
