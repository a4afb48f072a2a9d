/*
 * Boots the chip over its UART: flag bytes until the boot ROM answers, its version string, a speed
 * change, a connect message, then the image as start, data, end and exec messages. The request
 * flags in g_manager steer this; a dump leaves out the power and speed steps and sends the other
 * image. download_gnss_locked repeats the whole sequence up to kAttempts times, then tells the
 * clients and records the outcome in download_status. Its caller must hold g_download_lock, which
 * download_gnss_entry takes itself.
 */
#include "download.h"

#include "clients.h"
#include "frame.h"
#include "image.h"
#include "log.h"
#include "power.h"
#include "senders.h"
#include "uart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace skybridge {

namespace {

enum RomResult { kRomVersion, kRomTimeout, kRomFailed, kRomRubbish };

// Sends flag bytes until the ROM answers with a flag, within the handshake time since t0.
RomResult handshake(int fd, const timespec& t0) {
  static const uint8_t kFlags[3] = {kFlag, kFlag, kFlag};
  for (;;) {
    const long used = ms_since(t0);
    if (used < 0) {
      loge("get tm_end error ");
      return kRomFailed;
    }
    if (used > g_timing.handshake_ms) {
      logd("try to connect device timeout");
      return kRomTimeout;
    }
    for (int burst = 0; burst < 2; ++burst) {
      const ssize_t r = write(fd, kFlags, sizeof(kFlags));
      // A full output queue is no failure: the flags are simply sent again on the next round.
      if (r < 0 && errno != EAGAIN) {
        logd("UART Send HandShake %s %d", std::strerror(errno), static_cast<int>(r));
        return kRomFailed;
      }
      if (burst == 0) usleep(300);
    }
    uint8_t byte = 0;
    // The extra 1 keeps the wait above zero and lets it run past the limit: with 100 ms allowed
    // and 95 used it is at most 6 ms, and 101 > 100 then ends the loop.
    if (!read_byte(fd, std::min<long>(g_timing.handshake_poll_ms, g_timing.handshake_ms - used + 1),
                   byte))
      continue;
    logd("end %d 0x%x", 1, byte);
    if (byte == kFlag) return kRomVersion;
  }
}

// Reads the version string up to the closing flag, within the version time since t0.
RomResult read_version(int fd, const timespec& t0) {
  // Room for the opening flag, kMaxVersion bytes and the closing flag. The handshake has already
  // read the opening one, so it is put in by hand.
  uint8_t version[kMaxVersion + 2] = {kFlag};
  size_t count = 1;
  for (;;) {
    const long used = ms_since(t0);
    if (used < 0) {
      loge("get tm_end error ");
      return kRomFailed;
    }
    if (used > g_timing.version_ms) return kRomTimeout;
    uint8_t byte = 0;
    if (!read_byte(fd, g_timing.version_ms - used + 1, byte)) continue;
    version[count++] = byte;
    // Tested before the length, so a version of exactly kMaxVersion bytes still passes when its
    // closing flag fills the last place.
    if (byte == kFlag) break;
    if (count == kMaxVersion + 2) {
      logd("invalid version: rubbish data in driver");
      return kRomRubbish;
    }
  }
  logd("Version string received:");
  for (size_t i = 0; i < count; ++i) logd("0x%02x", version[i]);
  logd("\n");
  return kRomVersion;
}

// Handshake and version, starting again after a rubbish version while time is left.
bool connect_boot_rom(int fd) {
  // Both time limits count from this one start, so a new round gains no time: after a rubbish or
  // late version, the handshake's limit ends the loop.
  timespec t0{};
  if (!clock_now(t0)) {
    loge("get tm_begin error ");
    return false;
  }
  for (;;) {
    if (handshake(fd, t0) != kRomVersion) return false;
    const RomResult version = read_version(fd, t0);
    if (version == kRomVersion) return true;
    if (version == kRomFailed) return false;
  }
}

// One attempt after the UART is open: true when the image has been sent and started.
bool boot_attempt(int fd, bool dump) {
  if (!connect_boot_rom(fd)) return false;
  power_request(kPowerBootReady);
  if (!dump) {
    if (send_speed_message(fd, kDownloadSpeed) != 0) {
      loge("setting uart speed failed!");
      return false;
    }
    logd("setting uart speed success!");
  }
  if (send_connect_message(fd) != 0) {
    loge("connect failed!");
    return false;
  }
  logd("connect success!");
  return download_image(fd, dump ? g_fdl_image : g_firmware_image) == 0;
}

// Command clients are closed by their notice, so when several flags are answered in a row those
// present get only the first text, while log clients get each one.
void notify_all(const char* text) {
  send_notify_to_client(&g_manager, text, kClientCommand);
  send_notify_to_client(&g_manager, text, kClientLog);
}

}  // namespace

int download_image(int fd, const FirmwareImage& image) {
  uint32_t size = 0;
  const std::unique_ptr<uint8_t[]> buffer = read_image(size, image);
  logd("fdl image info : address %p size %x", static_cast<void*>(buffer.get()), size);
  if (!buffer) return -1;
  if (send_start_message(fd, size, image.load_addr) != 0) return -1;
  // A size of 2 * kChunkSize + 10 goes out as two full chunks and one of 10 bytes. The first
  // message that fails ends the attempt.
  for (uint32_t offset = 0; offset < size; offset += kChunkSize) {
    const size_t length = std::min<size_t>(kChunkSize, size - offset);
    if (send_data_message(fd, buffer.get() + offset, length) != 0) return -1;
  }
  logd("send_end_message");
  if (send_end_message(fd) != 0) return -1;
  logd("send_exec_message");
  if (send_exec_message(fd, image.exec_addr) != 0) return -1;
  return 0;
}

int download_gnss_entry() {
  std::lock_guard lock(g_download_lock);
  return download_gnss_locked();
}

int download_gnss_locked() {
  logd("download_gnss_entry");
  DownloadManager& m = g_manager;
  // A stop comes before any other request and opens no UART; other flags that are set stay so for
  // the next call.
  if (m.flag_stop) {
    power_off();
    notify_all("stopgnss-ok");
    m.flag_stop = false;
    return 0;
  }
  const bool dump = m.flag_dump;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!dump) power_on();
    const int fd = open_uart_device(1, kBootSpeed);
    if (fd < 0) {
      loge("open_uart_device fail");
      // Never leave the chip powered without its firmware.
      if (!dump) power_off();
      // No further attempt is made and download_status is left alone, so a boot loop still at
      // kStatusNotBooted comes back to it.
      return -1;
    }
    logd("try to connect device......uart_fd = %d ", fd);
    if (boot_attempt(fd, dump)) {
      tcflush(fd, TCIOFLUSH);
      close(fd);
      logd("skybridge finished ......");
      // Flags are cleared only after success, so a start whose attempts all failed is still
      // answered by the next download that succeeds.
      if (m.flag_reboot) {
        notify_all("rebootgnss-ok");
        m.flag_reboot = false;
      }
      if (m.flag_start) {
        notify_all("startgnss-ok");
        m.flag_start = false;
      }
      if (m.flag_dump) {
        notify_all("dumpgnss-ok");
        m.flag_dump = false;
      }
      download_status = kStatusRunning;
      return 0;
    }
    close(fd);
    // Cutting the power here means the next attempt's power_on() starts the chip afresh rather
    // than in the middle of a broken exchange.
    if (!dump) power_off();
    if (attempt + 1 < kAttempts) {
      loge("failed to boot up tq9,%d retry left", kAttempts - 2 - attempt);
    }
  }
  loge("failed to boot up tq9, max retry reached");
  download_status = kStatusFailed;
  return -1;
}

}  // namespace skybridge
