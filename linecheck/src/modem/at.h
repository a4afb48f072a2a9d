// The modem's AT command channels: sending a command and collecting its reply lines until the
// final result, and the tokenizer for reply texts.
#pragma once

#include <atomic>

namespace linecheck {

inline constexpr int kAtChannelMax = 2;
inline constexpr int kAtLineBufferSize = 2048;
inline constexpr int kAtDefaultTimeout = 5;  // seconds

// The AT channels opened by the modem initialisation, one per SIM (-1 while not open), and
// their number once all are open. Pages read them while the initialisation may be opening.
extern std::atomic<int> modem_fds[kAtChannelMax];
extern std::atomic<int> modem_fd_count;

// Sends cmd and a carriage return on fd and collects the reply within timeout_s seconds (5 when
// <= 0): each reply line other than the final result is appended, without its line end, to
// reply (when given; size bytes with the NUL). The final result is a line that is "OK"
// (success), "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", or begins with
// "+CME ERROR" or "+CMS ERROR" (failure). Returns the bytes stored, or -1 on a failed write, a
// reply that does not fit, a failure result, or a reply not complete within the time. A negative
// fd means the first AT channel. Each channel keeps its own line buffer and lock, held for the
// whole command. A command's reply is what arrives after it is written: what the channel holds
// before (lines after an earlier final result, a late reply to a command that timed out) is
// dropped, each line logged. A command left without its final result (time-out, a reply too
// long, a failed read) is owed by the channel: the modem answers in order, so the next final
// result and the lines before it are its late reply, dropped (before or after the next command
// is written) ahead of that command's own reply. A command that dropped such a reply and then
// runs out of time writes a lone "AT": answered alone, the owed reply was lost and the dropped
// one is the command's own; the command's own reply before the answer came late. Each "AT" is
// awaited 5 s; a modem that answers none is taken not to answer "AT", and the channel then owes
// nothing.
int modem_send_at(int fd, const char* cmd, char* reply, int size, int timeout_s);
// The same on a channel the caller opened (no default channel).
int tel_send_at(int fd, const char* cmd, char* reply, int size, int timeout_s);
// Drops what a channel has buffered; called before its descriptor is closed.
void at_channel_forget(int fd);

// The reply tokenizer, working in place on a writable text.
// Moves past the next ':' (or line feed); -1 when there is none or the cursor is empty.
int at_skip_to_colon(char** cursor);
int at_skip_to_newline(char** cursor);
// The next token: white space skipped; a quoted token runs to the closing quote (the cursor
// then moves past the following comma); any other token to the next comma, which is consumed.
// nullptr when the cursor is empty.
char* at_next_token(char** cursor);
// The next token as a decimal number; -1 when no digit was converted (the value is stored all
// the same).
int at_next_int(char** cursor, int* value);

}  // namespace linecheck
