// The Wi-Fi scan engine behind the Wi-Fi test and its pre-test: open (driver, supplicant,
// connection, event thread), scans on a thread of their own (up to three, results parsed into
// a table of 20 access points), close. A semaphore tells a waiter that an open or a scan ended.
#pragma once

#include <cstdint>

namespace linecheck {

inline constexpr int kWifiMaxAps = 20;

// Status bits.
inline constexpr int WIFI_STATUS_OPENED = 2;
inline constexpr int WIFI_STATUS_SCANNING = 4;
inline constexpr int WIFI_STATUS_SCAN_END = 8;

struct wifi_ap_t {
  char bssid[32];
  char ssid[64];
  int32_t sig;
  int32_t frq;
};

int eng_wifi_open();
int eng_wifi_get_scan_result();
int wifiSyncScanAP(wifi_ap_t* aps, int max);
int wifiGetScanResult(wifi_ap_t* aps, int max);
void wifiParseLine(const char* begin, const char* end, wifi_ap_t* ap);
int wifiCommand(const char* command, char* reply, int size);
int wifiGetStatus();

// The access-point count: -1 after an open until a scan ends, 0 or a negative error when
// nothing was found.
int eng_wifi_ap_count();
// Copies the access-point table into out (room for kWifiMaxAps); returns how many it holds.
int eng_wifi_aps(wifi_ap_t* out);
// For the test: closes Wi-Fi when it is open and no scan runs (results of an earlier open are
// not reused), then as eng_wifi_scan_start.
int eng_wifi_fresh_scan_start();
// Waits up to `seconds` of program time for the end of the scan; false on a time-out.
bool eng_wifi_wait_scan(int seconds);

}  // namespace linecheck
