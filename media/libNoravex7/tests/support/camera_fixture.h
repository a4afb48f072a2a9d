// A simulated handset with described cameras, and a frame collector to hand to noravex_start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "noravex.h"

namespace noravex_test {

struct Frame {
  int width, height, kind;
  std::string bytes;
};

// Collects delivered frames (the first `keep` of them whole, the rest counted).
class FrameCollector {
 public:
  explicit FrameCollector(size_t keep = 16) : keep_(keep) {}
  static void callback(int width, int height, int kind, void* data, int size, void* user);
  size_t count() const;
  std::vector<Frame> frames() const;

 private:
  mutable std::mutex mutex_;
  size_t keep_;
  size_t count_ = 0;
  std::vector<Frame> frames_;
};

// Runs work on a thread of its own and waits for it at most limit. Work that does not end in
// time fails the test and ends the process at once: the blocked thread cannot be taken back.
void finishes_within(std::chrono::seconds limit, const std::function<void()>& work);

class CameraTest : public htest::HandsetTest {
 protected:
  // Writes "<root>/.platform/camera.conf".
  void describe(const std::string& conf) { root.write_file("/.platform/camera.conf", conf); }
  std::vector<htest::LogRecord> log() const { return htest::read_log_file(root.log_path()); }
  std::vector<std::string> journal() const { return root.records("camera"); }
  // The last "setParameters" journalled for camera id, "" when none.
  std::string last_parameters(int id) const;
  // Raw NV21 frames of the size made by ffmpeg's test source, at a device path; their bytes.
  std::string make_frames(const std::string& device_path, int width, int height, int count);
};

}  // namespace noravex_test
