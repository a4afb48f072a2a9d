/*
 * Converts between JSON text and typed records, in two stages when reading. read_message() parses
 * the payload with Builder, checks the envelope and leaves the data undecoded in a Message,
 * together with the keys its data object repeated. A decode_record() overload, chosen by the
 * record type, then checks that data against a table of FieldSpec and fills the record. Both
 * stages go through read_fields(), so the envelope and the records accept the same two shapes,
 * object or array, and word their errors alike. write_message() goes the other way and builds the
 * text directly.
 */
#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <span>

namespace updater {

namespace {

// Builds the document from parser events, noting keys that an object gives more than once.
class Builder : public nlohmann::json_sax<Json> {
 public:
  struct Duplicate {
    bool in_envelope;  // a member of the envelope object itself
    bool in_data;      // a member of the "data" object
    std::string key;
  };

  Json root;
  std::vector<Duplicate> duplicates;
  std::string error;

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool number_integer(number_integer_t value) override { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
  bool string(string_t& value) override { return place(Json(std::move(value))); }
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // Key events come only inside an object, so stack_.back() is an object here. A repeated key is
  // recorded, not refused: the decoders later decide whether it matters. Keys inside a dropped
  // value are ignored altogether.
  bool key(string_t& value) override {
    if (skipped_levels_ > 0) return true;
    if (stack_.back()->contains(value)) {
      duplicates.push_back({stack_.size() == 1, stack_.back() == data_, value});
      skip_value_ = true;
    }
    key_ = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exception) override {
    error = exception.what();
    return false;
  }

 private:
  bool place(Json value) {
    put(std::move(value));
    return true;
  }
  // Places a value in the open container. The value of a key given twice is dropped, so the
  // first one stays.
  Json* put(Json value) {
    // A null result means the value was dropped. skip_value_ covers exactly one value, so it is
    // cleared as soon as that value arrives.
    if (skipped_levels_ > 0) return nullptr;
    if (skip_value_) {
      skip_value_ = false;
      return nullptr;
    }
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      // The pointer stays good while it is on stack_: a container gets no further elements until
      // the child opened in it is closed.
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }
  bool open(Json container) {
    // Dropped levels count too, so a repeated key cannot hide deeper nesting. Returning false
    // stops the parser without a parse_error event, which is why the error text is set here.
    if (stack_.size() + skipped_levels_ >= max_json_nesting) {
      error = "recursion limit exceeded";
      return false;
    }
    // A container that is the value of a repeated key is dropped whole: the counter rises with
    // each level opened inside it and close() brings it back to 0, after which values are placed
    // again.
    if (skipped_levels_ > 0 || skip_value_) {
      skip_value_ = false;
      ++skipped_levels_;
      return true;
    }
    // Must be worked out before put(), which adds to root: in an array envelope the data is the
    // third element, so root holds two elements at this moment.
    const bool is_data = stack_.size() == 1 && ((root.is_object() && key_ == "data") ||
                                                (root.is_array() && root.size() == 2));
    Json* slot = put(std::move(container));
    if (is_data) data_ = slot;
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    if (skipped_levels_ > 0) {
      --skipped_levels_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  // Stays null when the data is no container; then no open container compares equal to it and no
  // key is recorded as repeated in the data.
  const Json* data_ = nullptr;
  std::string key_;
  bool skip_value_ = false;
  size_t skipped_levels_ = 0;
};

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + updater::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The kinds of value a field may hold; OptionalString is the one kind that also accepts null or,
// in an object, a missing key.
enum class Type { String, U32, Bool, OptionalString };

// The order of a spec table matters: it gives the positions in the array form and the positions of
// the results in values.
struct FieldSpec {
  std::string_view name;
  Type type;
};

std::string_view expectation(Type type) {
  switch (type) {
    case Type::String:
      return "a string";
    case Type::U32:
      return "u32";
    case Type::Bool:
      return "a boolean";
    case Type::OptionalString:
      return "a string or null";
  }
  return "";
}

// Returns nothing when the value fits, else the error text.
std::optional<std::string> check_type(const Json& value, Type type) {
  bool fits = false;
  switch (type) {
    case Type::String:
      fits = value.is_string();
      break;
    case Type::Bool:
      fits = value.is_boolean();
      break;
    case Type::OptionalString:
      fits = value.is_string() || value.is_null();
      break;
    case Type::U32:
      // 4294967295 passes. 4294967296 and -1 are integers out of range and give "invalid value",
      // while 1.5 falls through to "invalid type".
      if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) return std::nullopt;
      if (value.is_number_integer()) {
        return "invalid value: " + describe(value) + ", expected u32";
      }
      break;
  }
  if (fits) return std::nullopt;
  return "invalid type: " + describe(value) + ", expected " + std::string(expectation(type));
}

// Finds the value of each field in data (object by key, array by position); a missing
// optional field gives null.
std::optional<std::string> read_fields(const Json& data, const std::vector<std::string>& duplicates,
                                       std::string_view record, std::span<const FieldSpec> specs,
                                       std::vector<Json>& values) {
  // Results are appended in the order of specs, so callers can index values by position. After an
  // error values may be partly filled and must not be used.
  values.clear();
  if (data.is_object()) {
    for (const FieldSpec& spec : specs) {
      const std::string name(spec.name);
      // Checked before the lookup, so a repeated field is an error even if its first value fits.
      // Keys that no spec names are ignored, repeated or not.
      if (std::find(duplicates.begin(), duplicates.end(), name) != duplicates.end()) {
        return "duplicate field `" + name + "`";
      }
      auto found = data.find(name);
      if (found == data.end()) {
        if (spec.type == Type::OptionalString) {
          values.emplace_back(nullptr);
          continue;
        }
        return "missing field `" + name + "`";
      }
      if (auto error = check_type(*found, spec.type)) return error;
      values.push_back(*found);
    }
    return std::nullopt;
  }
  if (data.is_array()) {
    // The array form needs the exact length, optional fields included: two elements for a record
    // of three give "invalid length 2", and the optional one must be written as null.
    if (data.size() < specs.size()) {
      return "invalid length " + std::to_string(data.size()) + ", expected struct " +
             std::string(record) + " with " + std::to_string(specs.size()) +
             (specs.size() == 1 ? " element" : " elements");
    }
    if (data.size() > specs.size()) return "fewer elements in array";
    for (size_t i = 0; i < specs.size(); ++i) {
      if (auto error = check_type(data[i], specs[i].type)) return error;
      values.push_back(data[i]);
    }
    return std::nullopt;
  }
  return "invalid type: " + describe(data) + ", expected struct " + std::string(record);
}

std::optional<std::string> decode_fields(const Message& message, std::string_view record,
                                         std::span<const FieldSpec> specs,
                                         std::vector<Json>& values) {
  return read_fields(message.data, message.data_duplicates, record, specs, values);
}

template <typename Record>
std::optional<std::string> decode_empty(const Message& message, std::string_view record) {
  // With no specs every object passes, whatever its keys, and an array passes only when empty;
  // null and other plain values are refused.
  std::vector<Json> values;
  return decode_fields(message, record, {}, values);
}

}  // namespace

Result<Message, std::string> read_message(std::string_view payload) {
  Builder builder;
  // The last argument makes the parser refuse anything but whitespace after the JSON value.
  const bool parsed =
      Json::sax_parse(payload.begin(), payload.end(), &builder, Json::input_format_t::json, true);
  if (!parsed) return builder.error.empty() ? std::string("invalid JSON") : builder.error;

  Message message;
  std::vector<std::string> envelope_duplicates;
  for (const auto& duplicate : builder.duplicates) {
    if (duplicate.in_envelope) envelope_duplicates.push_back(duplicate.key);
    if (duplicate.in_data) message.data_duplicates.push_back(duplicate.key);
  }
  // The data is left out because it may have any type, null included; only its presence is checked
  // below.
  static constexpr FieldSpec envelope[] = {{"name", Type::String}, {"id", Type::U32}};
  Json& root = builder.root;
  std::vector<Json> values;
  if (root.is_object()) {
    if (auto error = read_fields(root, envelope_duplicates, "Message", envelope, values))
      return *error;
    // Runs after the name and id checks, so their errors are reported first. Other repeated
    // envelope keys are let through.
    for (const std::string& key : envelope_duplicates) {
      if (key == "data") return std::string("duplicate field `data`");
    }
    if (!root.contains("data")) return std::string("missing field `data`");
    message.data = std::move(root["data"]);
  } else if (root.is_array()) {
    if (root.size() < 3) {
      return "invalid length " + std::to_string(root.size()) +
             ", expected struct Message with 3 elements";
    }
    if (root.size() > 3) return std::string("fewer elements in array");
    // Only the first two elements are passed on, since read_fields() demands as many elements as
    // there are specs.
    const Json head = Json::array({root[0], root[1]});
    if (auto error = read_fields(head, {}, "Message", envelope, values)) return *error;
    message.data = std::move(root[2]);
  } else {
    return "invalid type: " + describe(root) + ", expected struct Message";
  }
  message.name = values[0].get<std::string>();
  // The cast loses nothing: check_type() has already limited the id to 32 bits.
  message.id = static_cast<uint32_t>(values[1].get<uint64_t>());
  return message;
}

// The members are joined by hand to fix their order: name "Ping", id 7 and data {"what":1} give
// {"name":"Ping","id":7,"data":{"what":1}}. The replace handler puts a replacement character in
// place of invalid UTF-8, where the default one would throw.
std::string write_message(std::string_view name, uint32_t id, const Json& data) {
  std::string text = "{\"name\":";
  text += Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
  text += ",\"id\":";
  text += std::to_string(id);
  text += ",\"data\":";
  text += data.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '}';
  return text;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up are copied unchanged, so UTF-8 sequences stay whole.
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Like the other overloads, returns nothing on success or the error text, and assigns to the
// record only after all fields have passed.
std::optional<std::string> decode_record(const Message& message, Ping& record) {
  static constexpr FieldSpec specs[] = {{"what", Type::U32}};
  std::vector<Json> values;
  if (auto error = decode_fields(message, "Ping", specs, values)) return error;
  record.what = static_cast<uint32_t>(values[0].get<uint64_t>());
  return std::nullopt;
}

std::optional<std::string> decode_record(const Message& message, StatusRequest&) {
  return decode_empty<StatusRequest>(message, "StatusRequest");
}

std::optional<std::string> decode_record(const Message& message, CheckRequestResponse&) {
  return decode_empty<CheckRequestResponse>(message, "CheckRequestResponse");
}

std::optional<std::string> decode_record(const Message& message, PackageListRequest&) {
  return decode_empty<PackageListRequest>(message, "PackageListRequest");
}

namespace {

// Serves any record with string members name and version; record_name only appears in error texts.
template <typename Record>
std::optional<std::string> decode_name_version(const Message& message, std::string_view record_name,
                                               Record& record) {
  static constexpr FieldSpec specs[] = {{"name", Type::String}, {"version", Type::String}};
  std::vector<Json> values;
  if (auto error = decode_fields(message, record_name, specs, values)) return error;
  record.name = values[0].get<std::string>();
  record.version = values[1].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode_one_string(const Message& message, std::string_view record_name,
                                             std::string_view field, std::string& out) {
  // Not static, unlike the other tables, because the field name changes with the caller.
  const FieldSpec specs[] = {{field, Type::String}};
  std::vector<Json> values;
  if (auto error = decode_fields(message, record_name, specs, values)) return error;
  out = values[0].get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_record(const Message& message, CanUpdateRequest& record) {
  return decode_name_version(message, "CanUpdateRequest", record);
}

std::optional<std::string> decode_record(const Message& message, PackageMatchRequest& record) {
  return decode_name_version(message, "PackageMatchRequest", record);
}

std::optional<std::string> decode_record(const Message& message, PackageInfoRequest& record) {
  return decode_one_string(message, "PackageInfoRequest", "name", record.name);
}

std::optional<std::string> decode_record(const Message& message, UpdatePackageRequest& record) {
  return decode_one_string(message, "UpdatePackageRequest", "name", record.name);
}

std::optional<std::string> decode_record(const Message& message, TestVerifyZipRequest& record) {
  return decode_one_string(message, "TestVerifyZipRequest", "path", record.path);
}

std::optional<std::string> decode_record(const Message& message, VerifyZipResponse& record) {
  static constexpr FieldSpec specs[] = {
      {"path", Type::String}, {"success", Type::Bool}, {"error", Type::OptionalString}};
  std::vector<Json> values;
  if (auto error = decode_fields(message, "VerifyZipResponse", specs, values)) return error;
  record.path = values[0].get<std::string>();
  record.success = values[1].get<bool>();
  // Clears what a reused record may still hold, since a null or missing error assigns nothing
  // below.
  record.error.reset();
  if (values[2].is_string()) record.error = values[2].get<std::string>();
  return std::nullopt;
}

}  // namespace updater
