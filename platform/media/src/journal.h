// The codec's journal ("<root>/.platform/media_codec") and its fault plan: the property
// "host.media.fail", a comma list of "call[:status]" entries, each failing its call once.
#pragma once

#include <string_view>

#include "media/stagefright/MediaErrors.h"

namespace platform::media {

void journal(std::string_view line);

// When the plan names the call, takes that entry out of the property and returns true with
// its status (INVALID_OPERATION when the entry gives none).
bool take_fault(std::string_view call, android::status_t* status);

// Both for one codec call, on one look at the handset root: the line, then the plan.
bool journal_and_take_fault(std::string_view line, std::string_view call,
                            android::status_t* status);

}  // namespace platform::media
