// Event devices, the input thread, touch tracking with the panel's virtual keys, and the key
// queue.
#include "core/input.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/retry_eintr.h"
#include "core/config.h"
#include "core/log.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"
#include "platform/input.h"

namespace linecheck {

namespace {

constexpr size_t kMaxDevices = 16;
// When this many keys wait, further ones are dropped and the older ones kept.
constexpr size_t kQueueSize = 256;
// record_for gives a record to each device that sends an event, touch panel or not; once all are
// taken, further devices are not tracked.
constexpr int kMaxTouchDevices = 8;
// At six fields a key this makes 192 fields, the bound in setup_virtual_keys.
constexpr int kMaxVirtualKeys = 32;

// The key queue.
std::mutex key_mutex;
std::condition_variable key_cond;
// Key codes, oldest first, guarded by key_mutex: the input thread adds to them while other threads
// wait, read or clear.
std::vector<int> key_queue;

// Notifies after the lock is released, so the woken thread does not run straight into a held
// mutex.
void queue_key(int code) {
  {
    std::lock_guard lock(key_mutex);
    if (key_queue.size() >= kQueueSize) return;
    key_queue.push_back(code);
  }
  key_cond.notify_one();
}

// Centre and full size in screen pixels, the units of point_x and point_y.
struct virtual_key {
  int scancode;
  int centerx, centery;
  int width, height;
};

// What is known of one device's touch between events. fd is -1 while the record is free; the four
// seen flags describe the current report only, while the point, the slot and the contact count
// carry over from report to report.
struct touch_record {
  int fd = -1;
  bool touch_enabled = false;
  int first_slot = 0;
  int current_slot = 0;
  int active_contacts = 0;
  int last_tracking_id = 0;
  bool x_seen = false, y_seen = false, contact_report_seen = false, tracking_id_seen = false;
  int min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  int point_x = 0, point_y = 0;
  virtual_key keys[kMaxVirtualKeys]{};
  int key_count = 0;
};

// Touched by the input thread only.
touch_record touch[kMaxTouchDevices];
// In opening order. Used without a lock: input_start fills it before the thread runs and
// input_stop empties it after the join.
std::vector<int> devices;
// An eventfd polled along with the devices; a write to it ends the input thread.
int stop_fd = -1;
std::thread input_thread;
// Within ±3 between events; wide enough that no single REL_Y value overflows it.
int64_t trackball_sum = 0;

// The keys of the panel's virtual-key map "0x01:code:x:y:w:h" (fields split at ':', six at a
// time across all lines).
void setup_virtual_keys(touch_record& rec) {
  rec.key_count = 0;
  if (find_key_info("Menu") == nullptr) return;
  char name[256] = {};
  // One byte less than the zeroed buffer, so the name stays terminated.
  if (platform::device_ioctl(rec.fd, EVIOCGNAME(sizeof(name) - 1), name) < 0) {
    FLOG("%s: [Touch] Could not find virtual keys device name[%d][%s][%d]\n", errno,
         std::strerror(errno), __LINE__);
    return;
  }
  const std::string path =
      platform::handset_path(std::string("/sys/board_properties/virtualkeys.") + name);
  std::ifstream in(path);
  if (!in) {
    FLOG("%s: [Touch] Could not open virtual keys file[%d][%s][%d]\n", errno, std::strerror(errno),
         __LINE__);
    return;
  }
  std::vector<std::string> fields;
  std::string line;
  for (int lines = 0; lines < 32 && std::getline(in, line); ++lines) {
    if (line.size() > 1279) line.resize(1279);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    size_t start = 0;
    // Start may equal the length, so a line ending in ':' gives an empty last field.
    while (start <= line.size()) {
      const size_t colon = std::min(line.find(':', start), line.size());
      fields.push_back(line.substr(start, colon - start));
      start = colon + 1;
    }
  }
  // Text without digits gives 0; values beyond an int are clamped to its limits.
  const auto number = [](const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  };
  // The line "0x01:158:100:2000:80:60" becomes scancode 158, centred at column 100, row 2000, 80
  // wide and 60 high. A group with another first field is skipped whole, and an incomplete last
  // group is ignored.
  for (size_t i = 0; i + 6 <= fields.size() && i < 192 && rec.key_count < kMaxVirtualKeys; i += 6) {
    if (fields[i] != "0x01") continue;
    rec.keys[rec.key_count++] =
        virtual_key{number(fields[i + 1]), number(fields[i + 2]), number(fields[i + 3]),
                    number(fields[i + 4]), number(fields[i + 5])};
  }
}

// Finds the device's record or, at its first event, sets one up and asks for its axis ranges;
// later events cost no ioctl. Returns null when no record is free.
touch_record* record_for(int fd) {
  for (touch_record& rec : touch) {
    if (rec.fd == fd) return &rec;
  }
  for (touch_record& rec : touch) {
    if (rec.fd != -1) continue;
    rec = touch_record{};
    rec.fd = fd;
    input_absinfo info{};
    if (platform::device_ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &info) == 0) {
      rec.min_x = info.minimum;
      rec.max_x = info.maximum;
    }
    info = input_absinfo{};
    if (platform::device_ioctl(fd, EVIOCGABS(ABS_MT_POSITION_Y), &info) == 0) {
      rec.min_y = info.minimum;
      rec.max_y = info.maximum;
    }
    // A failed query leaves a range of 0 to 0 and so disables touch. This also keeps the divisor
    // in scale from being zero.
    rec.touch_enabled = rec.min_x != rec.max_x && rec.min_y != rec.max_y;
    if (rec.touch_enabled) setup_virtual_keys(rec);
    return &rec;
  }
  return nullptr;
}

// On an axis from 0 to 4095 and a 1080-pixel screen, 2048 gives 2048 × 1080 / 4095 = 540, rounded
// towards zero. The product is taken in 64 bits because it can exceed an int.
int scale(int value, int screen, int min, int max) {
  return static_cast<int>(static_cast<long long>(value) * screen /
                          (static_cast<long long>(max) - min));
}

// Rewrites the closing sync event as a key event when the last point lies on a virtual key;
// input_loop then queues it like a real key.
void touch_ended(touch_record& rec, platform::input_event& ev) {
  for (int i = 0; i < rec.key_count; ++i) {
    const virtual_key& k = rec.keys[i];
    // Strictly less than half the size: a key centred at column 100 and 80 wide takes columns 61
    // to 139.
    if (std::abs(static_cast<long long>(k.centerx) - rec.point_x) < k.width / 2 &&
        std::abs(static_cast<long long>(k.centery) - rec.point_y) < k.height / 2) {
      ev.type = EV_KEY;
      ev.code = static_cast<uint16_t>(k.scancode);
      ev.value = 2;
      rec.point_x = 0;
      rec.point_y = 0;
    }
  }
  // Runs before input_loop queues the rewritten event, so the virtual key survives while keys
  // waiting from before the lift are dropped, also when no key was hit.
  flush_key_queue();
}

// Gathers the parts of a report and acts at SYN_REPORT. ev is left unchanged except when a lift
// hits a virtual key.
void track_touch(int fd, platform::input_event& ev) {
  touch_record* found = record_for(fd);
  if (found == nullptr || !found->touch_enabled) return;
  touch_record& rec = *found;
  if (ev.type == EV_ABS) {
    switch (ev.code) {
      case ABS_MT_SLOT:
        rec.current_slot = ev.value;
        return;
      case ABS_MT_TRACKING_ID:
        rec.first_slot = 0;
        rec.current_slot = 0;
        rec.tracking_id_seen = true;
        // A repeated id counts nothing. Id 45 and then -1 take the count from 0 to 1 and back to
        // 0.
        if (ev.value != rec.last_tracking_id) {
          rec.last_tracking_id = ev.value;
          rec.active_contacts += ev.value < 0 ? -1 : 1;
        }
        return;
      case ABS_MT_POSITION_X:
      case ABS_MT_POSITION_Y: {
        // With counted contacts only the first slot moves the point. Panels that send no tracking
        // ids have no count; there the first x and y of a report are taken and those of further
        // contacts ignored.
        const bool take = rec.active_contacts > 0 ? rec.current_slot == rec.first_slot
                                                  : !(rec.x_seen && rec.y_seen);
        if (!take) return;
        if (ev.code == ABS_MT_POSITION_X) {
          rec.point_x = scale(ev.value, gr_fb_width(), rec.min_x, rec.max_x);
          rec.x_seen = true;
        } else {
          rec.point_y = scale(ev.value, gr_fb_height(), rec.min_y, rec.max_y);
          rec.y_seen = true;
        }
        return;
      }
      default:
        return;
    }
  }
  if (ev.type != EV_SYN) return;
  if (ev.code == SYN_MT_REPORT) {
    rec.contact_report_seen = true;
    return;
  }
  if (ev.code != SYN_REPORT) return;
  // Two ways a panel reports a lift: an empty contact report without any position, or tracking id
  // -1 in the first slot.
  const bool lifted_a = rec.contact_report_seen && !rec.x_seen && !rec.y_seen;
  const bool lifted_b = !rec.contact_report_seen && rec.tracking_id_seen &&
                        rec.current_slot == rec.first_slot && rec.last_tracking_id == -1;
  if (lifted_a || lifted_b) touch_ended(rec, ev);
  // The point itself is kept, because the report of a lift may carry no position and touch_ended
  // needs the last one.
  rec.x_seen = rec.y_seen = rec.contact_report_seen = rec.tracking_id_seen = false;
}

void open_devices() {
  const std::string dir = platform::handset_path("/dev/input");
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      if (std::strncmp(entry->d_name, "event", 5) == 0) names.emplace_back(entry->d_name);
    }
    closedir(d);
  }
  // readdir gives no fixed order. The sort is by text, so "event10" comes before "event2";
  // next_event serves ready devices in this order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (devices.size() >= kMaxDevices) break;
    const int fd = platform::device_open((dir + "/" + name).c_str(), O_RDONLY);
    if (fd >= 0) devices.push_back(fd);
  }
}

void close_device(size_t index) {
  const int fd = devices[index];
  FLOG("%s: input device fd = %d closed[%d][%s][%d]\n", fd, errno, std::strerror(errno), __LINE__);
  close(fd);
  devices.erase(devices.begin() + static_cast<ptrdiff_t>(index));
  // Frees the record for another device, and keeps a later device with the same descriptor number
  // from inheriting old ranges and keys.
  for (touch_record& rec : touch) {
    if (rec.fd == fd) rec = touch_record{};
  }
}

// The next whole event of the first ready device, in opening order; false when stopped.
bool next_event(platform::input_event& ev, int& fd) {
  for (;;) {
    // Built anew each round since close_device shortens the list; fds[i] must match devices[i],
    // with stop_fd last.
    std::vector<pollfd> fds;
    for (int d : devices) fds.push_back(pollfd{d, POLLIN, 0});
    fds.push_back(pollfd{stop_fd, POLLIN, 0});
    if (base::retry_eintr([&] { return platform::poll(fds.data(), fds.size(), -1); }) < 0) {
      return false;
    }
    // Checked before the devices, so a stop wins over events still waiting.
    if (fds.back().revents != 0) return false;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(devices[i], &ev, sizeof(ev));
      if (n == static_cast<ssize_t>(sizeof(ev))) {
        fd = devices[i];
        return true;
      }
      // A device that has gone (end of data, a failed read) is dropped, else it stays ready.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // End of data does not set errno, and close_device logs it; an old error would mislead.
        if (n == 0) errno = 0;
        close_device(i);
        // The erase shifted the later devices, so the remaining poll results no longer match; poll
        // again.
        break;
      }
    }
  }
}

void input_loop() {
  platform::input_event ev{};
  int fd = -1;
  while (next_event(ev, fd)) {
    // Comes first because it may turn a sync event into the key event that is queued below.
    track_touch(fd, ev);
    if (ev.type == EV_REL) {
      if (ev.code == REL_Y) {
        trackball_sum += ev.value;
        // Two steps of +2 make 4 and give one KEY_DOWN, after which the sum starts again from 0; a
        // sum of exactly 3 gives nothing yet.
        if (trackball_sum > 3 || trackball_sum < -3) {
          ev.type = EV_KEY;
          ev.code = trackball_sum > 3 ? KEY_DOWN : KEY_UP;
          ev.value = 1;
          trackball_sum = 0;
        }
      }
    } else if (ev.type != EV_SYN) {
      // Any other input breaks off the movement. Sync events do not, since they also follow each
      // trackball step.
      trackball_sum = 0;
    }
    // Presses (1) and repeats (2) are queued, releases (0) are not.
    if (ev.type == EV_KEY && ev.code < 768 && ev.value > 0) queue_key(ev.code);
  }
}

}  // namespace

// Records, devices and stop_fd must be ready before the thread starts, as it uses them without a
// lock.
void input_start() {
  for (touch_record& rec : touch) rec = touch_record{};
  open_devices();
  stop_fd = eventfd(0, EFD_CLOEXEC);
  start_thread(input_thread, input_loop, "ui_init", "input");  // without it no key comes
}

// Wakes the thread and joins it before closing anything it polls or reads. Does no harm when no
// thread was started.
void input_stop() {
  if (input_thread.joinable()) {
    const uint64_t one = 1;
    if (write(stop_fd, &one, sizeof(one)) < 0) std::perror("input_stop");
    input_thread.join();
  }
  if (stop_fd >= 0) close(stop_fd);
  stop_fd = -1;
  for (int fd : devices) close(fd);
  devices.clear();
  trackball_sum = 0;
  flush_key_queue();
}

// Takes the oldest key, or returns KEY_TIMEOUT when none comes within the limit. The predicate
// covers keys queued before the call and wake-ups without a key.
int wait_key_event() {
  std::unique_lock lock(key_mutex);
  const auto limit = platform::real_duration(std::chrono::seconds(20));
  if (!key_cond.wait_for(lock, limit, [] { return !key_queue.empty(); })) return KEY_TIMEOUT;
  int key = key_queue.front();
  key_queue.erase(key_queue.begin());
  // Menu and back stand in for the volume keys, so callers never get KEY_MENU or KEY_BACK from
  // here.
  if (key == KEY_MENU) key = KEY_VOLUMEUP;
  if (key == KEY_BACK) key = KEY_VOLUMEDOWN;
  return key;
}

// A copy: the keys stay queued, and menu and back are not yet translated.
std::vector<int> queued_keys() {
  std::lock_guard lock(key_mutex);
  return key_queue;
}

// Must not be called with key_mutex held, as that mutex is not recursive.
void flush_key_queue() {
  std::lock_guard lock(key_mutex);
  key_queue.clear();
}

// 0 is back, 1 volume down, 2 power; other values are ignored. wait_key_event later delivers back
// as volume down.
void push_virtual_key(int which) {
  static constexpr int kCodes[] = {KEY_BACK, KEY_VOLUMEDOWN, KEY_POWER};
  if (which < 0 || which > 2) return;
  queue_key(kCodes[which]);
}

// Returns a descriptor, which the caller has to close, for the first device whose name contains
// the given text, or -1. The search ends at the first missing node, but goes on past one that
// cannot be opened.
int get_sensor_name(const char* name) {
  FLOG("%s: input evt name = %s\n", name);
  for (int i = 0; i <= 9; ++i) {
    const std::string path = platform::handset_path("/dev/input/event" + std::to_string(i));
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      FLOG("%s: stat '%s' error![%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno),
           __LINE__);
      return -1;
    }
    const int fd = platform::device_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      FLOG("%s: Failed to open %s[%d][%s][%d]\n", path.c_str(), errno, std::strerror(errno),
           __LINE__);
      continue;
    }
    // Zeroed, so a failed query leaves an empty name that no non-empty text matches.
    char dev_name[64] = {};
    platform::device_ioctl(fd, EVIOCGNAME(sizeof(dev_name) - 1), dev_name);
    if (std::strstr(dev_name, name) != nullptr) {
      FLOG("%s: open '%s' OK, dev fd = %d\n", path.c_str(), fd);
      if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        FLOG("%s: fcntl: set to nonblock error![%d][%s][%d]\n", errno, std::strerror(errno),
             __LINE__);
      }
      // Returned even when the switch to non-blocking failed; that is only logged.
      return fd;
    }
    FLOG("%s: input evt name = %s, dev name = %s\n", name, dev_name);
    close(fd);
  }
  return -1;
}

// Returns 1 for a whole event, -1 when there is none to use now (try again later), and 0 when the
// device is gone. After 0 the descriptor has been closed and device is empty.
int read_input_event(const char* who, base::unique_fd& device, platform::input_event* event) {
  const ssize_t got = read(device.get(), event, sizeof(*event));
  if (got == static_cast<ssize_t>(sizeof(*event))) return 1;
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return -1;
  if (got == 0) errno = 0;
  factory_log("%s: input device fd = %d closed[%d][%s][%d]\n", who, device.get(), errno,
              std::strerror(errno), __LINE__);
  // Last, because the log line above still prints the descriptor.
  device.reset();
  return 0;
}

}  // namespace linecheck
