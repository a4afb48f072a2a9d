// The test functions of the test families and the entry points of theirs that the registry's
// automatic runs call. Each family's code is in its own sources.
#pragma once

namespace linecheck {

// Sensors.
int test_asensor_start();
int test_msensor_start();
int test_gsensor_start();
int test_lsensor_start();
int test_psensor_start();
// Sensor-hub calibrations and fingerprint.
int test_fingersor_start();
int cali_asensor_start();
int cali_gsensor_start();
int cali_msensor_start();
int cali_prosensor_start();
int cali_auto_prosensor_start();
// Bluetooth and Wi-Fi.
int test_bt_start();
int test_bt_pretest();
int test_wifi_start();
int test_wifi_pretest();
int eng_wifi_scan_start();
int eng_bt_scan_start();
int wifiClose();
// GPS.
int test_gps_start();
int test_gps_pretest();
int gpsOpen();
int gpsClose();
// FM radio and NFC.
int test_fm_start();
int test_nfc_start();
// Camera and flashlight.
int test_fcamera_start();
int test_bcamera_start();
int test_flashlight_start();
int test_facamera_start();
int test_acamera_start();
// Audio.
int test_mainloopback_start();
int test_assisloopback_start();
int test_receiver_start();
int test_headset_start();
int test_soundtrigger_start();
// Display, keys, LED, vibrator and touch.
int test_lcd_start();
int test_tp_start();
int test_multitouch_start();
int test_key_start();
int test_vb_bl_start();
int test_led_start();
// Charger, storage, OTG, RTC and SD card.
int test_sdcard_start();
int test_sdcard_pretest();
int test_charge_start();
int test_rtc_start();
int test_otg_start();
int test_emmc_start();

}  // namespace linecheck
