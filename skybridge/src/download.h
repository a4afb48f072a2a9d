// The boot procedure of the chip: power, handshake and version, speed change, connect and the
// download of one image, with its attempts, the notices and the status word.
#pragma once

#include "manager.h"

namespace skybridge {

inline constexpr int kAttempts = 4;
inline constexpr int kMaxVersion = 62;

// Sends the record's image: DATA_START, the chunks, DATA_END and EXEC. 0 or -1.
int download_image(int fd, const FirmwareImage& image);

// The whole boot procedure under the download lock. 0 or -1.
int download_gnss_entry();
// The same, for a caller that already holds the download lock.
int download_gnss_locked();

}  // namespace skybridge
