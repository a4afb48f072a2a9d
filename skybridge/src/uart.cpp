/*
 * Opens the chip's serial device, puts it into raw 8-bit mode and provides the timed waits for
 * talking over it. open_uart_device picks the device from a property and hands the new descriptor
 * to set_uart_speed, which translates the rate through the speed table. read_byte rests on
 * wait_fd, and ms_since on clock_now and elapsed_ms. Nothing is kept between calls, so the caller
 * owns the descriptor.
 */
#include "uart.h"

#include "base/retry_eintr.h"
#include "log.h"
#include "platform/handset_root.h"
#include "platform/properties.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace skybridge {

namespace {

struct SpeedRow {
  long rate;
  speed_t constant;
};

constexpr SpeedRow kSpeedTable[] = {
    {2500000, B2500000}, {2000000, B2000000}, {921600, B921600}, {115200, B115200},
    {38400, B38400},     {19200, B19200},     {9600, B9600},     {4800, B4800},
    {2400, B2400},       {1200, B1200},       {300, B300},
};

}  // namespace

unsigned speed_constant(long speed) {
  for (const SpeedRow& row : kSpeedTable) {
    if (row.rate == speed) return row.constant;
  }
  return 0;
}

void set_uart_speed(int fd, long speed) {
  tcflush(fd, TCIOFLUSH);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  const speed_t constant = speed_constant(speed);
  if (constant == 0) return;
  tio.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // The old size and speed bits must go first, since the new ones are ORed in and would mix with
  // them.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS | CBAUD);
  tio.c_cflag |= CS8 | constant;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) std::fputs("tcsetattr fd1\n", stderr);
}

int open_uart_device(int nonblock, long speed) {
  char uart_id[PROPERTY_VALUE_MAX] = {};
  property_get("ro.tq9.uart", uart_id, "");
  logd("ro.tq9.uart id:%s", uart_id);
  const char* device = std::strcmp(uart_id, "uart2") == 0 ? "/dev/ttyS2" : "/dev/ttyS3";
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  if (nonblock == 1) flags |= O_NONBLOCK;
  const int fd = open(platform::handset_path(device).c_str(), flags);
  if (fd < 0) return -1;
  set_uart_speed(fd, speed);
  return fd;
}

bool clock_now(timespec& t) { return clock_gettime(CLOCK_MONOTONIC, &t) == 0; }

long elapsed_ms(const timespec& begin, const timespec& end) {
  // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000000000 - 800000000 ns, so
  // 200 ms.
  const long long ns = (static_cast<long long>(end.tv_sec) - begin.tv_sec) * 1000000000LL +
                       (end.tv_nsec - begin.tv_nsec);
  const long ms = static_cast<long>(ns / 1000000LL);
  return ms == 0 ? 1 : ms;
}

long ms_since(const timespec& begin) {
  timespec now{};
  if (!clock_now(now)) return -1;
  return elapsed_ms(begin, now);
}

bool read_byte(int fd, long timeout_ms, uint8_t& byte) {
  // poll also counts a hang-up or error as an event, so only a read of exactly 1 proves a byte
  // came.
  return wait_fd(fd, POLLIN, timeout_ms) && read(fd, &byte, 1) == 1;
}

bool wait_fd(int fd, short events, long timeout_ms) {
  // poll takes a negative timeout as endless; an overspent budget such as -10 becomes an immediate
  // check.
  if (timeout_ms < 0) timeout_ms = 0;
  pollfd p{fd, events, 0};
  return base::retry_eintr([&] { return poll(&p, 1, static_cast<int>(timeout_ms)); }) > 0;
}

}  // namespace skybridge
