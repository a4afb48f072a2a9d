// The sensor hub's calibration files and the operator's start key, shared by the calibration
// cases and the fingerprint test.
#pragma once

namespace linecheck {

inline constexpr const char* kCaliCmdPath = "/sys/class/qelv_sensorhub/sensor_hub/calibrator_cmd";
inline constexpr const char* kCaliDataPath =
    "/sys/class/qelv_sensorhub/sensor_hub/calibrator_data";

// Writes the whole text to the command file: 0, or -1 (logged) when there is no text or it is
// not written whole.
int SenCaliCmd(const char* cmd);

// Sends the command (operation, sensor number and argument as fmt forms them) and logs it as
// caller's line "sensor cali cmd write:<text>, ret = <result>" (log_fmt for another form of
// that line): the result of SenCaliCmd.
int send_cali_cmd(const char* caller, const char* fmt, int op, int sensor, int arg = 0,
                  const char* log_fmt = "%s: sensor cali cmd write:%s, ret = %d\n");

// Reads the data file, opened anew: true with its decimal value, false (logged) when it cannot
// be opened or read.
bool read_cali_data(const char* caller, int& value);

// Waits for the operator's touch start key (volume-down does nothing here): the button code
// of the key that ended the wait (4 for the start key).
int wait_start_key();

// For tests: what the calibrations and the fingerprint test keep from run to run forgotten, as a
// new process finds it: the last proximity distance (far) and the factory library (unloaded).
// The sensors module is reset by sensor_hal_reset_for_tests.
void calibration_reset_for_tests();
void fingerprint_reset_for_tests();

}  // namespace linecheck
