// The test registry: the item tables, the menus built from the configuration, the two result
// sets mirrored in "/productinfo/PCBAtest.txt" and "/productinfo/wholephonetest.txt", the
// submenu loops, the result pages and the automatic runs.
#pragma once

#include <mutex>

#include "core/items.h"
#include "core/ui.h"

namespace linecheck {

inline constexpr int kResultRecords = 64;
inline constexpr const char* kPcbaResultPath = "/productinfo/PCBAtest.txt";
inline constexpr const char* kPhoneResultPath = "/productinfo/wholephonetest.txt";

// One item's record in a result set; record n describes item n, and the result byte of record
// 63 is the set's overall result.
struct result_record {
  unsigned char kind;  // 1 board, 0 whole phone
  unsigned char id;
  unsigned char supported;  // the configuration's flag when the file was made
  unsigned char result;     // 0 not tested, 1 pass, 2 fail (3 shown as not supported)
};
static_assert(sizeof(result_record) == 4);

// A row of the all-items table (the result pages).
struct result_item {
  int id;
  const char* title;
  test_func func;
  char text[64];  // the result-page line, rebuilt with each page
};

extern result_record pcba_results[kResultRecords];
extern result_record phone_results[kResultRecords];
// The current mode: 1 the board set, 0 the whole-phone set.
extern unsigned char pcba_phone;
extern std::mutex result_lock;
// The current menu: one record for the whole program.
extern menu_info mmi_menu;

void save_result(int id, int result);
const result_record* get_result_item(int id);
int get_result_state(int id);
int is_item_supported(int id);
int is_suggest_item(int id);

void test_result_mkdir();
void read_bin();
void write_bin(const char* path);
void config_supported_item();
void set_menu(menu_info* menu, int id);

// Root-menu rows.
int PCBA_auto_all_test();
int auto_all_test();
int show_pcba_test_menu();
int show_phone_test_menu();
int show_suggestion_test_menu();
int show_phone_info_menu();
int show_pcba_test_result();
int show_phone_test_result();
int show_suggestion_test_result();

// The background work of the automatic runs and the pre-test page.
void test_gps_open();
void eng_bt_wifi_start();
void show_multi_test_result();
// Builds the result list of a result page (menu 15, 16 or 17).
void updata_test_result(int menu_id);

}  // namespace linecheck
