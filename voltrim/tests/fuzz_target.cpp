// libFuzzer entry point: each input is a volume image, checked once without and once with
// "-R". Built only with clang (see voltrim/README.md).
#include "run_capture.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/voltrim-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  voltrim_run_captured({path});
  voltrim_run_captured({"-R", path});
  unlink(path);
  return 0;
}
