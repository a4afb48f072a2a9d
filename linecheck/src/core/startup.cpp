/*
 * Brings the test program up and then runs its root menu for good. factory_main starts the log
 * capture and modem work on detached threads, waits for the modem first if the kernel command line
 * asks for it, prepares the screen, configuration and result files, and then turns keys into calls
 * of menu rows. The two rows that restart the device, plainly or into recovery for a data wipe,
 * are here as well. Most start-up failures are only logged, so that the menu still appears.
 */
#include "core/startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "core/config.h"
#include "core/log.h"
#include "core/registry.h"
#include "core/ui.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "platform/handset_root.h"
#include "platform/properties.h"
#include "platform/reboot.h"
#include "platform/shell.h"
#include "platform/sockets.h"

namespace linecheck {

namespace {

constexpr const char* kControlSocket = "control_modem";
constexpr int kRootMenu = 1;
constexpr size_t kPathMax = 128;  // paths of at most 127 characters
constexpr const char* kRecoveryFolder = "/cache/recovery/";
constexpr const char* kRecoveryCommand = "/cache/recovery/command";
constexpr const char* kWipeCommand =
    "--wipe_data\n--locale=zh_CN\n--reason=wipe_data_via_recovery\n";

// A bounded path: "<folder>/<name>" cut to 127 characters.
std::string bounded_path(const std::string& folder, const char* name) {
  char path[kPathMax];
  std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), name);
  return path;
}

// Starts a detached thread; false (errno set) when it cannot be created.
bool start_detached(void (*body)()) {
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
}

// Tries every 10 ms without a limit, so it blocks until the socket's server is there and returns
// only a connected descriptor, which the caller must close.
int connect_control() {
  for (;;) {
    const int fd = socket_local_client(kControlSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                                       SOCK_STREAM);
    FLOG("%s: connect socket <%s> control_fd=%d\n", kControlSocket, fd);
    if (fd >= 0) return fd;
    platform::usleep(10 * 1000);
  }
}

}  // namespace

// Returns 1 only for "modem=shutdown"; an unreadable file, a missing entry and any other value all
// give 0. For "modem=shutdown quiet" the value is cut at the blank, which leaves "shutdown".
int factrory_parse_cmdline() {
  const std::string path = platform::handset_path("/proc/cmdline");
  base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    FLOG("%s: /proc/cmdline open error\n");
    return 0;
  }
  char text[4096] = {};
  size_t got = 0;
  // One read may return only part of the text, so it goes on to the end or until the buffer is
  // full. The last byte is never filled and keeps the zero that strstr needs.
  while (got < sizeof text - 1) {
    const ssize_t n =
        base::retry_eintr([&] { return read(fd.get(), text + got, sizeof text - 1 - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    FLOG("%s: cmdline modem=NULL\n");
    return 0;
  }
  FLOG("%s: cmdline %s\n", text);
  const char* found = std::strstr(text, "modem=");
  if (found == nullptr) {
    FLOG("%s: cmdline 'modem=' is not exist\n");
    return 0;
  }
  const char* value = found + std::strlen("modem=");
  // The value ends at a blank or at the line end (the file ends with a line feed).
  const std::string v(value, std::strcspn(value, " \t\r\n"));
  FLOG("%s: cmdline len = %d, str=%s\n", static_cast<int>(v.size()), v.c_str());
  return v == "shutdown" ? 1 : 0;
}

// Blocks the caller until a message contains "Modem Alive". Other messages are logged and passed
// over; the end of the data or a read error closes the socket and starts again with a new
// connection.
void detect_modem_control() {
  FLOG("%s: try to connect socket <%s>...\n", kControlSocket);
  for (;;) {
    base::unique_fd fd(connect_control());
    FLOG("%s: connect socket <%s> success\n", kControlSocket);
    for (;;) {
      char buf[128] = {};
      FLOG("%s: Monioring modem state on socket <%s>...\n", kControlSocket);
      const ssize_t n = base::retry_eintr([&] { return read(fd.get(), buf, sizeof buf - 1); });
      FLOG("%s: numRead=%d, control_fd=%d\n", static_cast<int>(n), fd.get());
      if (n <= 0) {
        fd.reset();
        FLOG("%s: try to connect socket <%s>...\n", kControlSocket);
        break;
      }
      FLOG("%s: read numRead=%d, buf=%s\n", static_cast<int>(n), buf);
      if (std::strstr(buf, "Modem Alive") != nullptr) {
        FLOG("%s: Modem is Alive\n");
        return;
      }
    }
  }
}

// Sets up the log folder, keeps the previous run's log under a second name and starts logcat into
// a new file. Any failure on the way is logged and ends the attempt, so no capture runs then.
void test_printlog_thread() {
  FLOG("%s: test_printlog_thread start\n");
  char crypto[PROPERTY_VALUE_MAX];
  property_get("ro.crypto.state", crypto, "NONE");
  FLOG("%s: ro.crypto.state=%s\n\n", crypto);
  // With an encrypted device the log goes to /cache instead of /data.
  const char* folder_node =
      std::strcmp(crypto, "encrypted") == 0 ? "/cache/linecheck_log" : "/data/vmark/linecheck_log";
  char folder_text[kPathMax];
  std::snprintf(folder_text, sizeof folder_text, "%s",
                platform::handset_path(folder_node).c_str());
  const std::string folder = folder_text;
  const std::string current = bounded_path(folder, "linecheck.log");
  const std::string last = bounded_path(folder, "last_linecheck.log");

  // Others may read the log; nobody but the owner and its group changes it.
  if (access(folder.c_str(), F_OK) != 0 && mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) {
    FLOG("%s: mkdir %s failed.[%d][%s][%d]\n", folder.c_str(), errno, std::strerror(errno),
         __LINE__);
    return;
  }
  if (chmod(folder.c_str(), 0775) != 0) {
    FLOG("%s: chmod %s failed.[%d][%s][%d]\n", folder.c_str(), errno, std::strerror(errno),
         __LINE__);
    return;
  }
  // The older log goes first, then the current one takes its name, so exactly one earlier run is
  // kept.
  if (access(last.c_str(), F_OK) == 0 && remove(last.c_str()) != 0) {
    FLOG("%s: remove failed.[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
    return;
  }
  if (access(current.c_str(), F_OK) == 0 && rename(current.c_str(), last.c_str()) != 0) {
    FLOG("%s: rename failed.[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
    return;
  }
  // Creates the file before logcat does, so that its mode can be set here; it is closed at once
  // because logcat opens it by path.
  base::unique_fd file(open(current.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664));
  if (!file.valid()) {
    FLOG("%s: creat %s failed.[%d][%s][%d]\n", current.c_str(), errno, std::strerror(errno),
         __LINE__);
    return;
  }
  file.reset();
  if (chmod(current.c_str(), 0664) != 0) {
    FLOG("%s: chmod %s failed.[%d][%s][%d]\n", current.c_str(), errno, std::strerror(errno),
         __LINE__);
    return;
  }
  char command[kPathMax + 64];
  // The "&" lets the shell return while logcat goes on running. Status 0 below therefore says that
  // the command was launched, not that logging works.
  std::snprintf(command, sizeof command, "logcat -v threadtime -f %s & ", current.c_str());
  FLOG("%s: logcat cmdline = %s\n", command);
  const int status = platform::shell(command);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    platform::shell("sync");
    return;
  }
  FLOG("%s: system failed.[%d][%s][%d]\n", errno, std::strerror(errno), __LINE__);
}

// Opens the two modem ports, chosen by whether LTE is enabled, and gives each to its own detached
// thread, which reads it for the rest of the program.
void test_tel_init() {
  const bool lte = lte_enabled();
  const char* ports[2] = {lte ? "/dev/stty_lte0" : "/dev/stty_w0",
                          lte ? "/dev/stty_lte3" : "/dev/stty_w3"};
  for (int i = 0; i < 2; ++i) {
    const std::string path = platform::handset_path(ports[i]);
    FLOG("%s: n=%d tel_autofeedback_port[%d] =%s\n", 2, i, path.c_str());
    const int fd = platform::device_open(path.c_str(), O_RDWR);
    if (fd < 0) {
      FLOG("%s: open readback channel %d faild[%d][%s][%d]\n", i, errno, std::strerror(errno),
           __LINE__);
    }
    try {
      std::thread(test_channel_init, fd).detach();
    } catch (const std::system_error& e) {
      FLOG("%s: mmitest read %s thread start failed.[%d][%s][%d]\n", path.c_str(),
           e.code().value(), e.what(), __LINE__);
    }
  }
}

// Reads and throws away whatever arrives on the port, and never returns.
void test_channel_init(int fd) {
  for (;;) {
    char buf[2048] = {};
    const ssize_t n = base::retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n <= 0) {
      // A read of 0 bytes is the end of the data and does not set errno, so 0 is logged instead of
      // a stale error.
      const int err = n == 0 ? 0 : errno;
      FLOG("%s: mmitest [fp:%d] read stty_lte0 length error[%d][%s][%d]\n", fd, err,
           std::strerror(err), __LINE__);
      // Without the pause a port that keeps failing would fill the log and keep a processor busy.
      platform::sleep(1);
    }
  }
}

int phone_reboot() {
  FLOG("%s: ==== phone_reboot enter ====\n\n");
  sync();
  android_reboot(ANDROID_RB_RESTART2, 0, "normal");
  return 0;
}

// Starts a factory reset: it leaves the wipe command for recovery and restarts into it. If the
// command file cannot be opened, it returns -1 without restarting.
int phone_shutdown() {
  const time_t start = platform::time(nullptr);
  const std::string folder = platform::handset_path(kRecoveryFolder);
  // A failure here is only logged, since the open below decides whether the reset can go on.
  if (mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) {
    FLOG("%s: mkdir /cache/recovery/ failed.[%d][%s][%d]\n", errno, std::strerror(errno),
         __LINE__);
  }
  // Exactly the three lines: a longer old file must leave no tail for recovery to run.
  const std::string path = platform::handset_path(kRecoveryCommand);
  base::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664));
  if (!fd.valid()) {
    FLOG("%s: open /cache/recovery/command failed[%d][%s][%d]\n", errno, std::strerror(errno),
         __LINE__);
    return -1;
  }
  base::write_fully(fd.get(), kWipeCommand);
  // The command must be on storage before the restart, or recovery would find no order to wipe.
  fsync(fd.get());
  sync();
  fd.reset();
  FLOG("%s: mmitest select menu = <%s> consume time = %d\n", "< 恢复出厂设置",
       static_cast<int>(platform::time(nullptr) - start));
  platform::usleep(200 * 1000);
  android_reboot(ANDROID_RB_RESTART2, 0, "recovery");
  return 0;
}

void factory_main() {
  // The records of the program's own start carry the name "main".
  constexpr const char* kMain = "main";
  factory_log("%s: ==== factory test start ====\n", kMain);
  if (!start_detached(test_printlog_thread)) {
    factory_log("%s: mmitest test_printlog_thread start failed.[%d][%s][%d]\n", kMain, errno,
                std::strerror(errno), __LINE__);
  }
  // Runs before the modem thread is started, so with "modem=shutdown" everything below, the screen
  // included, waits for the modem to report.
  if (factrory_parse_cmdline() == 1) detect_modem_control();
  if (!start_detached(modem_init_func)) {
    factory_log("%s: mmitest create modem_init_func thread failed.[%d][%s][%d]\n", kMain, errno,
                std::strerror(errno), __LINE__);
  }
  factory_log("%s: mmitest start ui_init!!\n", kMain);
  ui_init();
  test_tel_init();
  // The order matters: the configuration supplies the flags for new result files and for the
  // lists, the files must exist before they are read, and the lists must be filled before a
  // submenu counts their rows.
  parse_config();
  test_result_mkdir();
  read_bin();
  config_supported_item();

  menu_info* menu = &mmi_menu;
  menu->menu_id = 0;
  menu->saved_highlight = 0;
  set_menu(menu, kRootMenu);
  factory_log("%s: native mmi: show root menu\n", kMain);
  for (;;) {
    int row;
    do {
      show_menu_page(menu);
      const int key = wait_key_event();
      factory_log("%s: the pressed key = %d\n", kMain, key);
      row = menu_change(menu, device_handle_key(key));
    } while (row < 0);
    show_menu_page(menu);
    // Saved before the call, because a submenu overwrites highlight in this same record; set_menu
    // puts it back on the return to the root.
    menu->saved_highlight = menu->highlight;
    menu->items[row].func();
    flush_key_queue();
  }
}

}  // namespace linecheck
