// The charger, storage, OTG, RTC and SD card family: the operations behind its test functions
// (declared in families.h), open to the tests, and the node helpers the family shares.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace linecheck {

// Kernel nodes at fixed device paths (mapped below the handset root).
// Reads at most size - 1 bytes of a node into buf and terminates them; -1 with errno (buf "")
// when the node cannot be read. Nothing is logged: callers log under their own names.
ssize_t read_node_text(const char* device_path, char* buf, size_t size);
bool node_exists(const char* device_path);
// A size node: `strtoul` base 0 of at most 64 bytes; nullopt when unreadable (logged under the
// caller's name `who`).
std::optional<unsigned long> read_size_node(const char* who, const char* device_path);

// Charger: power-supply readers (0 when unreadable) and the charging switch.
float charge_get_batvol();  // battery voltage, V
float charge_get_chrvol();  // charger voltage, V
// The real-time current text (a current in mA, "discharging" or "ext charge ic"); -1 and ""
// when unreadable.
int charge_get_chrcur(char* buf, size_t size);
int charge_get_usbin();  // 1 when a USB charger is connected
int charge_get_acin();   // 1 when a mains charger is connected
// The fuel gauge's current in mA (signed), nullopt when the node cannot be read.
std::optional<int> battery_current();
int enable_charge();   // 1 on success, 0 on failure
int disable_charge();  // 1 on success, 0 on failure

// OTG.
int is_support_otg();  // 1 type A, 2 type C, 3 USB3, -1 none
// 1 host, 2 device, 0 time-out (the fail key queued), -1 stopped.
int check_typeA_otg_status();
int check_typeC_otg_status();
int check_usb3_otg_status();
void get_udisk_size();

// The clock the RTC test reads: the program's wall clock (tests put a scripted one here).
extern int (*rtc_clock)(timeval* now);

// SD card: writes test.txt in the external storage and reads it back; 0 or -1.
int sdcard_rw();

}  // namespace linecheck
