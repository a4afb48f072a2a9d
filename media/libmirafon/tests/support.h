// Shared pieces of the library's tests: a handset root per test, the log and journal lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"

namespace mirafon_test {

class MirafonTest : public htest::HandsetTest {
 protected:
  // Records of the tag "VideoCodec" (and others) written so far.
  std::vector<htest::LogRecord> log() const { return htest::read_log_file(root.log_path()); }
  bool logged(int prio, const std::string& text) const {
    return htest::has_record(log(), prio, "VideoCodec", text);
  }
  std::vector<std::string> journal() const { return root.records("media_codec"); }
  // Journal lines from the n-th on.
  std::vector<std::string> journal_from(size_t n) const {
    std::vector<std::string> lines = journal();
    return {lines.begin() + static_cast<long>(std::min(n, lines.size())), lines.end()};
  }

  htest::TempDir dir;
};

// "Encoder:0x..." / "Decoder:0x..." as the library names an object.
std::string named(const char* kind, const void* object, const std::string& text);

}  // namespace mirafon_test
