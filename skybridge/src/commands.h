// The command texts of command clients and the command thread that carries them out.
#pragma once

#include "manager.h"

#include <cstddef>

namespace skybridge {

enum CommandKind {
  kCommandNone,
  kCommandReboot,
  kCommandDump,
  kCommandStatus,
  kCommandStart,
  kCommandStop
};

struct Command {
  CommandKind kind;
  const char* path;  // the text after "path=", or null
};

// Parses one command text as it arrived (zero-terminated).
Command parse_command(const char* text);

// Carries out one command of the client in the slot: sets its request and runs the download
// under the download lock, or answers a status query.
void run_command(DownloadManager* manager, int slot, int fd, const char* text);

// The command thread: reads the commands of command clients and carries them out.
void* wcn_exception_listen(void* manager);

}  // namespace skybridge
