// The modem: its initialisation at start-up (AT channels, SIMs, version, calibration state,
// IMEIs) and the three modem-facing test pages (SIM, telephone, RF calibration information).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace linecheck {

inline constexpr int kModemVersionSize = 1024;
inline constexpr int kCaliInfoSize = 1024;
inline constexpr int kImeiSize = 128;

// Held by the initialisation and by the telephone test's set-up (taken before a channel's lock).
extern std::mutex at_lock;
// 1 once the initialisation has completed.
extern std::atomic<int> modem_ready;

// Filled once by the initialisation, NUL-terminated.
extern char modem_version[kModemVersionSize];
extern char cali_info[kCaliInfoSize];   // "AT+SGMR=1,0,3,0" and "BIT"
extern char cali_info1[kCaliInfoSize];  // "AT+SGMR=1,0,3,1" and "BIT"
extern char cali_info2[kCaliInfoSize];  // "AT+SGMR=1,0,3,3" and "BIT" (LTE modems only)
extern char imei1[kImeiSize];
extern char imei2[kImeiSize];

// True when "persist.modem.l.enable" is "1": the LTE channel names.
bool lte_enabled();
// The number of AT channels the count property ("ro.modem.l.count" with the LTE names, else
// "ro.modem.w.count") configures: 1 or 2, or 0 (no channel) for an empty or other value.
int modem_channel_count();
// 1 when "persist.radio.ssda.testmode" is "3".
int isLteOnly();
const char* get_modem_version();

// The initialisation; runs on a thread of its own from start-up.
void modem_init_func();

// Test pages (the registry's rows) and the SIM pre-test.
int test_sim_start();
int test_sim_pretest();
int test_tel_start();
int test_cali_info();

// Copies src to dst (size bytes with the NUL, the result cut to fit), replacing every
// occurrence of from by to, left to right, without rescanning a replacement.
void string_replace(char* dst, size_t size, const char* src, const char* from, const char* to);

}  // namespace linecheck
