// The daemon's logging facade: records of five levels, each with the target of the module that
// writes it ("updater::config", "updater_daemon", ...), written to the platform log with the
// target as tag. The lowest level written is info until init_logging(true); trace is never
// written.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace updater {

enum class Level { Error, Warn, Info, Debug, Trace };

// On the first call installs the platform log as the destination; on every call sets the lowest
// level written: debug when the argument is true, info when it is false.
void init_logging(bool debug);

bool log_enabled(Level level);
void log_record(Level level, std::string_view target, std::string_view text);

// log(Level::Info, "updater::config", "Installed packages ", n): the parts are streamed in order.
template <typename... Parts>
void log(Level level, std::string_view target, const Parts&... parts) {
  if (!log_enabled(level)) return;
  std::ostringstream text;
  (text << ... << parts);
  log_record(level, target, text.str());
}

}  // namespace updater
