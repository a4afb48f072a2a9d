// Host-only controls of the secure-world stand-in, for events this host cannot make. The same
// commands arrive on the control socket "<root>/secure/ctl/<first port>" and in the
// environment variable HANDSET_SECURE_FAULTS (commands separated by ';'):
//   event port <bits>                  the next wait covering the first port reports <bits>
//   event chan <n|last> <bits>         ... the n-th accepted channel (from 1), or the last one
//   event handle <h> <bits> [as <h2>]  ... handle h, reported as if for handle h2
//   fail <call> <error> [count]        the next count calls (1 when left out) fail with error
#pragma once

#include <cstddef>
#include <string>

namespace trusty::host {

// Runs one command; returns "ok" or "error <reason>".
std::string control(const std::string& command);
// Closes every handle and forgets faults and events (for tests that run many cases in one
// process).
void reset();
// The most connections the ports' clients hold at once, waiting for accept or accepted: fewer
// than 256 when the descriptor limit leaves less room (platform/trusty/README.md).
size_t connection_bound();

}  // namespace trusty::host
