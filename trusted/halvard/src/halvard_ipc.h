// The modem-boot application's port, its channels and its event loop.
#pragma once

#include <cstdint>

#include "trusty/ipc.h"

namespace halvard {

inline constexpr const char* HALVARD_PORT = "com.android.trusty.halvard";
inline constexpr uint32_t kPortBufs = 1;
inline constexpr uint32_t kPortBufSize = 4096;

// Creates the port: its handle, or the error.
int hvd_ipc_init();
// Sends {cmd | 1} and the piece (which may be empty): 0, or the send's error.
int hvd_send_response(trusty::handle_t chan, uint32_t cmd, const void* piece, size_t len);

// The whole application: start-up, then the event loop. Its result is the exit status.
int halvard_main();

}  // namespace halvard
