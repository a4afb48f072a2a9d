// The UART to the chip: device choice, raw mode and line speed, the monotonic clock used for
// every time budget, and bounded waits for the line.
#pragma once

#include <cstdint>
#include <ctime>

namespace skybridge {

inline constexpr long kBootSpeed = 115200;
inline constexpr long kDownloadSpeed = 2000000;

// The terminal speed constant of a rate in the speed table, or 0 when the rate is not in it.
unsigned speed_constant(long speed);

// Opens "/dev/ttyS2" (property "ro.tq9.uart" exactly "uart2") or "/dev/ttyS3" read-write,
// non-blocking when nonblock is 1, and sets the speed. Returns the descriptor or -1.
int open_uart_device(int nonblock, long speed);

// Flushes the line and, for a speed of the table, sets raw mode, 8 data bits and that speed.
void set_uart_speed(int fd, long speed);

// Reads the monotonic clock; false when it cannot be read.
bool clock_now(timespec& t);
// Whole milliseconds from begin to end; a difference of 0 counts as 1.
long elapsed_ms(const timespec& begin, const timespec& end);
// Whole milliseconds from begin to now, or -1 when the clock cannot be read.
long ms_since(const timespec& begin);

// Waits up to timeout_ms for the descriptor to become readable (events POLLIN) or writable
// (POLLOUT); true when it is.
bool wait_fd(int fd, short events, long timeout_ms);
// Reads one byte that arrives within timeout_ms; true when one came.
bool read_byte(int fd, long timeout_ms, uint8_t& byte);

}  // namespace skybridge
