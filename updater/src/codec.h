// Frames on a client connection: a 4-byte big-endian length, then that many payload bytes.
// Also the UTF-8 checks used on payloads and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

// Payloads longer than this are refused: the connection that announces one is closed.
inline constexpr uint64_t max_frame_payload = 16u * 1024 * 1024;

enum class DecodeStatus { Frame, NeedMore, TooLarge };

// Cuts one frame off the front of buffer. Frame: the payload is in payload and its bytes are
// gone from buffer; NeedMore: nothing changes; TooLarge: the announced length exceeds
// max_frame_payload (logged at error level).
DecodeStatus decode_frame(std::string& buffer, std::string& payload,
                          uint64_t limit = max_frame_payload);

// Appends one frame holding payload to buffer.
void encode_frame(std::string_view payload, std::string& buffer);

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// How much of a client's text a log line shows.
inline constexpr std::size_t log_excerpt_bytes = 1024;

// The bytes as lossy_utf8 text for a log line: whole when short, otherwise the first
// log_excerpt_bytes (cut before a character that would not fit) and "… (N bytes)".
std::string log_excerpt(std::string_view bytes);

}  // namespace updater
