// The Wi-Fi scan engine over the platform's Wi-Fi control library.
#include "wifi/wifi_scan.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/retry_eintr.h"
#include "core/families.h"
#include "core/log.h"
#include "core/thread_start.h"
#include "platform/clock.h"
#include "platform/ifc.h"
#include "platform/wifi.h"

namespace linecheck {

namespace {

std::atomic<int> sStatus{0};
// Is -1 from an open until a scan stores its outcome, negative after a failed scan, and 0 after a
// close.
std::atomic<int> sAPNum{0};
// Guards sAPs and keeps the list and its count in step for eng_wifi_aps.
std::mutex ap_mutex;
wifi_ap_t sAPs[kWifiMaxAps];
std::atomic<bool> sEventLooping{false};

// Signalled by the event thread when scan results are available; the flag keeps a signal that
// came before the wait began.
pthread_mutex_t scan_mutex = PTHREAD_MUTEX_INITIALIZER;
// Uses the default clock, CLOCK_REALTIME, so deadlines for it must be taken from that clock.
pthread_cond_t scan_cond = PTHREAD_COND_INITIALIZER;
bool scan_results_ready = false;

// Posted at the end of an open and of a scan. It lives for the process and is drained before
// each use, never initialised again while a scan thread may post it.
struct WifiSemaphore {
  sem_t sem;
  WifiSemaphore() { sem_init(&sem, 0, 0); }
};

sem_t* wifi_sem() {
  static WifiSemaphore s;
  return &s.sem;
}

// Serialises the starts of scans (and the test's close of an idle Wi-Fi) with the end of a scan.
std::mutex start_mutex;

// Counts closes. A scan thread that outlives a close (an automatic run closes Wi-Fi while its
// background scan still runs) stops at its next step and stores and posts nothing, so it can
// neither end the wait of a later scan nor leave its count behind.
std::atomic<unsigned> close_count{0};

// Takes back posts nobody waited for, so that an old one cannot end the next wait early.
void drain(sem_t* sem) {
  while (sem_trywait(sem) == 0) {
  }
}

void wifiEventLoop() {
  char event[128];
  while (sEventLooping) {
    if (wifi_wait_for_event(event, sizeof(event)) < 0) break;
    if (std::strstr(event, "SCAN-RESULTS") != nullptr) {
      FLOG("%s: .... scan complete ....\n");
      pthread_mutex_lock(&scan_mutex);
      scan_results_ready = true;
      pthread_cond_signal(&scan_cond);
      pthread_mutex_unlock(&scan_mutex);
    }
    if (std::strstr(event, "TERMINATING") != nullptr) break;
  }
}

void wifiScanThread(unsigned opened_at) {
  wifi_ap_t found[kWifiMaxAps] = {};
  int count = 0;
  for (int attempt = 1; attempt <= 3 && opened_at == close_count; ++attempt) {
    count = wifiSyncScanAP(found, kWifiMaxAps);
    // Only an empty result is retried, with at most three scans and two pauses of 1.4 s; a
    // negative error ends the attempts at once.
    if (count != 0) break;
    if (attempt < 3) {
      platform::usleep(1400 * 1000);
      FLOG("%s: ---- wifi retry scan ----\n");
    }
  }
  // Held from the check of close_count to the post, so eng_wifi_fresh_scan_start cannot close and
  // reopen Wi-Fi in between.
  std::lock_guard start(start_mutex);
  if (opened_at != close_count) {
    FLOG("%s: ---- wifiScanThread exit: wifi closed meanwhile ----\n");
    return;
  }
  {
    std::lock_guard lock(ap_mutex);
    // A negative count copies nothing, while sAPNum below keeps the error code.
    std::copy(found, found + std::max(count, 0), sAPs);
    sAPNum = count;
  }
  sStatus &= ~WIFI_STATUS_SCANNING;
  // Set only when something was found, so after an empty or failed scan eng_wifi_scan_start scans
  // again.
  if (count > 0) sStatus |= WIFI_STATUS_SCAN_END;
  FLOG("%s: ---- wifiScanThread exit: num = %d,sStatus=%d ----\n", count, sStatus.load());
  // Posted after a failure as well, or the waiter would sit out its whole time limit.
  sem_post(wifi_sem());
}

// A decimal field, clamped to 32 bits.
int32_t decimal(const char* text) {
  // Text without a leading number gives 0, and "-55" gives -55. strtoll itself saturates on
  // overflow, so the clamp sees a defined value.
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Copies the field from p (up to the next TAB or the end, at most room - 1 characters) and
// returns where the next begins: past one TAB, or past two.
const char* take_field(const char* p, const char* end, char* out, size_t room) {
  const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
  const char* stop = tab != nullptr ? tab : end;
  // A longer field is cut but still skipped in full: with room 32, a field of 40 characters keeps
  // 31 and the next field is read from its proper start.
  const size_t n = std::min(static_cast<size_t>(stop - p), room - 1);
  std::memcpy(out, p, n);
  out[n] = '\0';
  p = stop;
  if (p < end) ++p;
  if (p < end && *p == '\t') ++p;
  return p;
}

// The caller holds start_mutex. The scan thread clears SCANNING and posts under the same mutex, so
// the drain cannot take the post of a scan that still counts as running. With SCAN_END set, no
// scan is started and no new post follows.
int scan_start_locked() {
  drain(wifi_sem());
  if ((sStatus & WIFI_STATUS_OPENED) == 0) {
    if (eng_wifi_open() < 0) return -1;
    // eng_wifi_open has already posted when it succeeds, so this does not block. Left in place,
    // that post would look like the end of the scan.
    sem_wait(wifi_sem());  // the open's post
  }
  if ((sStatus & (WIFI_STATUS_SCANNING | WIFI_STATUS_SCAN_END)) == 0 &&
      eng_wifi_get_scan_result() < 0) {
    return -1;
  }
  FLOG("%s: eng_wifi_scan_start exit\n");
  return 0;
}

}  // namespace

int eng_wifi_open() {
  FLOG("%s: ---- wifi_open enter ----\n");
  // Clears away a driver left loaded; the close also raises close_count, so a scan thread from
  // before drops its results.
  if (is_wifi_driver_loaded()) wifiClose();
  if (wifi_load_driver() < 0) {
    FLOG("%s: wifi_load_driver fail!\n");
    return -1;
  }
  FLOG("%s: ------ start supplicant ------\n");
  if (wifi_start_supplicant(0) < 0) {
    wifi_unload_driver();
    FLOG("%s: wifi_start_supplicant fail!\n");
  }
  FLOG("%s: ------ supplicant start finish ------\n");
  bool connected = false;
  // Five tries with 200 ms before each, so about 1 s of pauses in all; left counts down from 4 to
  // 0 in the log.
  for (int left = 5; left-- > 0;) {
    platform::usleep(200 * 1000);
    if (wifi_connect_to_supplicant() == 0) {
      connected = true;
      break;
    }
    FLOG("%s: wifi_connect_to_supplicant the %d th fail!\n", left);
  }
  FLOG("%s: ------ after supplicant connect ------\n");
  if (!connected) {
    wifi_stop_supplicant(0);
    wifi_unload_driver();
    FLOG("%s: wifi_connect_to_supplicant finally fail!\n");
    return -3;
  }
  sStatus = 0;
  sAPNum = -1;
  // Set before the thread starts, or the event loop could end at once.
  sEventLooping = true;
  if (!start_detached(wifiEventLoop, __func__, "wifiEventLoop")) {
    wifiClose();  // no scan could ever be told of its results
    return -1;
  }
  sStatus |= WIFI_STATUS_OPENED;
  sem_post(wifi_sem());
  FLOG("%s: ---- wifi_open exit ----\n");
  return 0;
}

// Returns the reply's length without the terminator, or -1. Each failed attempt costs 1 s, the
// last one included, so a command that keeps failing blocks for at least about 3 s.
int wifiCommand(const char* command, char* reply, int size) {
  if (command == nullptr || reply == nullptr || size < 1) return -1;
  char text[64];
  // The prefix takes 13 of the 63 usable characters, so a command longer than 50 is cut.
  std::snprintf(text, sizeof(text), "IFNAME=wlan0 %s", command);
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Set again for each attempt because the call takes the room and gives back the length through
    // it; one byte is held back for the terminator.
    size_t len = static_cast<size_t>(size) - 1;
    if (wifi_command(text, reply, &len) == 0) {
      reply[len] = '\0';
      return static_cast<int>(len);
    }
    FLOG("%s: '%s' fail, retry %d\n", text, attempt);
    platform::sleep(1);
  }
  FLOG("%s: '%s' retry %d, always fail!\n", text, kAttempts);
  return -1;
}

int eng_wifi_scan_start() {
  std::lock_guard start(start_mutex);
  return scan_start_locked();
}

int eng_wifi_fresh_scan_start() {
  std::lock_guard start(start_mutex);
  const int status = sStatus;
  // Closing drops the stored results and so forces a new scan. A scan still running is kept, and
  // its post ends the caller's wait.
  if ((status & WIFI_STATUS_OPENED) != 0 && (status & WIFI_STATUS_SCANNING) == 0) wifiClose();
  return scan_start_locked();
}

bool eng_wifi_wait_scan(int seconds) {
  // The deadline is absolute, so retries after a signal do not lengthen the wait.
  timespec deadline{};
  platform::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  return base::retry_eintr([&] { return platform::sem_timedwait(wifi_sem(), &deadline); }) == 0;
}

int eng_wifi_get_scan_result() {
  FLOG("%s: ---- wifi_scan enter ----\n");
  if ((sStatus & WIFI_STATUS_OPENED) == 0) {
    FLOG("%s: wifi not opened\n");
    return -1;
  }
  if ((sStatus & WIFI_STATUS_SCANNING) != 0) {
    sem_post(wifi_sem());
    FLOG("%s: already scannning...\n");
    return 0;
  }
  sStatus &= ~WIFI_STATUS_SCAN_END;
  // Set before the thread starts, since the thread clears it at its end and a quick scan could
  // otherwise leave it set for good.
  sStatus |= WIFI_STATUS_SCANNING;
  // close_count is read here and not in the new thread, so a close that comes before the thread
  // first runs is noticed too.
  if (!start_detached([opened_at = close_count.load()] { wifiScanThread(opened_at); }, __func__,
                      "wifiScanThread")) {
    sStatus &= ~WIFI_STATUS_SCANNING;
    return -1;
  }
  return 0;
}

int wifiSyncScanAP(wifi_ap_t* aps, int max) {
  char reply[64] = "";
  pthread_mutex_lock(&scan_mutex);
  // Cleared before the command is sent: an older event must not pass for this scan's, and a fast
  // answer must not be wiped out.
  scan_results_ready = false;
  pthread_mutex_unlock(&scan_mutex);
  const int len = wifiCommand("SCAN", reply, sizeof(reply));
  if (len <= 0 || std::strstr(reply, "OK") == nullptr) {
    FLOG("%s: scan fail: %s\n", reply);
    return -ENOENT;
  }
  timespec deadline{};
  platform::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 4;
  // Dropping the fraction shortens the wait to between 3 and 4 s: from 10.7 the deadline is 14.0,
  // which leaves 3.3 s.
  deadline.tv_nsec = 0;
  int waited = 0;
  pthread_mutex_lock(&scan_mutex);
  // The loop takes care of wake-ups that come without the flag being set.
  while (!scan_results_ready && waited == 0) {
    waited = platform::pthread_cond_timedwait(&scan_cond, &scan_mutex, &deadline);
  }
  pthread_mutex_unlock(&scan_mutex);
  if (waited == 0) {
    FLOG("%s: wait done.\n");
  } else {
    FLOG("%s: wait timeout or error!\n");
  }
  // Results are fetched even after a timeout, so whatever list the supplicant has is used.
  return wifiGetScanResult(aps, max);
}

int wifiGetScanResult(wifi_ap_t* aps, int max) {
  if (aps == nullptr) return -1;
  char reply[4096] = "";
  const int len = wifiCommand("SCAN_RESULTS", reply, sizeof(reply));
  // The heading row must be there for the reply to count as valid. A reply with only that row
  // gives 0, which the scan thread retries, unlike -ENOENT.
  if (len <= 0 || std::strstr(reply, "bssid") == nullptr) {
    FLOG("%s: scan results fail: %s\n", reply);
    return -ENOENT;
  }
  const char* end = reply + len;
  const auto* header_end =
      static_cast<const char*>(std::memchr(reply, '\n', static_cast<size_t>(len)));
  int count = 0;
  for (const char* p = header_end != nullptr ? header_end + 1 : end; p < end && count < max;) {
    const auto* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = eol != nullptr ? eol : end;
    if (line_end > p) wifiParseLine(p, line_end, &aps[count++]);
    p = line_end + 1;
  }
  return count;
}

// Fields come in the order bssid, frequency, signal, flags, ssid, and flags is read only to step
// past it. On a line that ends early the remaining fields are empty and their numbers 0.
void wifiParseLine(const char* begin, const char* end, wifi_ap_t* ap) {
  char frequency[32], signal[32], flags[32];
  const char* p = take_field(begin, end, ap->bssid, sizeof(ap->bssid));
  p = take_field(p, end, frequency, sizeof(frequency));
  p = take_field(p, end, signal, sizeof(signal));
  p = take_field(p, end, flags, sizeof(flags));
  take_field(p, end, ap->ssid, sizeof(ap->ssid));
  ap->frq = decimal(frequency);
  ap->sig = decimal(signal);
  FLOG("%s: mac = %s, name = %s, sig = %d, freq = %d\n", ap->bssid, ap->ssid, ap->sig, ap->frq);
}

int wifiGetStatus() { return sStatus; }

int eng_wifi_ap_count() { return sAPNum; }

int eng_wifi_aps(wifi_ap_t* out) {
  std::lock_guard lock(ap_mutex);
  // A negative count, from an open without a scan or from a failed scan, becomes 0. out must have
  // room for kWifiMaxAps entries.
  const int count = std::clamp<int>(sAPNum, 0, kWifiMaxAps);
  std::copy(sAPs, sAPs + count, out);
  return count;
}

// Must not lock start_mutex: eng_wifi_fresh_scan_start and eng_wifi_open reach it with that mutex
// held, and std::mutex is not recursive.
int wifiClose() {
  sEventLooping = false;
  // Raised before the teardown, so a running scan thread gives up at its next check.
  ++close_count;
  FLOG("%s: ---- wifi close ----\n");
  wifi_stop_supplicant(0);
  ifc_init();
  if (ifc_down("wlan0") < 0) {
    FLOG("%s: ifc_down wlan0 failed[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
  }
  ifc_close();
  wifi_unload_driver();
  wifi_close_supplicant_connection();
  FLOG("%s: ---- wifi close done ----\n");
  sStatus = 0;
  // List and count are cleared together, so eng_wifi_aps cannot copy emptied entries under the old
  // count.
  std::lock_guard lock(ap_mutex);
  std::memset(sAPs, 0, sizeof(sAPs));
  sAPNum = 0;
  return 0;
}

}  // namespace linecheck
