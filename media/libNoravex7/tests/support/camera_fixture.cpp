/*
 * Gives the camera tests their time limit, their frame store and their readers of the journal. The
 * delivering thread copies frames into FrameCollector under its mutex, and tests take copies under
 * the same mutex, so they can poll while a preview runs. The CameraTest helpers search the journal
 * and make the source frames whose bytes a test compares with what was delivered.
 */
#include "camera_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "htest/files.h"
#include "htest/process.h"

namespace noravex_test {

void finishes_within(std::chrono::seconds limit, const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  if (finished.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "still running after " << limit.count() << " s";
    // _Exit does not flush stdio, so the failure message would be lost without this.
    std::fflush(stdout);
    std::_Exit(1);
  }
  worker.join();
}

void FrameCollector::callback(int width, int height, int kind, void* data, int size, void* user) {
  auto* self = static_cast<FrameCollector*>(user);
  std::lock_guard lock(self->mutex_);
  ++self->count_;
  if (self->frames_.size() < self->keep_) {
    self->frames_.push_back({width, height, kind, std::string(static_cast<char*>(data), size)});
  }
}

size_t FrameCollector::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<Frame> FrameCollector::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::string CameraTest::last_parameters(int id) const {
  // The space after the id keeps camera 1 from matching the lines of camera 10.
  const std::string prefix = "setParameters " + std::to_string(id) + " ";
  std::string last;
  for (const std::string& line : journal()) {
    if (line.starts_with(prefix)) last = line.substr(prefix.size());
  }
  return last;
}

std::string CameraTest::make_frames(const std::string& device_path, int width, int height,
                                    int count) {
  root.make_dir("/data");
  // ffmpeg runs on the host and needs the real path under the handset's root.
  const std::string out = root.path(device_path);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const htest::ProcessResult r = htest::run_program(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30",
                 "-frames:v", std::to_string(count), "-pix_fmt", "nv21", "-f", "rawvideo", out});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return htest::read_file(out);
}

}  // namespace noravex_test
