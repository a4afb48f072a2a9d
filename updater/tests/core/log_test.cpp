/*
 * Checks which log levels get through before and after verbose logging is switched on, and with
 * which priority number, tag and joined text they are recorded.
 */
#include "log.h"

#include <gtest/gtest.h>

#include "htest/handset_root.h"
#include "htest/log_capture.h"

class UpdaterLog : public htest::HandsetTest {};

TEST_F(UpdaterLog, LevelsFollowInitLoggingAndTraceIsNeverWritten) {
  htest::LogCapture capture;
  updater::init_logging(false);
  updater::log(updater::Level::Error, "updater_daemon", "Usage: ", "updater path/to/config.toml");
  updater::log(updater::Level::Info, "updater::update_driver", "Installed packages ", 3);
  // Verbose logging is still off, so this record must be missing from the list below.
  updater::log(updater::Level::Debug, "updater::client_listener", "hidden");
  // A second call changes the level for the messages that follow.
  updater::init_logging(true);
  updater::log(updater::Level::Warn, "updater::codec", "Need ", 10, " available.");
  updater::log(updater::Level::Debug, "updater::client_listener", "Starting socket listener");
  // Trace is dropped even with verbose logging on.
  updater::log(updater::Level::Trace, "updater::frame", "never");

  EXPECT_EQ(capture.records(), (std::vector<htest::LogRecord>{
                                   {6, "updater_daemon", "Usage: updater path/to/config.toml"},
                                   {4, "updater::update_driver", "Installed packages 3"},
                                   {5, "updater::codec", "Need 10 available."},
                                   {3, "updater::client_listener", "Starting socket listener"},
                               }));
}
