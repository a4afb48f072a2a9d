// The signals the daemon ignores, so that what they would end the process for fails as a call:
// a write to a peer that has gone (SIGPIPE, then EPIPE) and a write past the file-size limit
// (SIGXFSZ, then EFBIG, as a full disk). The services it starts get their default action back.
#pragma once

#include <array>
#include <csignal>

namespace updater {

inline constexpr std::array<int, 2> kIgnoredSignals = {SIGPIPE, SIGXFSZ};

}  // namespace updater
