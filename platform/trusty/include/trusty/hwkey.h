// The hardware-key service's client: a session is a channel to "com.android.trusty.hwkey".
#pragma once

#include <cstdint>

#include "trusty/ipc.h"

namespace trusty {

using hwkey_session_t = handle_t;

// Connects without waiting for the port: a session handle, or an error (ERR_NOT_FOUND when
// there is no service).
long hwkey_open();
// Reads a key slot into data, which holds *data_size bytes; on success *data_size is the
// size of the key read. 0, or an error.
long hwkey_get_keyslot_data(hwkey_session_t session, const char* slot_id, uint8_t* data,
                            uint32_t* data_size);
void hwkey_close(hwkey_session_t session);

}  // namespace trusty
