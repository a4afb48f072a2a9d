// The test items by id. Record n of a result set and entry n of the configuration's item table
// describe item n; the registry's tables, every `save_result` and the tests name items by these.
// Ids 11, 17, 19, 20, 28-30, 33, 37-40, 42, 43, 48 and 55-63 have no item.
#pragma once

namespace linecheck {

enum test_item : int {
  ITEM_LCD = 0,
  ITEM_TP = 1,
  ITEM_MULTITOUCH = 2,
  ITEM_KEY = 3,
  ITEM_VIBRATOR = 4,
  ITEM_BACKLIGHT = 5,
  ITEM_FCAMERA = 6,
  ITEM_BCAMERA = 7,
  ITEM_FLASH = 8,  // the back camera's flash, tested with the back camera
  ITEM_MAINLOOPBACK = 9,
  ITEM_ASSISLOOPBACK = 10,
  ITEM_RECEIVER = 12,
  ITEM_HEADSET = 13,
  ITEM_SDCARD = 14,
  ITEM_SIM = 15,
  ITEM_CHARGE = 16,
  ITEM_FM = 18,
  ITEM_BT = 21,
  ITEM_WIFI = 22,
  ITEM_GPS = 23,
  ITEM_RTC = 24,
  ITEM_OTG = 25,
  ITEM_TEL = 26,
  ITEM_NFC = 27,
  ITEM_ASENSOR = 31,
  ITEM_MSENSOR = 32,
  ITEM_GSENSOR = 34,
  ITEM_LSENSOR = 35,
  ITEM_PSENSOR = 36,
  ITEM_FINGERPRINT = 41,
  ITEM_LED = 44,
  ITEM_EMMC = 45,
  ITEM_SOUNDTRIGGER = 46,
  ITEM_FLASHLIGHT = 47,
  ITEM_FACAMERA = 49,
  ITEM_ACAMERA = 50,
  ITEM_CALI_ASENSOR = 51,
  ITEM_CALI_GSENSOR = 52,
  ITEM_CALI_MSENSOR = 53,
  ITEM_CALI_PROSENSOR = 54,  // the manual and the automatic proximity calibration
};

}  // namespace linecheck
