// The argument encoders of the command table: each turns the words after the command word into
// the request payload and returns 0, or refuses with -1 (the caller then prints the help text).
// Numbers in payloads are little-endian.
#pragma once

#include <cstdint>

// The largest payload a request holds.
constexpr int kRfcalPayloadMax = 1020;
// The longest roam SSID that still fits the request with its zero byte.
constexpr int kRfcalRoamSsidMax = 1012;

int rfcal_cmd_none(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_driver(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_byte(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_half(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_word(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_uword(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_channel(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_one(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_get_reg(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_reg(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_mac(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_ar(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_eng_mode(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_roam(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);
int rfcal_cmd_set_wmm(int argc, const char* const* argv, uint8_t* payload, uint16_t* len);

// Reads "xx:xx:xx:xx:xx:xx" into 6 bytes: 0, or -1 for fewer than six parts, a part that does
// not begin with a hexadecimal number, or a value of 256 or more. Parts after the sixth are
// not read.
int parse_mac_text(uint8_t* mac, const char* text);
// True for an optional sign followed by decimal digits only (a lone sign passes).
bool is_integer_text(const char* text);
