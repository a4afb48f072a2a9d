// The registry with scripted test functions: result sets and files in a temporary root, menus
// and automatic runs driven through a real key device.
#include "core/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "core/config.h"
#include "core/ui.h"
#include "htest/display.h"
#include "htest/handset_root.h"
#include "htest/input_device.h"
#include "htest/log_capture.h"
#include "scripted_tests.h"
#include "ui_harness.h"

namespace {

using namespace linecheck;
using linecheck_test::wait_for_record;

// A set is 64 records of 4 bytes, in memory just as in its file, so the two can be compared byte
// for byte.
std::string bytes_of(const result_record* set) {
  return std::string(reinterpret_cast<const char*>(set), 256);
}

class Registry : public htest::HandsetTest {
 protected:
  // The result sets, the mode and the current menu are globals that outlive a test, so each test
  // starts by clearing them along with the scripts.
  void SetUp() override {
    registry_test::reset();
    std::memset(pcba_results, 0, sizeof(pcba_results));
    std::memset(phone_results, 0, sizeof(phone_results));
    pcba_phone = 0;
    mmi_menu = menu_info{};
  }
  // Runs after tests that never started the UI too, so ui_exit() must cope without an earlier
  // ui_init().
  void TearDown() override { ui_exit(); }

  // Items supported by the configuration (flag 1 each).
  void configure(std::initializer_list<int> ids) {
    // Every id gets a line, so an empty list switches all items off rather than leaving them out.
    std::string text;
    for (int id = 0; id < kCaseEntryMax; ++id) {
      const bool on = std::find(ids.begin(), ids.end(), id) != ids.end();
      text += std::to_string(id) + "\t" + (on ? "1" : "0") + "\titem\n";
    }
    root.write_file(kConfigPath, text);
    parse_config();
  }
  void start_ui() {
    display.make_fb0(200, 400, 1);
    // Frames are kept from before ui_init() on, because the set-up draws one itself and
    // wait_pages() counts it.
    display.keep_frames();
    ui_init();
    ASSERT_TRUE(keys.wait_open());
  }
  // Presses a key once the loop `name` waits for it (its n-th "waite"/page), then waits until
  // it has been taken.
  void press_when_waiting(const char* loop, int key) {
    const std::string taken = std::string(loop) + ": the pressed key = " + std::to_string(key);
    // The count is taken before the press, so a record of the same key from an earlier step is not
    // mistaken for this one.
    const size_t before = htest::count_text(log.records(), "FACTORY", taken);
    keys.key(key, 1);
    ASSERT_TRUE(wait_for_record(log, taken, before + 1)) << taken;
  }

  // Waits until the loop has shown `count` pages (a page is shown after every row run, once
  // the key queue has been emptied).
  void wait_pages(size_t count) {
    // The count runs from the start of the UI, not from the last call, so a later step must ask
    // for a higher total. Gives up after about 10 s.
    for (int i = 0; i < 5000 && display.frame_files().size() < count; ++i) usleep(2000);
    ASSERT_GE(display.frame_files().size(), count);
  }

  // The loop's result; the power key (back, fail) is pressed until it ends, so that a failed
  // step never leaves a loop waiting for keys.
  int finish(std::future<int>& loop) {
    // A loop that ends by itself within 200 ms gets no extra key; otherwise 2, the power key, is
    // pushed again every 200 ms.
    while (loop.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      push_virtual_key(2);
    }
    return loop.get();
  }

  linecheck_test::TimeScale scale{50};
  htest::Display display{root};
  htest::InputDevice keys{root, 0, "gpio-keys"};
  htest::LogCapture log;
};

struct WriteCase {
  const char* name;
  std::vector<std::pair<int, int>> records;  // id, result; each supported (flag 1)
  int flag2_id;                              // an item with flag 2 and result 2, or -1
  // The overall byte, which is the last of the file, before and after write_bin().
  int overall_before;
  int overall_after;
};

class WriteBin : public Registry, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteBin, SetsTheOverallByteFromTheCountedItems) {
  const WriteCase& c = GetParam();
  root.make_dir("/productinfo");
  root.write_file(kPcbaResultPath, std::string(256, '\0'));
  pcba_phone = 1;
  // Begins with all 64 records at flag 0, so that only the items named by the case can count. A
  // record's bytes are mode, id, flag and result.
  for (int n = 0; n < 64; ++n)
    pcba_results[n] = result_record{1, static_cast<unsigned char>(n), 0, 0};
  for (const auto& [id, result] : c.records) {
    pcba_results[id].supported = 1;
    pcba_results[id].result = static_cast<unsigned char>(result);
  }
  // A failed result under flag 2 must not turn the overall byte to 2.
  if (c.flag2_id >= 0) pcba_results[c.flag2_id] = result_record{1, 0, 2, 2};
  // The overall byte is the result of record 63, at offset 4 * 63 + 3 = 255.
  pcba_results[63].result = static_cast<unsigned char>(c.overall_before);
  write_bin(kPcbaResultPath);
  const std::string file = root.read_file(kPcbaResultPath);
  ASSERT_EQ(file.size(), 256u);
  EXPECT_EQ(static_cast<int>(file[255]), c.overall_after);
  // write_bin() puts the overall byte into the set in memory as well, so set and file agree
  // afterwards.
  EXPECT_EQ(file, bytes_of(pcba_results));
  EXPECT_TRUE(log.has_containing("FACTORY", "pcba_phone = 1,len = 256"));
}

// One failure among the counted items gives 2, and all passed gives 1. With an item untested and
// none failed the byte keeps its old value, shown by the 7 that stays 7. A failed spot check such
// as ITEM_TEL does not count, and with nothing counted the byte is left alone instead of becoming
// a pass.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteBin,
    testing::Values(
        WriteCase{"AllPassed", {{ITEM_TP, 1}, {ITEM_KEY, 1}}, -1, 0, 1},
        WriteCase{"OneFailed", {{ITEM_TP, 1}, {ITEM_KEY, 2}, {ITEM_FCAMERA, 1}}, -1, 1, 2},
        WriteCase{"SomeUntestedNoneFailed", {{ITEM_TP, 1}, {ITEM_KEY, 0}}, -1, 7, 7},
        WriteCase{"SpotCheckFailed", {{ITEM_TP, 1}, {ITEM_TEL, 2}, {ITEM_KEY, 0}}, -1, 0, 0},
        WriteCase{"FlagTwoNotCounted", {{ITEM_TP, 1}}, ITEM_BACKLIGHT, 0, 1},
        WriteCase{"NothingCounted", {}, -1, 0, 0}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(Registry, ANewRootGetsTwoResultFilesWithoutWriteForOthers) {
  configure({ITEM_LCD, ITEM_KEY, ITEM_SDCARD});
  root.make_dir("/productinfo");
  test_result_mkdir();
  const std::string board = root.read_file(kPcbaResultPath);
  const std::string phone = root.read_file(kPhoneResultPath);
  ASSERT_EQ(board.size(), 256u);
  ASSERT_EQ(phone.size(), 256u);
  for (int n = 0; n < 64; ++n) {
    // 0, 3 and 14 are the ids of the three configured items. Item 0, the screen, gets its flag in
    // the phone's file only, since a board has no screen test.
    const int flag = (n == 3 || n == 14) ? 1 : 0;
    EXPECT_EQ(board.substr(4 * n, 4),
              std::string({1, static_cast<char>(n), static_cast<char>(flag), 0}));
    EXPECT_EQ(phone.substr(4 * n, 4),
              std::string({0, static_cast<char>(n), static_cast<char>(n == 0 ? 1 : flag), 0}));
  }
  struct stat st {};
  ASSERT_EQ(stat(root.path(kPcbaResultPath).c_str(), &st), 0);
  // Others may not write the result file, and the directory is set to 0775.
  EXPECT_EQ(st.st_mode & 0002, 0u);
  ASSERT_EQ(stat(root.path("/productinfo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);

  // Existing files stay as they are, whatever the configuration says now.
  configure({});
  // Even content that is no valid set of 256 bytes must survive a second call.
  root.write_file(kPhoneResultPath, "kept");
  test_result_mkdir();
  EXPECT_EQ(root.read_file(kPhoneResultPath), "kept");
  EXPECT_EQ(root.read_file(kPcbaResultPath), board);

  // The set now comes from the file, with the flags of the first configuration, although the
  // present one supports nothing.
  read_bin();
  EXPECT_EQ(bytes_of(pcba_results), board);
}

TEST_F(Registry, WithoutProductinfoNothingIsMade) {
  test_result_mkdir();
  // Error 2 is ENOENT: the directory is missing. The function logs this and creates neither the
  // directory nor the files.
  EXPECT_TRUE(
      log.has_containing("FACTORY", "test_result_mkdir: mmitest chmod /productinfo failed.[2]"));
  EXPECT_FALSE(root.exists(kPcbaResultPath));
  read_bin();
  EXPECT_TRUE(log.has_containing("FACTORY", "read_bin: mmitest open "));
}

TEST_F(Registry, SpotCheckResultsLandInBothSetsAndFarIdsChangeNothing) {
  // Mode 0 is the whole phone and 1 the board. An ordinary result goes to the set of the current
  // mode, a spot check's to both.
  pcba_phone = 0;
  save_result(ITEM_TEL, 1);
  save_result(ITEM_KEY, 2);
  // Ids run from 0 to 63, so 64 is the first one past the end of the set.
  save_result(64, 1);
  // A result of 3 is not stored; the item keeps its 0.
  save_result(ITEM_BACKLIGHT, 3);
  EXPECT_EQ(phone_results[ITEM_TEL].result, 1);
  EXPECT_EQ(pcba_results[ITEM_TEL].result, 1);
  EXPECT_EQ(phone_results[ITEM_KEY].result, 2);
  EXPECT_EQ(pcba_results[ITEM_KEY].result, 0);
  EXPECT_EQ(phone_results[ITEM_BACKLIGHT].result, 0);
  // Callers must expect null for an id out of range, while get_result_state() answers 0, the same
  // as for an untested item.
  EXPECT_EQ(get_result_item(64), nullptr);
  EXPECT_EQ(get_result_state(64), 0);
  EXPECT_EQ(get_result_state(ITEM_TEL), 1);
  EXPECT_EQ(is_suggest_item(41), 1);
  EXPECT_EQ(is_suggest_item(40), 0);
}

TEST_F(Registry, MenusComeFromTheConfiguration) {
  // The choice covers each kind: the screen is for the phone only, keys and SIM are for both
  // lists, and the telephone and fingerprint tests are spot checks.
  configure({ITEM_LCD, ITEM_KEY, ITEM_SIM, ITEM_TEL, ITEM_FINGERPRINT});
  start_ui();
  config_supported_item();
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "config_supported_item: phone test supported: [0]:- 屏幕"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "config_supported_item: PCBA test supported: [0]:- 按键"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "config_supported_item: suggest test supported: [1]:- 指纹传感器"));
  set_menu(&mmi_menu, 1);
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "set_menu: ROOT_MENU: item_total = 11, page_total = 1"));
  set_menu(&mmi_menu, 11);
  // Of the five configured items only keys and SIM remain on the board's list, which makes 2.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "set_menu: PCBA_TEST_MENU: item_total = 2, page_total = 1"));
  EXPECT_EQ(mmi_menu.parent_id, 1);
  set_menu(&mmi_menu, 12);
  // The phone's list has the screen as well, which makes 3.
  EXPECT_EQ(mmi_menu.item_total, 3);
  set_menu(&mmi_menu, 99);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "set_menu: unknow MENU"));
  // An unknown id is logged and leaves the menu as it was, at 12.
  EXPECT_EQ(mmi_menu.menu_id, 12);
}

TEST_F(Registry, ASubmenuRunsARowAndWritesItsSetWhenLeft) {
  configure({ITEM_KEY, ITEM_SIM, ITEM_TEL});
  root.make_dir("/productinfo");
  test_result_mkdir();
  read_bin();
  start_ui();
  config_supported_item();
  set_menu(&mmi_menu, 1);
  // The first number is the result the scripted test saves, the second the value it returns to its
  // caller. Here the keys test fails, and the menu goes on.
  registry_test::scripts["test_key_start"] = {2, 1};
  // The menu loop blocks until it is left, so it runs on a thread of its own while the test
  // presses keys.
  auto menu = std::async(std::launch::async, show_pcba_test_menu);
  press_when_waiting("show_pcba_test_menu", KEY_VOLUMEUP);  // the first row: keys
  wait_pages(4);  // the set-up's frame, the menu, the row chosen, the menu again
  // Pressed only after the fourth frame, because a key sent while the row still runs would be
  // emptied from the queue.
  press_when_waiting("show_pcba_test_menu", KEY_POWER);
  finish(menu);
  EXPECT_EQ(registry_test::calls(), std::vector<std::string>{"test_key_start"});
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "show_pcba_test_menu: enter function:- 按键"));
  // The board menu chose the mode by itself: the failure is in the board's file and the phone's
  // file still has 0.
  EXPECT_EQ(root.read_file(kPcbaResultPath)[4 * ITEM_KEY + 3], 2);
  EXPECT_EQ(root.read_file(kPhoneResultPath)[4 * ITEM_KEY + 3], 0);
  // Leaving the submenu brings back the root menu.
  EXPECT_EQ(mmi_menu.menu_id, 1);

  // The spot-check menu writes both files and keeps the mode.
  registry_test::scripts["test_tel_start"] = {1, 1};
  pcba_phone = 1;
  auto spot = std::async(std::launch::async, show_suggestion_test_menu);
  press_when_waiting("show_suggestion_test_menu", KEY_VOLUMEUP);
  // The four frames from before plus three new ones: the menu, the row chosen, the menu again.
  wait_pages(7);
  press_when_waiting("show_suggestion_test_menu", KEY_POWER);
  finish(spot);
  EXPECT_EQ(root.read_file(kPcbaResultPath)[4 * ITEM_TEL + 3], 1);
  EXPECT_EQ(root.read_file(kPhoneResultPath)[4 * ITEM_TEL + 3], 1);
  // The mode was set to 1 before the menu was opened and is 0 once it has been left.
  EXPECT_EQ(pcba_phone, 0);
}

TEST_F(Registry, AResultPageListsTheSupportedItemsAndRerunsOne) {
  configure({ITEM_KEY, ITEM_SIM, ITEM_RTC});
  root.make_dir("/productinfo");
  test_result_mkdir();
  // In phone mode these two results go to the phone's set only. The clock test gets none and must
  // be listed as untested.
  pcba_phone = 0;
  save_result(ITEM_SIM, 1);
  save_result(ITEM_KEY, 2);
  write_bin(kPhoneResultPath);
  start_ui();
  registry_test::scripts["test_key_start"] = {1, 1};
  auto page = std::async(std::launch::async, show_phone_test_result);
  // The list's last line, then the others.
  ASSERT_TRUE(wait_for_record(log, "updata_test_result: PHONE_RESULT_MENU: 实时时钟:未测"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "updata_test_result: PHONE_RESULT_MENU: SIM卡:成功"));
  EXPECT_TRUE(
      log.has(htest::kDebug, "FACTORY", "updata_test_result: PHONE_RESULT_MENU: 按键:失败"));
  // The screen is not configured, so it has no line.
  EXPECT_FALSE(log.has_containing("FACTORY", "PHONE_RESULT_MENU: 屏幕"));
  // The sets are read; a rerun must write the board file again from its set.
  root.write_file(kPcbaResultPath, "");
  // The script passes this time, so the line that said failed must change to passed after the
  // rerun.
  press_when_waiting("show_phone_test_result", KEY_VOLUMEUP);  // the first line: keys
  ASSERT_TRUE(wait_for_record(log, "updata_test_result: PHONE_RESULT_MENU: 按键:成功"));
  press_when_waiting("show_phone_test_result", KEY_POWER);
  finish(page);
  // The new result replaces the saved 2 in the phone's file, and both files match their sets in
  // memory.
  EXPECT_EQ(root.read_file(kPhoneResultPath)[4 * ITEM_KEY + 3], 1);
  EXPECT_EQ(root.read_file(kPhoneResultPath), bytes_of(phone_results));
  EXPECT_EQ(root.read_file(kPcbaResultPath), bytes_of(pcba_results));
  EXPECT_EQ(root.read_file(kPcbaResultPath)[0], 1);  // written with the board's mode
}

TEST_F(Registry, AWholePhoneRunCallsTheSupportedRowsAndRetestsOnlyOnNextPage) {
  configure({ITEM_TP, ITEM_KEY, ITEM_SDCARD, ITEM_SIM, ITEM_GPS});
  root.make_dir("/productinfo");
  test_result_mkdir();
  read_bin();
  start_ui();
  // The touch panel and the SIM card are the two failures that the retest must pick up; the SD
  // card passes.
  registry_test::scripts["test_tp_start"] = {2, 1};
  registry_test::scripts["test_sdcard_pretest"] = {1, 1};
  registry_test::scripts["test_sim_pretest"] = {2, 2};
  auto run = std::async(std::launch::async, auto_all_test);
  // This page waits for a key after all the rows have run; next page asks for a retest, other keys
  // do not.
  ASSERT_TRUE(wait_for_record(log, "ui_handle_button: mmitest waite key"));
  keys.key(KEY_VIR_NEXT_PAGE, 1);
  EXPECT_EQ(finish(run), 0);
  // The rows run one by one stop at id 14. The SD card, SIM and GPS tests after that are done as
  // pretests and shown together on one page.
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "auto_all_test: mmitest break, id=14"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "auto_all_test: mmitest Do, id=3"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "auto_all_test: mmitest retest fail cases!"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "show_multi_test_result: mmitest pmenu[0].title=- 存储卡"));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "show_multi_test_result: mmitest pmenu[2].title=- GPS定位"));
  // Exactly three pretests were supported, so the page has rows 0 to 2.
  EXPECT_FALSE(log.has_containing("FACTORY", "show_multi_test_result: mmitest pmenu[3]"));
  std::vector<std::string> calls = registry_test::calls();
  // The background threads run beside the run: keep the run's own calls.
  std::erase_if(calls, [](const std::string& c) { return c == "gpsOpen"; });
  // The first pass calls five tests and then closes GPS and Wi-Fi. The retest calls just the two
  // that failed, and SIM now goes through test_sim_start, the operator's test, instead of its
  // pretest.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"test_tp_start", "test_key_start", "test_sdcard_pretest",
                                      "test_sim_pretest", "test_gps_pretest", "gpsClose",
                                      "wifiClose", "test_tp_start", "test_sim_start"}));
  const std::string phone = root.read_file(kPhoneResultPath);
  // The script fails the touch panel on the retest too, so its 2 stays, and with it the overall
  // byte at 255 is 2.
  EXPECT_EQ(phone[4 * ITEM_TP + 3], 2);
  EXPECT_EQ(phone[4 * ITEM_SDCARD + 3], 1);
  EXPECT_EQ(phone[255], 2);
}

TEST_F(Registry, VolumeUpOnTheFinalPageEndsTheRunWithoutRetest) {
  configure({ITEM_TP});
  root.make_dir("/productinfo");
  test_result_mkdir();
  read_bin();
  start_ui();
  registry_test::scripts["test_tp_start"] = {2, 1};
  auto run = std::async(std::launch::async, auto_all_test);
  ASSERT_TRUE(wait_for_record(log, "ui_handle_button: mmitest waite key"));
  // Volume up accepts the results as they are.
  keys.key(KEY_VOLUMEUP, 1);
  EXPECT_EQ(finish(run), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "ui_handle_button: mmitest keyVU solved"));
  std::vector<std::string> calls = registry_test::calls();
  // A retest would have called the failed test a second time.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "test_tp_start"), 1);
  EXPECT_EQ(root.read_file(kPhoneResultPath)[4 * ITEM_TP + 3], 2);
}

TEST_F(Registry, ABackgroundThreadStillRunningIsNotStartedAgain) {
  configure({ITEM_KEY, ITEM_GPS});
  root.make_dir("/productinfo");
  test_result_mkdir();
  start_ui();
  registry_test::scripts["test_key_start"] = {1, RL_VOLUMEUP};  // ends each run at once
  // Must be set before the first run, so that its GPS thread is still busy when the second run
  // wants to start one.
  registry_test::hold("gpsOpen");
  EXPECT_EQ(PCBA_auto_all_test(), 0);
  EXPECT_EQ(PCBA_auto_all_test(), 0);
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY",
                      "start_background: mmitest test_gps_open still running, not started again"));
  // The held thread can end only after this, so the calls are checked from here on.
  registry_test::release();
  std::vector<std::string> calls;
  for (int i = 0; i < 5000; ++i) {
    calls = registry_test::calls();
    if (std::count(calls.begin(), calls.end(), "gpsOpen") == 1) break;
    usleep(1000);
  }
  // Two runs, but one call: the second run left the busy thread alone.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "gpsOpen"), 1);
  // Waits for the Bluetooth and Wi-Fi thread to finish as well, before the fixture and its root
  // are taken down.
  ASSERT_TRUE(wait_for_record(log, "eng_bt_wifi_start: ==== eng_bt_wifi_end ===="));
}

TEST_F(Registry, AVolumeUpOnATestPageEndsTheBoardRunAndSavesWhatItHas) {
  configure({ITEM_LCD, ITEM_TP, ITEM_KEY, ITEM_RECEIVER});
  root.make_dir("/productinfo");
  test_result_mkdir();
  read_bin();
  // Set after read_bin(), which would otherwise overwrite it with the file's 0.
  pcba_results[ITEM_RECEIVER].result = 2;  // an earlier result stays
  start_ui();
  // The keys test passes and returns volume up, which ends the run before the receiver's row.
  registry_test::scripts["test_key_start"] = {1, RL_VOLUMEUP};
  EXPECT_EQ(PCBA_auto_all_test(), 0);
  std::vector<std::string> calls = registry_test::calls();
  std::erase_if(calls, [](const std::string& c) { return c == "gpsOpen"; });
  // The receiver was not reached, and the screen was passed over although it is configured.
  EXPECT_EQ(calls, (std::vector<std::string>{"test_tp_start", "test_key_start"}));
  EXPECT_TRUE(log.has(htest::kDebug, "FACTORY", "PCBA_auto_all_test: mmitest Do id=1"));
  const std::string board = root.read_file(kPcbaResultPath);
  // A test without a script saves 1, as the touch panel does here.
  EXPECT_EQ(board[4 * ITEM_TP + 3], 1);
  // The result of the test that ended the run is saved too, and the receiver's earlier failure is
  // written back unchanged.
  EXPECT_EQ(board[4 * ITEM_KEY + 3], 1);
  EXPECT_EQ(board[4 * ITEM_RECEIVER + 3], 2);
  EXPECT_EQ(board[4 * ITEM_LCD + 3], 0);  // the screen row is not part of a board run
}

}  // namespace
