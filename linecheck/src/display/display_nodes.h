// The kernel nodes of the display family: the LCD and key backlights, the vibrator and the LEDs.
// Paths are the handset's; they are mapped below the handset root here.
#pragma once

namespace linecheck {

inline constexpr const char* kLcdBacklightNode = "/sys/class/backlight/qelv_backlight/brightness";
inline constexpr const char* kLcdBacklightMaxNode =
    "/sys/class/backlight/qelv_backlight/max_brightness";
inline constexpr const char* kKeyBacklightNode = "/sys/class/leds/keyboard-backlight/brightness";
inline constexpr const char* kKeyBacklightMaxNode =
    "/sys/class/leds/keyboard-backlight/max_brightness";
inline constexpr const char* kVibratorNode = "/sys/class/timed_output/vibrator/enable";
inline constexpr const char* kBlueLedNode = "/sys/class/leds/blue/brightness";
inline constexpr const char* kRedLedNode = "/sys/class/leds/red/brightness";
inline constexpr const char* kGreenLedNode = "/sys/class/leds/green/brightness";

// Each writes the decimal text of its value (at most 7 characters, no line feed) to its node:
// 0, or -1 when the node cannot be written (logged with the path and errno).
int en_lcd_backlight(int value);
int en_key_backlight(int value);
int enable_vibrator(int milliseconds);
int LedSetValue(const char* node, int value);

// The maximum brightness of a backlight: at most 8 bytes of the node read as a number; -1 when
// the node cannot be opened, 0 when nothing could be read.
int max_lcd_backlight();
int max_key_backlight();

}  // namespace linecheck
