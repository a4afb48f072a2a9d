// Media types the codecs know.
#pragma once

namespace android {

inline constexpr const char MEDIA_MIMETYPE_VIDEO_AVC[] = "video/avc";

}  // namespace android
