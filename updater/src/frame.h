// The JSON envelope of every client call, reply and answer, and the records carried in its
// "data": reading them (object by key or array by position) and writing them (compact JSON,
// object keys in byte order).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"

namespace updater {

using Json = nlohmann::json;

struct Message {
  std::string name;
  uint32_t id = 0;
  Json data;
  // Keys that the "data" object gave more than once (a record field among them is an error).
  std::vector<std::string> data_duplicates;
};

// Arrays and objects nest at most this deep in a payload (the envelope counts as one level); no
// call comes near it. The reader keeps a frame's values on the heap, so a frame costs memory in
// proportion to its size and never deep recursion.
inline constexpr std::size_t max_json_nesting = 64;

// Reads one envelope from a frame payload; on failure gives the JSON reader's error text.
Result<Message, std::string> read_message(std::string_view payload);

// The payload of one frame: {"name":…,"id":…,"data":…} without white space.
std::string write_message(std::string_view name, uint32_t id, const Json& data);
inline std::string write_message(const Message& message) {
  return write_message(message.name, message.id, message.data);
}

// The text in double quotes with backslash escapes, as debug texts show a string.
std::string debug_quoted(std::string_view text);

// Records carried in "data".
struct Ping {
  uint32_t what = 0;
};
struct StatusRequest {};
struct CheckRequestResponse {};
struct CanUpdateRequest {
  std::string name;
  std::string version;
};
struct PackageInfoRequest {
  std::string name;
};
struct PackageMatchRequest {
  std::string name;
  std::string version;
};
struct PackageListRequest {};
struct UpdatePackageRequest {
  std::string name;
};
struct TestVerifyZipRequest {
  std::string path;
};
struct VerifyZipResponse {
  std::string path;
  bool success = false;
  std::optional<std::string> error;
};

// Each fills the record from the message's data; gives the decoder's error text on failure.
std::optional<std::string> decode_record(const Message& message, Ping& record);
std::optional<std::string> decode_record(const Message& message, StatusRequest& record);
std::optional<std::string> decode_record(const Message& message, CheckRequestResponse& record);
std::optional<std::string> decode_record(const Message& message, CanUpdateRequest& record);
std::optional<std::string> decode_record(const Message& message, PackageInfoRequest& record);
std::optional<std::string> decode_record(const Message& message, PackageMatchRequest& record);
std::optional<std::string> decode_record(const Message& message, PackageListRequest& record);
std::optional<std::string> decode_record(const Message& message, UpdatePackageRequest& record);
std::optional<std::string> decode_record(const Message& message, TestVerifyZipRequest& record);
std::optional<std::string> decode_record(const Message& message, VerifyZipResponse& record);

}  // namespace updater
