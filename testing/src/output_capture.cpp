/*
 * Collects stdio output in memory; text() must flush first, because open_memstream() brings the
 * buffer pointer and size up to date at a flush or close.
 */
#include "htest/output_capture.h"

#include <cstdlib>
#include <stdexcept>

namespace htest {

OutputCapture::OutputCapture() : stream_(open_memstream(&buffer_, &size_)) {
  if (stream_ == nullptr) throw std::runtime_error("open_memstream failed");
}

OutputCapture::~OutputCapture() {
  std::fclose(stream_);
  // Freed after fclose(), which may still write to the buffer.
  std::free(buffer_);
}

std::string OutputCapture::text() {
  std::fflush(stream_);
  return std::string(buffer_, size_);
}

}  // namespace htest
