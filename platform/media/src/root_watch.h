// Whether what the codec keeps about the handset root may have changed since it last looked:
// the root itself, its properties file (the fault plan) or the journal in its ".platform"
// folder. While an inotify watch covers both folders, a look costs one read of the watch and no
// look at the files.
#pragma once

#include <cstdint>
#include <string>

namespace platform::media {

// A number that stays the same while nothing the codec keeps about `root` has changed, and
// changes when something may have: a new root, the properties file or the journal written,
// replaced or removed, a folder removed or moved. Every call gives a new number while there is
// no watch to rely on (no root yet, no ".platform" folder yet, or no inotify).
uint64_t root_generation(const std::string& root);

}  // namespace platform::media
