// Fuzz target: what a modem answers on an AT channel, then its end. The command's reply is
// collected (lines, the final result, a reply too long for the caller's room), and each line
// is taken apart with the reply tokenizer as the modem pages do. What is stored is a
// terminated text of its room, and the tokenizer always moves on.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "modem/at.h"

namespace {

// The modem: reads the command up to its carriage return, then sends the reply and ends.
void answer(int fd, const uint8_t* data, size_t size) {
  char c = 0;
  while (c != '\r' && recv(fd, &c, 1, 0) == 1) {
  }
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the program stopped reading
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

void take_apart(std::string line) {
  char* cursor = line.data();
  if (linecheck::at_skip_to_colon(&cursor) < 0) return;
  for (size_t tokens = 0; tokens <= line.size(); ++tokens) {
    char* before = cursor;
    int value = 0;
    if (tokens % 2 == 0 ? linecheck::at_next_token(&cursor) == nullptr
                        : linecheck::at_next_int(&cursor, &value) < 0) {
      return;
    }
    if (cursor == before) std::abort();  // a token taken moves the cursor on
  }
  std::abort();  // more tokens than characters
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  base::unique_fd ours(pair[0]), modem(pair[1]);
  std::thread peer(answer, modem.get(), data, size);
  char reply[512];
  const int stored = linecheck::tel_send_at(ours.get(), "AT+CGSN", reply, sizeof reply, 1);
  shutdown(ours.get(), SHUT_RDWR);
  peer.join();
  linecheck::at_channel_forget(ours.get());
  if (stored >= 0 && (static_cast<size_t>(stored) >= sizeof reply || reply[stored] != '\0')) {
    std::abort();
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    take_apart(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
