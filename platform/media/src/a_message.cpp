/*
 * Stores a message's named values in items_ and prints them for logs. set and lookup both scan the
 * items by name, and set overwrites a match, so a name occurs once and describe lists names in the
 * order they were first set.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "media/stagefright/foundation/AMessage.h"

namespace android {

namespace {

std::string format_value(std::string_view name, const auto& value) {
  using T = std::decay_t<decltype(value)>;
  char text[64];
  if constexpr (std::is_same_v<T, int32_t>) {
    // A vendor's own colour format reads better in hex, as it is defined.
    const bool vendor = name == "color-format" && static_cast<uint32_t>(value) >= 0x7F000000u;
    // Colour format 19 prints as 19 and 0x7FD00001 as 0x7fd00001; a negative one compares as a
    // large unsigned number, so it prints in hex too.
    std::snprintf(text, sizeof(text), vendor ? "0x%" PRIx32 : "%" PRId32, value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    std::snprintf(text, sizeof(text), "%" PRId64, value);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, AString>) {
    return std::string(value.view());
  } else {
    // What remains is a pointer to something with a size: only its byte count is printed, and null
    // gives 0B.
    std::snprintf(text, sizeof(text), "%zuB", value ? value->size() : size_t{0});
  }
  return text;
}

}  // namespace

void AMessage::set(const char* name, Value value) {
  for (auto& [key, existing] : items_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  items_.emplace_back(name, std::move(value));
}

// The pointer leads into items_, so a later set of the same name changes the value behind it.
const AMessage::Value* AMessage::lookup(const char* name) const {
  for (const auto& [key, value] : items_) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool AMessage::contains(const char* name) const { return lookup(name) != nullptr; }

std::string AMessage::describe() const {
  std::string text;
  for (const auto& [key, value] : items_) {
    if (!text.empty()) text.push_back(' ');
    text += key;
    text.push_back('=');
    text += std::visit([&](const auto& v) { return format_value(key, v); }, value);
  }
  return text;
}

}  // namespace android
