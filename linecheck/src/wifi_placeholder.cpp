// Wi-Fi test: a placeholder until it is built (title page, no result, code 0).
#include "families.h"

namespace linecheck {

int test_wifi_start() { return placeholder_page("- WIFI无线网络"); }
int test_wifi_pretest() { return placeholder_page("- WIFI无线网络"); }
int eng_wifi_scan_start() { return 0; }
int wifiClose() { return 0; }

}  // namespace linecheck
