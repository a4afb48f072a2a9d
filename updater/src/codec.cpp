/*
 * Cuts length-prefixed frames off the front of a byte buffer, appends new ones to its end, and
 * checks or repairs text as UTF-8. decode_frame takes bytes away only when it gives a Frame, so a
 * caller can append what it has read and call again until it gives NeedMore. The text functions
 * walk their input with utf8_sequence, directly or through lossy_utf8; it needs at least one byte,
 * and its length tells how far to advance. Nothing is kept between calls.
 */
#include "codec.h"

#include "log.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::codec";

// Scans the UTF-8 sequence at the start of bytes: how many bytes belong to it (at least 1) and
// whether they form a whole, valid character. An invalid sequence covers its longest valid
// prefix, which a lossy decoder replaces by one U+FFFD.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence utf8_sequence(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  size_t wanted = 0;
  // The range of the second byte, narrowed below for four leads: E0 and F0 to refuse overlong
  // forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF. ED A0 80 stops after its
  // lead, since A0 is above 9F, and gives {1, false}.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
    wanted = 2;
  else if (lead == 0xE0)
    wanted = 3, low = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC)
    wanted = 3;
  else if (lead == 0xED)
    wanted = 3, high = 0x9F;
  else if (lead >= 0xEE && lead <= 0xEF)
    wanted = 3;
  else if (lead == 0xF0)
    wanted = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    wanted = 4;
  else if (lead == 0xF4)
    wanted = 4, high = 0x8F;
  else
    return {1, false};
  size_t length = 1;
  while (length < wanted && length < bytes.size()) {
    const unsigned char next = byte(length);
    const bool fits = length == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) break;
    ++length;
  }
  // Input that ends inside a character counts as invalid too: E2 82 at the end gives {2, false}.
  return {length, length == wanted};
}

}  // namespace

DecodeStatus decode_frame(std::string& buffer, std::string& payload, uint64_t limit) {
  if (buffer.size() < 4) return DecodeStatus::NeedMore;
  const auto byte = [&](size_t i) {
    return static_cast<uint64_t>(static_cast<unsigned char>(buffer[i]));
  };
  const uint64_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  log(Level::Info, target, "Decoding frame, size is ", length);
  // Judged from the four header bytes alone, so an oversized payload is never waited for; the
  // buffer stays as it was.
  if (length > limit) {
    log(Level::Error, target, "Frame of ", length, " bytes refused: the limit is ", limit,
        " bytes");
    return DecodeStatus::TooLarge;
  }
  // The sum is 64-bit, so even an announced length of 0xFFFFFFFF does not wrap.
  const uint64_t needed = length + 4;
  if (buffer.size() < needed) {
    log(Level::Warn, target, "Need ", needed, " bytes, but only have ", buffer.size(),
        " available.");
    return DecodeStatus::NeedMore;
  }
  payload.assign(buffer, 4, static_cast<size_t>(length));
  buffer.erase(0, static_cast<size_t>(needed));
  return DecodeStatus::Frame;
}

void encode_frame(std::string_view payload, std::string& buffer) {
  const auto length = static_cast<uint32_t>(payload.size());
  buffer.reserve(buffer.size() + 4 + payload.size());
  buffer.push_back(static_cast<char>(length >> 24));
  buffer.push_back(static_cast<char>(length >> 16));
  buffer.push_back(static_cast<char>(length >> 8));
  buffer.push_back(static_cast<char>(length));
  buffer.append(payload);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence sequence = utf8_sequence(bytes);
    if (!sequence.valid) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence sequence = utf8_sequence(bytes);
    if (sequence.valid) {
      text.append(bytes.substr(0, sequence.length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

std::string log_excerpt(std::string_view bytes) {
  if (bytes.size() <= log_excerpt_bytes) return lossy_utf8(bytes);
  // bytes[cut] is the first byte left out. If a three-byte character fills 1022 to 1024,
  // bytes[1024] and bytes[1023] are continuation bytes, so cut steps back to 1022 and the
  // character is dropped whole.
  std::size_t cut = log_excerpt_bytes;
  // Back to the start of the character that the cut would split (at most three bytes back).
  for (std::size_t back = 0; back < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return lossy_utf8(bytes.substr(0, cut)) + "\u2026 (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace updater
