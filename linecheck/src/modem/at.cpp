#include "modem/at.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/retry_eintr.h"
#include "core/log.h"
#include "platform/clock.h"

namespace linecheck {

std::atomic<int> modem_fds[kAtChannelMax] = {-1, -1};
std::atomic<int> modem_fd_count{0};

namespace {

// One channel's line buffer and the lock held for a whole command on it. owed counts the
// commands written on the channel whose final result has not been read: the modem answers in
// order, so the next that many final results (and the lines before them) are theirs.
struct AtChannel {
  std::mutex lock;
  char buffer[kAtLineBufferSize];
  size_t length = 0;
  int owed = 0;
};

std::mutex channels_mutex;
std::map<int, std::unique_ptr<AtChannel>> channels;

AtChannel& channel_of(int fd) {
  std::lock_guard lock(channels_mutex);
  std::unique_ptr<AtChannel>& c = channels[fd];
  if (!c) c = std::make_unique<AtChannel>();
  return *c;
}

enum class ReadResult { kLine, kTimeout, kWaitFailed, kReadFailed };

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Final { kNone, kOk, kError };

// The final results that end a command as a failure: the whole line, or its start.
constexpr std::string_view kFailureLines[] = {"ERROR", "NO CARRIER", "BUSY", "NO ANSWER",
                                              "NO DIALTONE"};
constexpr std::string_view kFailurePrefixes[] = {"+CME ERROR", "+CMS ERROR"};

Final final_result(std::string_view line) {
  const std::string_view t = trimmed(line);
  if (t == "OK") return Final::kOk;
  for (std::string_view word : kFailureLines) {
    if (t == word) return Final::kError;
  }
  for (std::string_view prefix : kFailurePrefixes) {
    if (t.starts_with(prefix)) return Final::kError;
  }
  return Final::kNone;
}

void consume(AtChannel& c, size_t count) {
  std::memmove(c.buffer, c.buffer + count, c.length - count);
  c.length -= count;
}

// A complete line from what the channel holds: lines end at CR or LF, and the modem's prompt
// "> " alone is a line too.
bool take_line(AtChannel& c, std::string& line) {
  size_t skip = 0;
  while (skip < c.length && (c.buffer[skip] == '\r' || c.buffer[skip] == '\n')) ++skip;
  consume(c, skip);
  for (size_t i = 0; i < c.length; ++i) {
    if (c.buffer[i] == '\r' || c.buffer[i] == '\n') {
      line.assign(c.buffer, i);
      consume(c, i + 1);
      return true;
    }
  }
  if (c.length == 2 && c.buffer[0] == '>' && c.buffer[1] == ' ') {
    line = "> ";
    consume(c, 2);
    return true;
  }
  return false;
}

// The next line of the channel, read before the deadline (program milliseconds).
ReadResult at_read_line(AtChannel& c, int fd, int64_t deadline, std::string& line) {
  while (!take_line(c, line)) {
    if (c.length == sizeof c.buffer) c.length = 0;  // a full buffer without a line end
    const int64_t left = deadline - platform::monotonic_ms();
    if (left <= 0) return ReadResult::kTimeout;
    pollfd p{fd, POLLIN, 0};
    const int ready = platform::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadResult::kWaitFailed;
    }
    if (ready == 0) return ReadResult::kTimeout;
    const ssize_t n = base::retry_eintr(
        [&] { return read(fd, c.buffer + c.length, sizeof c.buffer - c.length); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return ReadResult::kReadFailed;
    c.length += static_cast<size_t>(n);
  }
  return ReadResult::kLine;
}

// Logs a line that belongs to no command being sent as dropped; a final result among them pays
// one result the channel owes.
void drop_line(AtChannel& c, int fd, const char* who, const std::string& line) {
  factory_log("%s: [fd:%d] drop stale at_rsp: %s\n", who, fd, line.c_str());
  if (c.owed > 0 && final_result(line) != Final::kNone) --c.owed;
}

// True for the start of a line that may still become a final result once the rest arrives.
bool may_become_final(std::string_view part) {
  while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
  const auto may_be = [part](std::string_view word) {
    return word.starts_with(part) || part.starts_with(word);
  };
  return may_be("OK") || std::any_of(std::begin(kFailureLines), std::end(kFailureLines), may_be) ||
         std::any_of(std::begin(kFailurePrefixes), std::end(kFailurePrefixes), may_be);
}

// Drops each line the channel holds. The unfinished last line goes too, unless the channel owes
// a final result and the line may become one: it stays to be finished by what arrives next.
void log_dropped(AtChannel& c, int fd, const char* who) {
  const std::string_view held(c.buffer, c.length);
  size_t start = 0;
  while (start < held.size()) {
    const size_t end = held.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      const std::string_view part = held.substr(start);
      if (c.owed > 0 && may_become_final(part)) {
        consume(c, start);
        return;
      }
      drop_line(c, fd, who, std::string(part));
      break;
    }
    if (end > start) drop_line(c, fd, who, std::string(held.substr(start, end - start)));
    start = end + 1;
  }
  c.length = 0;
}

// A command's reply is what arrives after it is written: before that, whatever the channel
// still holds (lines after an earlier final result, a reply that came after its command had
// timed out) and whatever the modem has sent since is dropped, each line logged. A modem that
// keeps sending is read for at most kStaleDropMax bytes here. What is owed after that (a late
// reply still to come) is dropped as it arrives, before the command's own reply.
constexpr size_t kStaleDropMax = 16 * kAtLineBufferSize;

void drop_stale(AtChannel& c, int fd, const char* who) {
  size_t dropped = 0;
  for (;;) {
    log_dropped(c, fd, who);
    if (dropped >= kStaleDropMax) return;
    pollfd p{fd, POLLIN, 0};
    if (platform::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    const ssize_t n = read(fd, c.buffer + c.length, sizeof c.buffer - c.length);
    if (n <= 0) return;
    c.length += static_cast<size_t>(n);
    dropped += static_cast<size_t>(n);
  }
}

// The log lines of the two senders differ a little.
struct SenderLog {
  const char* who;
  const char* error_param;
  const char* write_error;
  const char* select_error;
  const char* too_many;
};

constexpr SenderLog kModemLog{
    "modem_send_at", "%s: error param[%d][%s][%d]\n",
    "%s: mmitest write err, ret=%d, cmd_len=%d\n[%d][%s][%d]\n",
    "%s: mmitest select err [%d][%s][%d]\n", "%s: mmitest  recv too many word, (%d) > (%d)\n\n"};
constexpr SenderLog kTelLog{"tel_send_at", "%s: error param\n",
                            "%s: mmitest write err, ret=%d, cmd_len=%d[%d][%s][%d]\n",
                            "%s: mmitest select err[%d][%s][%d]\n",
                            "%s: mmitest recv too many word, (%d) > (%d)\n"};

// Back in step after a time-out. A command that paid what its channel owed and then ran out of
// time leaves two readings of the reply it dropped: the modem lost the reply owed and the dropped
// one was the command's own, or the modem answers in order and the command's own reply is late.
// A lone "AT" tells them apart: a modem answering in order sends the command's reply before the
// answer to the AT, a modem that lost one sends the answer alone. An "AT" is a command like any
// other: its answer is awaited as long as a command's by default, and the step ends only when
// every "AT" has had that time, or when there is one final result more than "AT"s.
constexpr int64_t kResyncTryMs = 1000;  // for an answer to each "AT" before another is written
constexpr int kResyncTries = 3;
constexpr int64_t kAtAwaitedMs = int64_t{kAtDefaultTimeout} * 1000;

// Writes a lone "AT" (again when no final result has come within kResyncTryMs, at most
// kResyncTries times) and reads, dropping each line (logged), until kAtAwaitedMs after the last
// "AT" or until the final results outnumber the "AT"s. Returns the final results read; *written
// the "AT"s written.
int resync(AtChannel& c, int fd, const char* who, int* written) {
  int64_t next_write = platform::monotonic_ms();
  int64_t end = next_write + kAtAwaitedMs;
  int finals = 0;
  *written = 0;
  std::string line;
  for (;;) {
    const int64_t now = platform::monotonic_ms();
    if (finals == 0 && *written < kResyncTries && now >= next_write) {
      factory_log("%s: [fd:%d] >>>> at_cmd: AT\n", who, fd);
      if (write(fd, "AT\r", 3) != 3) return 0;
      ++*written;
      next_write = now + kResyncTryMs;
      end = now + kAtAwaitedMs;
    }
    const int64_t deadline = finals == 0 && *written < kResyncTries ? next_write : end;
    const ReadResult read = at_read_line(c, fd, deadline, line);
    if (read == ReadResult::kTimeout && deadline < end) continue;
    if (read != ReadResult::kLine) return finals;
    factory_log("%s: [fd:%d] drop stale at_rsp: %s\n", who, fd, line.c_str());
    if (final_result(line) != Final::kNone && ++finals > *written) return finals;
  }
}

// Appends a reply line (without its line end) to the caller's reply; false when it does not fit.
bool store_line(const SenderLog& log, const std::string& line, char* reply, int size,
                int* stored) {
  if (trimmed(line).empty() || reply == nullptr) return true;
  const int needed = *stored + static_cast<int>(line.size());
  if (needed + 1 > size) {
    factory_log(log.too_many, log.who, needed, size);
    return false;
  }
  std::memcpy(reply + *stored, line.data(), line.size());
  *stored = needed;
  reply[*stored] = '\0';
  return true;
}

// A reply read after its command was written: its lines before the final result, and that.
struct Reply {
  std::vector<std::string> lines;
  Final result = Final::kNone;
};

// The command's result from a reply taken as its own: the bytes stored, or -1.
int take_reply(const SenderLog& log, int fd, const char* cmd, const Reply& r, char* reply,
               int size) {
  if (reply != nullptr && size > 0) reply[0] = '\0';
  int stored = 0;
  for (const std::string& line : r.lines) {
    factory_log("%s: mmitest %s [fd:%d] <<<< at_rsp: %s\n", log.who, cmd, fd, line.c_str());
    if (!store_line(log, line, reply, size, &stored)) return -1;
  }
  return r.result == Final::kOk ? stored : -1;
}

int send_command(const SenderLog& log, int fd, const char* cmd, char* reply, int size,
                 int timeout_s) {
  if (cmd == nullptr) {
    factory_log(log.error_param, log.who, EINVAL, std::strerror(EINVAL), __LINE__);
    return -1;
  }
  if (timeout_s <= 0) timeout_s = kAtDefaultTimeout;
  if (reply != nullptr && size > 0) reply[0] = '\0';

  factory_log("%s: [fd:%d] >>>> at_cmd: %s\n", log.who, fd, cmd);
  const std::string out = std::string(cmd) + "\r";
  AtChannel* c = fd >= 0 ? &channel_of(fd) : nullptr;
  std::unique_lock<std::mutex> hold;
  if (c != nullptr) {
    hold = std::unique_lock(c->lock);
    drop_stale(*c, fd, log.who);
  }
  const ssize_t written = fd >= 0 ? write(fd, out.data(), out.size()) : (errno = EBADF, -1);
  if (written != static_cast<ssize_t>(out.size())) {
    const int err = errno;
    factory_log(log.write_error, log.who, static_cast<int>(written), static_cast<int>(out.size()),
                err, std::strerror(err), __LINE__);
    return -1;
  }

  // The whole reply must come within the time-out, after what the channel still owes. A command
  // left without its final result (time-out, a reply too long, a failed read) is owed from now.
  const int64_t deadline = platform::monotonic_ms() + int64_t{timeout_s} * 1000;
  int stored = 0;
  Reply dropping;  // the lines of an owed reply so far
  Reply paid;      // the last owed reply dropped that came whole after the command was written
  bool begun_before = c->length > 0;  // the first line began to arrive before the write
  std::string line;
  for (;;) {
    switch (at_read_line(*c, fd, deadline, line)) {
      case ReadResult::kLine:
        break;
      case ReadResult::kTimeout: {
        factory_log("%s: mmitest select time out\n", log.who);
        if (paid.result == Final::kNone) {
          ++c->owed;
          return -1;
        }
        int ats = 0;
        const int finals = resync(*c, fd, log.who, &ats);
        // Either way the channel owes nothing more: each "AT" has had its time. A modem that
        // answered none is taken not to answer "AT"; the command fails.
        c->owed = 0;
        if (finals == 0) return -1;
        if (finals > ats) {
          factory_log("%s: [fd:%d] %s answered after its time-out\n", log.who, fd, cmd);
          return -1;
        }
        factory_log("%s: [fd:%d] an earlier reply was lost: %s takes the reply dropped for it\n",
                    log.who, fd, cmd);
        return take_reply(log, fd, cmd, paid, reply, size);
      }
      case ReadResult::kWaitFailed: {
        const int err = errno;
        ++c->owed;
        factory_log(log.select_error, log.who, err, std::strerror(err), __LINE__);
        return -1;
      }
      case ReadResult::kReadFailed:
        ++c->owed;
        return -1;
    }
    const bool begun = std::exchange(begun_before, false);
    if (c->owed > 0) {
      drop_line(*c, fd, log.who, line);
      const Final result = final_result(line);
      if (result == Final::kNone) {
        dropping.lines.push_back(line);
      } else {
        paid = begun ? Reply{} : Reply{std::move(dropping.lines), result};
        dropping = {};
      }
      continue;
    }
    factory_log("%s: mmitest %s [fd:%d] <<<< at_rsp: %s\n", log.who, cmd, fd, line.c_str());
    const Final result = final_result(line);
    if (result == Final::kOk) return stored;
    if (result == Final::kError) return -1;
    if (!store_line(log, line, reply, size, &stored)) {
      ++c->owed;
      return -1;
    }
  }
}

}  // namespace

int modem_send_at(int fd, const char* cmd, char* reply, int size, int timeout_s) {
  if (fd < 0) {
    const int first = modem_fds[0];
    fd = first >= 1 ? first : -1;
  }
  return send_command(kModemLog, fd, cmd, reply, size, timeout_s);
}

int tel_send_at(int fd, const char* cmd, char* reply, int size, int timeout_s) {
  return send_command(kTelLog, fd, cmd, reply, size, timeout_s);
}

void at_channel_forget(int fd) {
  std::lock_guard lock(channels_mutex);
  channels.erase(fd);
}

int at_skip_to_colon(char** cursor) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return -1;
  char* colon = std::strchr(*cursor, ':');
  if (colon == nullptr) return -1;
  *cursor = colon + 1;
  return 0;
}

int at_skip_to_newline(char** cursor) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return -1;
  char* lf = std::strchr(*cursor, '\n');
  if (lf == nullptr) return -1;
  *cursor = lf + 1;
  return 0;
}

char* at_next_token(char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char* p = *cursor;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* token;
  if (*p == '"') {
    token = p + 1;
    char* quote = std::strchr(token, '"');
    if (quote == nullptr) {
      *cursor = token + std::strlen(token);
      return token;
    }
    *quote = '\0';
    char* comma = std::strchr(quote + 1, ',');
    *cursor = comma != nullptr ? comma + 1 : quote + 1 + std::strlen(quote + 1);
    return token;
  }
  token = p;
  char* comma = std::strchr(p, ',');
  if (comma != nullptr) {
    *comma = '\0';
    *cursor = comma + 1;
  } else {
    *cursor = p + std::strlen(p);
  }
  return token;
}

int at_next_int(char** cursor, int* value) {
  char* token = at_next_token(cursor);
  if (token == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(token, &end, 10);
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  if (value != nullptr) *value = static_cast<int>(n);
  return end == token ? -1 : 0;
}

}  // namespace linecheck
