/*
 * Records media side effects and hands out planned failures from a property holding
 * comma-separated entries, "call" or "call:status". take_fault removes the first entry that names
 * its call and writes the others back, so repeated entries fail successive calls.
 */
#include "journal.h"

#include <charconv>
#include <mutex>
#include <string>

#include "platform/handset_root.h"
#include "platform/properties.h"

namespace platform::media {

namespace {

constexpr char kFaultProperty[] = "host.media.fail";

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

void journal(std::string_view line) { record_side_effect("media_codec", line); }

bool take_fault(std::string_view call, android::status_t* status) {
  static std::mutex mutex;  // one taker at a time, so an entry fails one call only
  std::lock_guard lock(mutex);
  char value[PROPERTY_VALUE_MAX];
  const std::string_view plan(value, property_get(kFaultProperty, value, ""));
  std::string rest;
  bool found = false;
  size_t start = 0;
  // An empty plan still makes one pass, whose empty entry is skipped; start then passes the size
  // and ends the loop.
  while (start <= plan.size()) {
    size_t end = plan.find(',', start);
    if (end == std::string_view::npos) end = plan.size();
    const std::string_view entry = trim(plan.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    if (!found && trim(entry.substr(0, colon)) == call) {
      found = true;
      *status = android::INVALID_OPERATION;
      if (colon != std::string_view::npos) {
        const std::string_view number = trim(entry.substr(colon + 1));
        int parsed = 0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(),
                                               parsed);
        // The whole text must be a number: "start:-5" gives -5, while "start:-5x" or "start:"
        // keeps INVALID_OPERATION.
        if (ec == std::errc() && ptr == number.data() + number.size()) *status = parsed;
      }
      // Leaves the used entry out of rest: "a:-5, b ,a" becomes "b,a" after call a.
      continue;
    }
    if (!rest.empty()) rest.push_back(',');
    rest.append(entry);
  }
  if (found) property_set(kFaultProperty, rest.c_str());
  return found;
}

}  // namespace platform::media
