// The tool's vocabulary: one fixed table of RF test commands. Each row names a command word,
// its help text, the encoder that turns the words after the command into the request payload,
// the printer that turns the reply data into lines on standard output, and the command id.
#pragma once

#include <cstdint>

struct RfcalCommand;

// Turns the argument words after the command word into the payload; 0, or non-zero to refuse.
using RfcalEncoder = int (*)(int argc, const char* const* argv, uint8_t* payload,
                             uint16_t* payload_len);
// Prints the reply data of a command; the result is not used.
using RfcalPrinter = int (*)(const RfcalCommand* cmd, const uint8_t* data, int len);

struct RfcalCommand {
  const char* name;
  const char* help;
  RfcalEncoder encoder;
  RfcalPrinter printer;  // nullptr: the command prints nothing
  uint8_t id;
};

constexpr int kRfcalCommandCount = 52;
extern const RfcalCommand g_rfcal_commands[kRfcalCommandCount];

// The first row whose name equals the word, or nullptr.
const RfcalCommand* find_command(const char* word);
// Prints "rfcal <help>" for every row, in table order.
void print_usage();
