// NFC test (item 27): the controller is checked directly on "/dev/sec-nfc" (bootloader
// information, NCI reset and initialisation), then brought up through the NFC module, set to
// poll, and the test passes when a tag is activated within 30 s.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "core/families.h"
#include "core/graphics.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/device_ioctl.h"
#include "platform/handset_root.h"
#include "platform/hw/nfc.h"

namespace linecheck {

// Tests the NFC controller in two stages and saves one result. test_nfc_start first runs
// check_nfc, which talks to the device node itself and closes it again; then it starts
// check_nfc_hal, which drives the controller through the hardware module and looks for a tag. The
// module answers through the two callbacks, which store the last event and packet in hal under
// hal_lock, and the worker polls that state. The worker leaves its outcome in tag_value and
// tag_text, which the page reads after joining it.
int check_nfc();
void* check_nfc_hal(void*);
void hal_context_callback(uint8_t event, uint8_t status);
void hal_context_data_callback(uint16_t length, uint8_t* data);

namespace {

constexpr const char* kNfcDevice = "/dev/sec-nfc";
constexpr const char* kWorker = "check_nfc_hal";

// Requests on the controller's device, each with a value argument.
constexpr unsigned long kNfcSetMode = 0x40045301;
constexpr unsigned long kNfcRequest2 = 0x40045302;
constexpr unsigned long kNfcRequest3 = 0x40045303;
constexpr uint32_t kModeBootloader = 2;
constexpr uint32_t kModeNci = 1;

using Bytes = std::vector<uint8_t>;
const Bytes kBootloaderInfoCmd = {0x00, 0x01, 0x00, 0x00};
const Bytes kCoreResetCmd = {0x20, 0x00, 0x01, 0x01};
const Bytes kCoreInitCmd = {0x20, 0x01, 0x00};
const Bytes kDiscoverMapCmd = {0x21, 0x00, 0x07, 0x02, 0x04, 0x03, 0x02, 0x05, 0x03, 0x03};
const Bytes kDiscoverCmd = {0x21, 0x03, 0x1B, 0x0D, 0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x03,
                            0x01, 0x05, 0x01, 0x80, 0x01, 0x81, 0x01, 0x82, 0x01, 0x83, 0x01,
                            0x85, 0x01, 0x06, 0x01, 0x74, 0x01, 0x70, 0x01};

constexpr size_t kBootloaderInfoSize = 18;
// An NCI packet has three header bytes, the third giving the payload length: 0x03 makes 3 + 3 = 6
// bytes here, and 0x14 makes 3 + 20 = 23 for the initialisation answer.
constexpr size_t kResetRspSize = 6;
constexpr size_t kInitRspSize = 23;
// The most that is kept of one packet; the data callback cuts longer ones to this size.
constexpr size_t kMaxPacket = 256;
// How long check_nfc waits for each answer of the controller (program time). A working
// controller answers within milliseconds; one still silent then fails the check.
constexpr int kControllerReadLimitMs = 1000;

// The length is compared first, so a packet shorter than the prefix is refused without reading
// past its end.
bool starts_with(const uint8_t* data, size_t length, const Bytes& prefix) {
  return length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data);
}

bool is_bootloader_info(const uint8_t* data, size_t length) {
  return length == kBootloaderInfoSize && starts_with(data, length, {0x81, 0x00, 0x0E, 0x00, 0x81});
}

// Both the exact length and the prefix must match, and the last byte must be 1. The byte at index
// 4 is left open: 40 00 03 00 10 01 is accepted, 40 00 03 00 10 00 is not.
bool is_reset_rsp(const uint8_t* data, size_t length) {
  return length == kResetRspSize && starts_with(data, length, {0x40, 0x00, 0x03, 0x00}) &&
         data[5] == 0x01;
}

bool is_init_rsp(const uint8_t* data, size_t length) {
  return length == kInitRspSize && starts_with(data, length, {0x40, 0x01, 0x14, 0x00});
}

// Needs an answer that has passed is_init_rsp, as it reads up to index 21. Bytes 0x12, 0x01, 0x04
// from index 19 on are logged as 1.2.260: the two halves of the first byte, then 1 * 256 + 4.
void log_firmware(const char* who, const uint8_t* init_rsp) {
  factory_log("%s: F/W version: %d.%d.%d\n", who, init_rsp[19] >> 4, init_rsp[19] & 0x0F,
              init_rsp[20] * 256 + init_rsp[21]);
}

// Millisecond sleeps that go on after a signal.
void sleep_ms(long ms) {
  // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below one second as
  // nanosleep demands. The time left is written back into the same variable, so a repeat after a
  // signal sleeps only the remainder.
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  base::retry_eintr([&] { return platform::nanosleep(&left, &left); });
}

// The detected tag and its description; the worker writes them before it ends.
int tag_value = -1;
char tag_text[64] = "";
// Tells poll_for_tag to go on; the page clears it once its key wait is over. It also selects
// between the timeout and the manual-exit text.
std::atomic<bool> nfc_running{false};
// The key waits begun before the worker started: its verdict goes to the page's wait.
std::atomic<uint64_t> waits_before_worker{0};

// What the module's callbacks delivered last; event 6 means none yet.
struct HalContext {
  uint8_t event = NFC_EVENT_ERROR;
  uint8_t status = NFC_STATUS_FAILED;
  size_t length = 0;
  uint8_t data[kMaxPacket] = {};
};
std::mutex hal_lock;
HalContext hal;

// Called before each request that is answered by an event, so that the event of an earlier step
// cannot be taken for the new answer.
void reset_event() {
  std::lock_guard lock(hal_lock);
  hal.event = NFC_EVENT_ERROR;
  hal.status = NFC_STATUS_FAILED;
}

void clear_packet() {
  std::lock_guard lock(hal_lock);
  hal.length = 0;
}

// Returns a copy so that the worker can examine event, status and packet together without holding
// the lock, while callbacks go on changing the original.
HalContext copy_hal() {
  std::lock_guard lock(hal_lock);
  return hal;
}

// Polls the callback state in steps until ready() holds for it (true, the state in seen), or
// false after total_ms.
bool wait_hal(long total_ms, long step_ms, const std::function<bool(const HalContext&)>& ready,
              HalContext& seen) {
  // Time is counted in steps, not by a clock: 5000 ms in steps of 10 gives 501 looks with a sleep
  // after each. On failure, seen holds the last state looked at.
  for (long waited = 0; waited <= total_ms; waited += step_ms) {
    seen = copy_hal();
    if (ready(seen)) return true;
    sleep_ms(step_ms);
  }
  return false;
}

bool has_packet(const HalContext& c) { return c.length > 0; }

// One NCI exchange through the module: the message out, its answer within the time.
enum class Exchange { kOk, kTimeout, kWrong };
Exchange exchange(const nfc_nci_device_t* dev, const Bytes& cmd, long total_ms,
                  bool (*valid)(const uint8_t*, size_t), HalContext& answer) {
  // The old packet is dropped before the write. Doing it afterwards could throw away a quick
  // answer, and not doing it would let the previous answer pass for the new one.
  clear_packet();
  dev->write(dev, static_cast<uint16_t>(cmd.size()), cmd.data());
  // The first packet to arrive is taken as the answer, whatever it is; if valid refuses it, the
  // exchange ends as kWrong without waiting for another.
  if (!wait_hal(total_ms, 10, has_packet, answer)) return Exchange::kTimeout;
  return valid(answer.data, answer.length) ? Exchange::kOk : Exchange::kWrong;
}

bool is_map_rsp(const uint8_t* d, size_t n) { return starts_with(d, n, {0x41, 0x00, 0x01, 0x00}); }
bool is_discover_rsp(const uint8_t* d, size_t n) {
  return starts_with(d, n, {0x41, 0x03, 0x01, 0x00});
}

// Classifies an RF_INTF_ACTIVATED_NTF by its interface and protocol.
void classify_tag(const HalContext& packet) {
  const uint8_t interface = packet.data[4];
  const uint8_t protocol = packet.data[5];
  if (interface == 2 && protocol == 4) {
    tag_value = 4;
    std::snprintf(tag_text, sizeof tag_text, "Type 4 Tag.");
  } else if (interface == 1 && protocol == 1) {
    tag_value = 1;
    std::snprintf(tag_text, sizeof tag_text, "Type 1 Tag.");
  } else if (interface == 1 && protocol == 2) {
    tag_value = 2;
    std::snprintf(tag_text, sizeof tag_text, "Type 2 Tag.");
  } else {
    tag_value = 0;
    std::snprintf(tag_text, sizeof tag_text, "Unknow tag");
    factory_log("%s: detect known tags.\n", kWorker);
  }
}

bool is_activation(const HalContext& c) {
  return c.length >= 10 && c.data[0] == 0x61 && c.data[1] == 0x05;
}

// Takes the packet the module delivered last, if any, leaving none.
HalContext take_packet() {
  // Reading and emptying happen under one lock. With two separate locks, a packet delivered in
  // between would be erased unseen.
  std::lock_guard lock(hal_lock);
  HalContext taken = hal;
  hal.length = 0;
  return taken;
}

// Waits for a tag: only an activation notification ends the wait; other packets are logged and
// the wait goes on.
void poll_for_tag() {
  factory_log("%s: nfc is polling, please put a type 1/2/4 tag to the antenna...\n", kWorker);
  clear_packet();
  // The 30 seconds told to the user plus 200 ms, measured on the monotonic clock so that a change
  // of the system time does not alter the wait.
  const int64_t end = platform::monotonic_ms() + 30200;
  while (true) {
    const HalContext seen = take_packet();
    if (is_activation(seen)) {
      classify_tag(seen);
      return;
    }
    if (seen.length > 0) {
      factory_log("%s: no tag activation (%02x %02x, %zu bytes), still polling\n", kWorker,
                  seen.data[0], seen.length > 1 ? seen.data[1] : 0, seen.length);
      // Looks again without sleeping, since another packet may already have replaced the one just
      // taken.
      continue;
    }
    // Tested only when no packet was waiting, so a tag that has already been reported still counts
    // at the deadline or after a stop.
    if (!nfc_running || platform::monotonic_ms() >= end) break;
    sleep_ms(100);
  }
  tag_value = -1;
  std::snprintf(tag_text, sizeof tag_text, "%s", nfc_running ? "timeout" : "manual exist");
}

// Brings the controller up through the module and sets it polling; false (logged) on failure.
bool bring_up(const nfc_nci_device_t* dev) {
  // State is emptied before open because the callbacks are handed over by that call and may report
  // from then on. Each later step needs the one before it: reset, initialisation, the module's own
  // post-initialisation, discover map, discover.
  reset_event();
  clear_packet();
  dev->open(dev, hal_context_callback, hal_context_data_callback);
  HalContext seen;
  // Opening can end in two ways: with the open-complete event, or with a packet of 6 bytes when
  // the module resets the controller itself. In the second case the packet must be a valid reset
  // answer, and the reset command below is left out.
  const auto opened = [](const HalContext& c) {
    return c.event == NFC_EVENT_OPEN_COMPLETE || c.length == kResetRspSize;
  };
  if (!wait_hal(15200, 100, opened, seen)) {
    factory_log("%s: open device timeout!\n", kWorker);
    return false;
  }
  bool reset_done = false;
  if (seen.length == kResetRspSize) {
    if (!is_reset_rsp(seen.data, seen.length)) {
      factory_log("%s: HAL reported error reset response!\n", kWorker);
      return false;
    }
    factory_log("%s: HAL reset nfc device during open.\n", kWorker);
    reset_done = true;
  } else if (seen.status != NFC_STATUS_OK) {
    factory_log("%s: open device failed\n", kWorker);
    return false;
  } else {
    factory_log("%s: HAL reported open completed event!\n", kWorker);
  }
  HalContext answer;
  if (!reset_done) {
    const Exchange e = exchange(dev, kCoreResetCmd, 5000, is_reset_rsp, answer);
    if (e != Exchange::kOk) {
      factory_log(e == Exchange::kTimeout ? "%s: reset device timeout\n"
                                          : "%s: failed to reset nfc device.\n",
                  kWorker);
      return false;
    }
  }
  Exchange e = exchange(dev, kCoreInitCmd, 5000, is_init_rsp, answer);
  if (e != Exchange::kOk) {
    factory_log(e == Exchange::kTimeout ? "%s: initiaze device timeout\n"
                                        : "%s: failed to initialze nfc device.\n",
                kWorker);
    return false;
  }
  log_firmware(kWorker, answer.data);
  factory_log("%s: notifiy nfc device initialized...\n", kWorker);
  // The event is still the one from opening; without this reset its status could remain beside the
  // new wait.
  reset_event();
  // The module gets the controller's initialisation answer, which is why that exchange has to
  // succeed first.
  dev->core_initialized(dev, answer.data);
  const auto post_init = [](const HalContext& c) {
    return c.event == NFC_EVENT_POST_INIT_COMPLETE;
  };
  if (!wait_hal(15200, 100, post_init, seen)) {
    factory_log("%s: notify device timeout\n", kWorker);
    return false;
  }
  if (seen.status != NFC_STATUS_OK) {
    factory_log("%s: failed\n", kWorker);
    return false;
  }
  e = exchange(dev, kDiscoverMapCmd, 5000, is_map_rsp, answer);
  if (e != Exchange::kOk) {
    factory_log(e == Exchange::kTimeout ? "%s: discover map timeout\n"
                                        : "%s: discover map failed.\n",
                kWorker);
    return false;
  }
  e = exchange(dev, kDiscoverCmd, 1000, is_discover_rsp, answer);
  if (e != Exchange::kOk) {
    factory_log(e == Exchange::kTimeout ? "%s: discover cmd timeout\n"
                                        : "%s: failed to set nfc to poll.\n",
                kWorker);
    return false;
  }
  return true;
}

// A request with a value argument; a non-zero result is logged and given back.
int set_request(int fd, unsigned long request, uint32_t value) {
  const int ret = platform::device_ioctl_value(fd, request, value);
  if (ret != 0) factory_log("%s: failed, error=%d\n", "check_nfc", ret);
  return ret;
}

// One message to the controller and its answer of `size` bytes; -1 (logged) when either is
// short or the answer does not come within the read limit, else 0 with the answer in `answer`.
int controller_exchange(int fd, const Bytes& cmd, size_t size, uint8_t* answer) {
  constexpr const char* kCheck = "check_nfc";
  const ssize_t written = platform::device_write(fd, cmd.data(), cmd.size());
  if (written != static_cast<ssize_t>(cmd.size())) {
    factory_log("%s: write error, %zd of %zu bytes written[%d][%s][%d]\n", kCheck, written,
                cmd.size(), errno, std::strerror(errno), __LINE__);
    return -1;
  }
  sleep_ms(10);
  const ssize_t got = platform::device_read(fd, answer, size, kControllerReadLimitMs);
  if (got != static_cast<ssize_t>(size)) {
    factory_log("%s: read error, %zd of %zu bytes read[%d][%s][%d]\n", kCheck, got, size, errno,
                std::strerror(errno), __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// The module calls this to report progress. It only stores the values under the lock; wait_hal
// notices them at its next look.
void hal_context_callback(uint8_t event, uint8_t status) {
  std::lock_guard lock(hal_lock);
  hal.event = event;
  hal.status = status;
}

void hal_context_data_callback(uint16_t length, uint8_t* data) {
  std::lock_guard lock(hal_lock);
  // The length is cut to the buffer before the copy: a packet of 300 bytes is kept as its first
  // 256. A null pointer leaves the length at 0, which reads as no packet.
  hal.length = std::min<size_t>(length, kMaxPacket);
  if (data != nullptr) {
    std::memcpy(hal.data, data, hal.length);
  } else {
    hal.length = 0;
  }
}

int check_nfc() {
  // The descriptor is owned here, so each early return closes it.
  base::unique_fd fd(
      platform::device_open(platform::handset_path(kNfcDevice).c_str(), O_RDWR | O_NOCTTY));
  if (fd.get() < 0) {
    FLOG("%s: Failed to open device driver: %s\n", std::strerror(errno));
    return -1;
  }
  FLOG("%s: setting device to bootloader mode...\n");
  int ret = set_request(fd.get(), kNfcSetMode, kModeBootloader);
  if (ret != 0) return ret;
  sleep_ms(100);
  // Sized for the longest of the three answers, 23 bytes, and reused for the shorter ones of 18
  // and 6.
  uint8_t answer[kInitRspSize] = {};
  if (controller_exchange(fd.get(), kBootloaderInfoCmd, kBootloaderInfoSize, answer) != 0) {
    return -1;
  }
  if (!is_bootloader_info(answer, kBootloaderInfoSize)) {
    FLOG("%s: bootloader info validation error\n");
    return -1;
  }
  FLOG("%s: checking NCI needs working firmware on the controller:\n");
  FLOG("%s: the controller is set to full-power NCI mode,\n");
  FLOG("%s: reset with CORE_RESET_CMD and initialised with CORE_INIT_CMD;\n");
  FLOG("%s: without firmware these answers do not come.\n");
  // The three requests go out in this order, and the first non-zero result ends the check. The
  // mode change is followed by 100 ms of rest, the other two by 1 ms.
  for (const auto& [request, value] : {std::pair{kNfcSetMode, kModeNci},
                                       std::pair{kNfcRequest2, uint32_t{0}},
                                       std::pair{kNfcRequest3, uint32_t{0}}}) {
    ret = set_request(fd.get(), request, value);
    if (ret != 0) return ret;
    sleep_ms(request == kNfcSetMode ? 100 : 1);
  }
  if (controller_exchange(fd.get(), kCoreResetCmd, kResetRspSize, answer) != 0) return -1;
  if (!is_reset_rsp(answer, kResetRspSize)) {
    FLOG("%s: reset command validation error\n");
    return -1;
  }
  sleep_ms(10);
  if (controller_exchange(fd.get(), kCoreInitCmd, kInitRspSize, answer) != 0) return -1;
  if (!is_init_rsp(answer, kInitRspSize)) {
    FLOG("%s: Initialze command validation error\n");
    return -1;
  }
  log_firmware(__func__, answer);
  // Released and closed by hand so that a failing close is noticed too; the destructor then has
  // nothing left to close.
  if (close(fd.release()) != 0) return -1;
  return 0;
}

void* check_nfc_hal(void*) {
  const hw_module_t* module = nullptr;
  if (hw_get_module(NFC_NCI_HARDWARE_MODULE_ID, &module) != 0 || module == nullptr) {
    FLOG("%s: get module error\n");
    return nullptr;
  }
  hw_device_t* device = nullptr;
  if (module->methods->open(module, NFC_NCI_DEVICE, &device) != 0 || device == nullptr) {
    FLOG("%s: fail.\n");
    // Verdict 2 is failure and 1 is success. The count taken before the worker started goes along,
    // so that the key reaches the page's own wait.
    push_verdict_key(2, waits_before_worker, nfc_running);
    return nullptr;
  }
  const auto* dev = reinterpret_cast<const nfc_nci_device_t*>(device);
  if (bring_up(dev)) {
    poll_for_tag();
  } else {
    // When bring_up fails there is no polling; the log has the reason and tag_text stays empty.
    tag_value = -1;
  }
  FLOG("%s: Close device\n");
  // Both layers are closed before the verdict is queued, so the controller is already let go when
  // the page reacts. The NFC layer goes first because dev and device are the same object.
  dev->close(dev);
  device->close(device);
  push_verdict_key(tag_value == -1 ? 2 : 1, waits_before_worker, nfc_running);
  return nullptr;
}

int test_nfc_start() {
  // Results of an earlier run are wiped, so a worker that ends early leaves "no tag" behind.
  tag_value = -1;
  tag_text[0] = '\0';
  ui_clear_screen();
  ui_show_title("- NFC测试");
  int row = 2;
  gr_flip();
  ui_set_color(CL_WHITE);
  row = ui_show_text(row, 0, "正在检测驱动...");
  int result = RL_FAIL;
  if (check_nfc() == -1) {
    ui_set_color(CL_RED);
    ui_show_text(row, 0, "失败");
    gr_flip();
    FLOG("%s: nfc driver check error[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
  } else {
    ui_set_color(CL_GREEN);
    row = ui_show_text(row, 0, "成功");
    gr_flip();
    ui_set_color(CL_WHITE);
    row = ui_show_text(row + 1, 0, "请在30秒内将标签贴近手机NFC天线");
    gr_flip();
    row = ui_show_text(row, 0, "正在扫描标签...");
    gr_flip();
    // The flag and the wait count must be set before the thread exists: a worker that saw the flag
    // false would stop polling at once, and a count taken later might include the page's own wait.
    nfc_running = true;
    waits_before_worker = key_waits_begun();
    pthread_t thread;
    // Without its worker no tag is looked for: the test fails.
    if (start_pthread(&thread, check_nfc_hal, nullptr, __func__, "check_nfc_hal")) {
      ui_handle_button(nullptr, nullptr, "失败");
      // Clearing the flag first lets a polling worker leave at its next idle pass; the join then
      // makes its results complete before they are read below.
      nfc_running = false;
      pthread_join(thread, nullptr);
    }
    nfc_running = false;
    const bool found = tag_value != -1;
    ui_set_color(found ? CL_GREEN : CL_RED);
    row = ui_show_text(row, 0, tag_text);
    ui_show_text(row, 0, found ? "测试成功!" : "测试失败!");
    gr_flip();
    result = found ? RL_PASS : RL_FAIL;
  }
  save_result(ITEM_NFC, result);
  sleep_ms(1000);
  return result;
}

}  // namespace linecheck
