/*
 * Turns the configuration file into a Configuration: the whole file is read, checked as UTF-8 and
 * parsed as TOML, then its values are stored one by one and base_url and cert_type are checked
 * last. The inner functions log nothing: store and decode hand back an error text, or nothing on
 * success, and load_configuration logs it. The first error ends the load, and the partly filled
 * Configuration is dropped. Keys that are not looked up are ignored.
 */
#include "config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include "base/retry_eintr.h"
#include "codec.h"
#include "log.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::config";

enum class Kind { String, Boolean, Interval };

// A required key and the kind of value it takes. store picks the member by comparing the key, so a
// new entry in the table below needs a branch there as well.
struct Field {
  std::string_view key;
  Kind kind;
};

// In declaration order.
constexpr std::array<Field, 10> fields{{
    {"factory_path", Kind::String},
    {"running_path", Kind::String},
    {"root_path", Kind::String},
    {"base_url", Kind::String},
    {"verbose", Kind::Boolean},
    {"update_interval", Kind::Interval},
    {"reconnect_interval", Kind::Interval},
    {"socket_path", Kind::String},
    {"cert_type", Kind::String},
    {"auto_update", Kind::Boolean},
}};

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "nothing";
  }
}

std::string_view expected_of(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Interval:
      return "a non-negative integer";
  }
  return "";
}

// The position is where the value's node begins in the parsed text, so the message leads to the
// value at fault.
std::string at(const toml::node& node, std::string_view key) {
  std::ostringstream text;
  text << " for key `" << key << "` at line " << node.source().begin.line << " column "
       << node.source().begin.column;
  return text.str();
}

// Fills one field from its node; gives the error text, or nothing when the value fits.
std::optional<std::string> store(Configuration& config, const Field& field,
                                 const toml::node& node) {
  const auto wrong_type = [&] {
    return "invalid type: " + type_name(node) + ", expected " +
           std::string(expected_of(field.kind)) + at(node, field.key);
  };
  switch (field.kind) {
    case Kind::String: {
      const auto* value = node.as_string();
      if (!value) return wrong_type();
      std::string text = value->get();
      // The last branch takes whatever string key is not named above it, which is cert_type for
      // the present table; a new string key without its own branch would overwrite cert_type.
      if (field.key == "factory_path")
        config.factory_path = text;
      else if (field.key == "running_path")
        config.running_path = text;
      else if (field.key == "root_path")
        config.root_path = text;
      else if (field.key == "base_url")
        config.base_url = text;
      else if (field.key == "socket_path")
        config.socket_path = text;
      else
        config.cert_type = text;
      return std::nullopt;
    }
    case Kind::Boolean: {
      const auto* value = node.as_boolean();
      if (!value) return wrong_type();
      (field.key == "verbose" ? config.verbose : config.auto_update) = value->get();
      return std::nullopt;
    }
    case Kind::Interval: {
      // as_integer does not convert: `60.0` is refused as a floating point and `"60"` as a string.
      const auto* value = node.as_integer();
      if (!value) return wrong_type();
      const int64_t seconds = value->get();
      // This has to come before the casts to unsigned below: -1 would turn into the largest
      // uint64_t and pass as a huge interval.
      if (seconds < 0) {
        return "invalid value: integer `" + std::to_string(seconds) +
               "`, expected a non-negative integer" + at(node, field.key);
      }
      if (field.key == "update_interval") {
        // A period of zero would make the timer fire without pause: refused.
        if (seconds == 0) {
          return "invalid value: integer `0`, expected a period of at least one second" +
                 at(node, field.key);
        }
        // The cap is 3,153,600,000 seconds. In nanoseconds that is about 3.2e18, which still fits
        // a signed 64-bit count (about 9.2e18) when the timer adds it to the current time.
        config.update_interval =
            std::min<uint64_t>(static_cast<uint64_t>(seconds), max_update_interval);
      } else {
        // Zero is accepted here, unlike for update_interval, and there is no upper cap.
        config.reconnect_interval = static_cast<uint64_t>(seconds);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> decode(const std::string& text, Configuration& config) {
  // Declared outside the try block because the lookups below need it; a syntax error arrives as an
  // exception and leaves as text like the other errors.
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::ostringstream out;
    out << error.description() << " at line " << error.source().begin.line << " column "
        << error.source().begin.column;
    return out.str();
  }
  // The table's order decides which error is reported when several keys are wrong or missing. get
  // looks the key up at the top level only, so a key placed under a [section] counts as missing.
  for (const Field& field : fields) {
    const toml::node* node = table.get(field.key);
    if (!node) return "missing field `" + std::string(field.key) + "`";
    if (auto error = store(config, field, *node)) return error;
  }
  // Absence leaves max_connections at 0, which stands for the default. A written 0 is therefore
  // refused rather than taken as the default.
  if (const toml::node* node = table.get("max_connections")) {
    const auto* value = node->as_integer();
    if (!value) {
      return "invalid type: " + type_name(*node) + ", expected a positive integer" +
             at(*node, "max_connections");
    }
    if (value->get() < 1) {
      return "invalid value: integer `" + std::to_string(value->get()) +
             "`, expected a positive integer" + at(*node, "max_connections");
    }
    config.max_connections = static_cast<uint64_t>(value->get());
  }
  return std::nullopt;
}

}  // namespace

std::optional<Configuration> load_configuration(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[8192];
  for (;;) {
    // One read may give less than a full chunk; only a result of 0 means the end of the file.
    const ssize_t got = base::retry_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got < 0) {
      // Saved first, since close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      log(Level::Error, target, "Failed to read configuration: ", std::strerror(error),
          " (os error ", error, ")");
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  // An empty file passes this check and the parser, and then fails in decode with "missing field
  // `factory_path`".
  if (!is_valid_utf8(text)) {
    log(Level::Error, target,
        "Failed to read configuration: ", "stream did not contain valid UTF-8");
    return std::nullopt;
  }

  Configuration config;
  if (auto error = decode(text, config)) {
    log(Level::Error, target, "Failed to parse configuration: ", *error);
    return std::nullopt;
  }

  // The parsed URL serves only as a check, and base_url keeps its text as written. An absolute URI
  // needs a scheme and has no fragment, so a bare host name is refused.
  if (auto url = boost::urls::parse_absolute_uri(config.base_url); !url) {
    log(Level::Error, target, "Failed to parse base_url: ", url.error().message());
    return std::nullopt;
  }

  // An unknown value does not fail the load. The comparison is exact, so "Production" becomes
  // "test" too; the line is logged before the assignment so that it shows the value from the file.
  if (config.cert_type != "production" && config.cert_type != "stage" &&
      config.cert_type != "test") {
    log(Level::Error, target, "Forced configuration cert_type to 'test' instead of '",
        config.cert_type, "'.");
    config.cert_type = "test";
  }
  return config;
}

}  // namespace updater
