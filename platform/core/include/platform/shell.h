// The platform shell (the C library's system()). Nothing reaches /bin/sh on this host: each
// command text is recorded as one line in ".platform/shell" under the handset root, and only
// these forms are carried out, on paths inside the root (no ".." component):
//   sync
//   chmod <octal mode> <path>
//   rm [-f] <path>...          ('*' in a path's last component matches names in that folder)
//   echo <word> > <path>       ("<word>\n" into an existing regular file, truncated)
//   logcat -v threadtime -f <path> &
// The last starts the log reader: a thread that appends each new line of the platform log file
// (HANDSET_LOG) to <path>, for the life of the process. Any other command is only recorded.
#pragma once

namespace platform {

// Returns a wait status as system() does: exit status 0 for a recorded or completed command, 1
// when a form fails (a missing name for rm without -f, a missing file for echo, a path outside
// the root, a refused change). Use WIFEXITED/WEXITSTATUS on it.
int shell(const char* command);

}  // namespace platform
