// Writers and readers of the backlight, vibrator and LED nodes.
#include "display/display_nodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/handset_root.h"
#include "platform/nodes.h"

namespace linecheck {

namespace {

int write_value(const char* writer, const char* node, int value) {
  char text[8];
  std::snprintf(text, sizeof(text), "%d", value);
  const std::string path = platform::handset_path(node);
  if (platform::write_node(path.c_str(), text, std::strlen(text)) < 0) {
    factory_log("%s: open %s failed.[%d][%s][%d]\n", writer, path.c_str(), errno,
                std::strerror(errno), __LINE__);
    return -1;
  }
  return 0;
}

int read_max(const char* node) {
  char text[9] = {};
  const std::string path = platform::handset_path(node);
  if (platform::read_node(path.c_str(), text, sizeof(text) - 1) < 0) {
    // A node that was opened but gave nothing (a failed read, a silent live node) reads as 0.
    return errno == EIO || errno == EISDIR ? 0 : -1;
  }
  return std::atoi(text);
}

}  // namespace

int en_lcd_backlight(int value) { return write_value(__func__, kLcdBacklightNode, value); }
int en_key_backlight(int value) { return write_value(__func__, kKeyBacklightNode, value); }
int enable_vibrator(int milliseconds) { return write_value(__func__, kVibratorNode, milliseconds); }
int LedSetValue(const char* node, int value) { return write_value(__func__, node, value); }

int max_lcd_backlight() { return read_max(kLcdBacklightMaxNode); }
int max_key_backlight() { return read_max(kKeyBacklightMaxNode); }

}  // namespace linecheck
