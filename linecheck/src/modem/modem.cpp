/*
 * Brings the modem up from Android system properties: one property picks the LTE or the other
 * device names, another gives the channel count, and the channels opened from them go into
 * modem_fds. The start-up function then sends its AT commands one after another through
 * modem_send_at, which puts the replies into the shared text buffers. Those buffers are complete
 * only once modem_ready is 1; an early return leaves it 0 and may leave some of them filled. A
 * small text replacement helper stands apart from this.
 */
#include "modem/modem.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "modem/at.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/properties.h"

namespace linecheck {

std::mutex at_lock;
std::atomic<int> modem_ready{0};
char modem_version[kModemVersionSize];
char cali_info[kCaliInfoSize];
char cali_info1[kCaliInfoSize];
char cali_info2[kCaliInfoSize];
char imei1[kImeiSize];
char imei2[kImeiSize];

namespace {

constexpr const char* kBit = "BIT";
// Room left in a calibration buffer for the appended "BIT" and the NUL.
constexpr int kCaliReplySize = kCaliInfoSize - 4;

// Opens an AT channel, trying every millisecond until it opens; logged at the first try and
// then once a second.
int open_channel(const char* who, const char* node) {
  const std::string path = platform::handset_path(node);
  int64_t next_log = 0;
  for (;;) {
    const int fd = platform::device_open(path.c_str(), O_RDWR);
    const int64_t now = platform::monotonic_ms();
    // A successful open is logged even inside the quiet second: after a failure logged at 5000 ms,
    // an open at 5300 ms still gets its line.
    if (fd >= 0 || now >= next_log) {
      factory_log("%s: open %s = %d\n", who, path.c_str(), fd);
      next_log = now + 1000;
    }
    if (fd >= 0) return fd;
    platform::usleep(1000);
  }
}

// The property that gives the AT channel count.
const char* count_property(bool lte) { return lte ? "ro.modem.l.count" : "ro.modem.w.count"; }

// The time-out of 0 selects the default of 5 seconds. At most 1019 characters fit in the 1020
// bytes offered, so "BIT" and the NUL end within the 1024-byte buffer. The returned length leaves
// "BIT" out.
int read_cali(const char* cmd, char* buffer) {
  const int n = modem_send_at(modem_fds[0], cmd, buffer, kCaliReplySize, 0);
  if (n >= 0) std::strcat(buffer, kBit);
  return n;
}

}  // namespace

bool lte_enabled() {
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.modem.l.enable", value, "not_find");
  return std::strcmp(value, "1") == 0;
}

int isLteOnly() {
  char value[PROPERTY_VALUE_MAX];
  property_get("persist.radio.ssda.testmode", value, "0");
  FLOG("%s: isLteOnly: persist.radio.ssda.testmode=%s\n\n", value);
  return std::strcmp(value, "3") == 0 ? 1 : 0;
}

const char* get_modem_version() { return modem_version; }

int modem_channel_count() {
  char value[PROPERTY_VALUE_MAX];
  property_get(count_property(lte_enabled()), value, "");
  const int count = std::atoi(value);
  // atoi gives 0 for text without a leading number, so an unset property counts as no channel.
  return count == 1 || count == 2 ? count : 0;
}

void modem_init_func() {
  const bool lte = lte_enabled();
  const char* property = count_property(lte);
  const char* nodes[kAtChannelMax] = {lte ? "/dev/stty_lte1" : "/dev/stty_w1",
                                      lte ? "/dev/stty_lte4" : "/dev/stty_w4"};
  char value[PROPERTY_VALUE_MAX];
  property_get(property, value, "");
  const int count = std::atoi(value);
  FLOG("%s: mmitest get %s = %d\n", property, count);
  // This also bounds the loops below, as nodes and modem_fds hold two entries each.
  if (count != 1 && count != 2) return;

  // This can wait without limit for a device node, so it runs before at_lock is taken. The count
  // is stored after the descriptors: a reader that sees it finds them set.
  for (int i = 0; i < count; ++i) modem_fds[i] = open_channel(__func__, nodes[i]);
  modem_fd_count = count;
  const bool two = count == 2;
  const int first = modem_fds[0];

  // Any failing command but the SIM power-up ends the initialisation, not ready.
  std::lock_guard lock(at_lock);
  if (modem_send_at(first, "AT", nullptr, 0, 0) < 0) return;
  if (two && modem_send_at(first, "AT+SMMSWAP=0", nullptr, 0, 0) < 0) return;
  int n = modem_send_at(first, "AT+CGMR", modem_version, sizeof modem_version, 0);
  if (n < 0) return;
  FLOG("%s: get modem version[%d]: %s\n", n, modem_version);
  if ((n = read_cali("AT+SGMR=1,0,3,0", cali_info)) < 0) return;
  FLOG("%s: get cali info[%d]: %s\n", n, cali_info);
  if ((n = read_cali("AT+SGMR=1,0,3,1", cali_info1)) < 0) return;
  FLOG("%s: get cali info1[%d]: %s\n", n, cali_info1);
  if (lte) {
    if ((n = read_cali("AT+SGMR=1,0,3,3", cali_info2)) < 0) return;
    FLOG("%s: get cali info2[%d]: %s\n", n, cali_info2);
  }
  if ((n = modem_send_at(first, "AT+CGSN", imei1, sizeof imei1, 0)) < 0) return;
  FLOG("%s: get imei[%d]: %s\n", n, imei1);
  if (two) {
    if ((n = modem_send_at(modem_fds[1], "AT+CGSN", imei2, sizeof imei2, 0)) < 0) return;
    FLOG("%s: get imei[%d]: %s\n", n, imei2);
  }
  if (!lte) {
    for (int i = 0; i < count; ++i) {
      // Allows 10 seconds instead of the default 5.
      if (modem_send_at(modem_fds[i], "AT+SFUN=2", nullptr, 0, 10) < 0) {
        FLOG("%s: AT+SFUN=2 open sim card %d failed\n", i);
      }
    }
  }
  modem_ready = 1;
}

void string_replace(char* dst, size_t size, const char* src, const char* from, const char* to) {
  if (size == 0) return;
  std::string out;
  const size_t from_len = std::strlen(from);
  for (const char* p = src; *p != '\0';) {
    if (from_len > 0 && std::strncmp(p, from, from_len) == 0) {
      out += to;
      p += from_len;
    } else {
      out += *p++;
    }
  }
  // The result is built apart from dst and then cut: "a,b" with "," replaced by "--" gives "a--b",
  // and a size of 4 keeps "a--". An empty from matches nothing, so src is copied unchanged.
  const size_t n = std::min(out.size(), size - 1);
  std::memcpy(dst, out.data(), n);
  dst[n] = '\0';
}

}  // namespace linecheck
