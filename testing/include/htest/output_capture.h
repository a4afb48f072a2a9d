// An in-memory FILE stream: hand stream() to code that prints to a FILE*, read text() back.
#pragma once

#include <cstdio>
#include <string>

namespace htest {

class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  FILE* stream() const { return stream_; }
  // Everything printed so far.
  std::string text();

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

}  // namespace htest
