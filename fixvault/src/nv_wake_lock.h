// The kernel wake lock "nvitem_work", taken and released through the shell.
#pragma once

#include <string>
#include <string_view>

// The shell command that writes "nvitem_work" into a wake-lock file of /sys/power.
std::string nv_wake_lock_command(std::string_view device_path);
void nv_take_wake_lock();
void nv_drop_wake_lock();
